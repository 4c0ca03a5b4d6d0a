// One run of an uploaded Lua script on a thread of the box's own (threads
// are kept a while and reused by later runs: in fuzzing and under the
// sanitizers, starting a thread costs more than most runs).
#ifndef KESTRIN_SIM_SCRIPT_RUNNER_H
#define KESTRIN_SIM_SCRIPT_RUNNER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kestrin_clock {
class Source;
}

namespace sim {
namespace detail {

class BoxCore;

class ScriptRun {
 public:
  static constexpr size_t kMemoryCap = 8 * 1024 * 1024;

  ScriptRun(BoxCore* box, std::string source);
  ~ScriptRun();  // joins the run
  ScriptRun(const ScriptRun&) = delete;
  ScriptRun& operator=(const ScriptRun&) = delete;

  void start();
  // Set under the box's lock, so that a waiter checking it under that lock
  // cannot miss the wake-up that follows.
  void requestStop() { stop_.store(true); }
  bool stopRequested() const { return stop_.load(); }
  void join();  // waits until the run has ended
  // Script time passing without a sleep of its own; false once stopped.
  bool spend(double ms);
  // How many bytes the script's memory grew by since the last call (the
  // script thread only).
  size_t takeGrowth() { return std::exchange(growth_, 0); }

 private:
  void main();
  static void* allocate(void* ud, void* ptr, size_t oldSize, size_t newSize);

  BoxCore* box_;
  std::string source_;
  std::atomic<bool> stop_{false};
  size_t memoryUsed_ = 0;  // touched only by the script thread
  size_t growth_ = 0;      // likewise
  // Set by the thread once the run is over; shared, so that the thread's
  // last touch cannot outlive it.
  struct Finish {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Finish> finish_;
  kestrin_clock::Source* clock_ = nullptr;  // the clock the run takes part in

  friend struct ScriptApi;
};

}  // namespace detail
}  // namespace sim

#endif  // KESTRIN_SIM_SCRIPT_RUNNER_H
