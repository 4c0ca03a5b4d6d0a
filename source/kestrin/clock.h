// The one clock of every wait and time-out: the device code's sleeps and
// deadlines and, through the same interface, the virtual box's.
//
// The addon that ships only ever uses the real clock (nothing in it installs
// another) unless the attached virtual box has put its boxes on virtual
// time (kestrin/sim's useVirtualTime): the device code then
// follows the boxes' clock. Fuzzers and the tests that choose it install a
// virtual clock (sim/src/virtual_clock.h), under which a retry loop of many
// 100 ms waits costs microseconds.
#ifndef KESTRIN_DEVICE_CLOCK_H
#define KESTRIN_DEVICE_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrin_clock {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Source {
 public:
  virtual ~Source() = default;
  virtual TimePoint now() = 0;
  virtual void sleepFor(Duration duration) = 0;
  // Waits on `cv` (`lock` held on entry and on return) until notifyAll(cv)
  // or `deadline`. May return early: callers re-check their condition.
  virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         TimePoint deadline) = 0;
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) = 0;
  // Every wake-up of a waiter of waitUntil/wait goes through here.
  virtual void notifyAll(std::condition_variable& cv) = 0;
  // A thread whose work time must wait for (see the virtual clock). A thread
  // that starts another one reserves its place before the start (so time
  // cannot run ahead while it comes up); the new thread then adopts it.
  virtual void enter() {}
  virtual void leave() {}
  virtual void reserve() {}
  virtual void adopt() {}
  // The time one unit of modelled work takes (a report over the wire, a slice
  // of a script's instructions) where the model itself says none: zero in
  // real time, where work takes what it takes. Under virtual time a poll
  // loop without a sleep would otherwise never see time pass.
  virtual Duration workCost() const { return Duration::zero(); }
  virtual bool isReal() const { return false; }
  // Work whose end JavaScript will hear of (a worker queued, until its
  // callback has run): timers of JavaScript do not move time alone while
  // any is held, since that work may still clear them. Last, so that the
  // entries before keep their places for a library built before them.
  virtual void hold() {}
  virtual void release() {}
};

class RealClock final : public Source {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleepFor(Duration duration) override { std::this_thread::sleep_for(duration); }
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override {
    cv.wait(lock);
  }
  void notifyAll(std::condition_variable& cv) override { cv.notify_all(); }
  bool isReal() const override { return true; }
};

// Stateless, so every module may hold its own. Never destroyed: threads
// still running while the process exits, and the boxes' shutdown at exit,
// read it after the static objects made on first use are gone.
inline Source& real() {
  static Source* clock = new RealClock;
  return *clock;
}

// The device code's clock (clock.cpp): the one installed, else the virtual
// box's (when it is attached and chose one), else real time.
// install(nullptr) goes back to that; install only while no device
// operation runs.
Source& current();
void install(Source* source);

inline TimePoint now() { return current().now(); }
inline void sleepFor(Duration duration) { current().sleepFor(duration); }

// Declares the calling thread a participant of `source` for its lifetime.
class Participant {
 public:
  explicit Participant(Source& source) : source_(source) { source_.enter(); }
  ~Participant() { source_.leave(); }
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

 private:
  Source& source_;
};

}  // namespace kestrin_clock

#endif  // KESTRIN_DEVICE_CLOCK_H
