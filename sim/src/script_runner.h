// One run of an uploaded Lua script on a thread of the box's own.
#ifndef KESTRIN_SIM_SCRIPT_RUNNER_H
#define KESTRIN_SIM_SCRIPT_RUNNER_H

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace kestrin_clock { class Source; }

namespace sim {
namespace detail {

class BoxCore;

class ScriptRun {
 public:
  static constexpr size_t kMemoryCap = 8 * 1024 * 1024;

  ScriptRun(BoxCore* box, std::string source);
  ~ScriptRun();  // joins the thread
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  void start();
  // Set under the box's lock, so that a waiter checking it under that lock
  // cannot miss the wake-up that follows.
  void requestStop() { stop_.store(true); }
  bool stopRequested() const { return stop_.load(); }
  void join();
  // Script time passing without a sleep of its own; false once stopped.
  bool spend(double ms);

 private:
  void main();
  static void* allocate(void* ud, void* ptr, size_t oldSize, size_t newSize);

  BoxCore* box_;
  std::string source_;
  std::atomic<bool> stop_{false};
  size_t memoryUsed_ = 0;  // touched only by the script thread
  std::thread thread_;
  kestrin_clock::Source* clock_ = nullptr;  // the clock the run takes part in

  friend struct ScriptApi;
};

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_SCRIPT_RUNNER_H
