// Virtual time for the device code and the virtual box, for fuzzers and for
// the tests that choose it. Install one with useVirtualClock-style helpers:
// kestrin_clock::install(&clock) for the device code, sim::useClock(&clock)
// for the box; both take nullptr to go back to real time.
//
// The rule: time stands still while any participant runs, and moves only
// when every participant waits on the clock (a sleep, a timed or untimed
// wait). It then jumps to the earliest deadline of all waiters and wakes
// those due. A wake-up through notifyAll counts at once (the woken thread
// runs from that instant on, even before the scheduler lets it), so a reply
// handed to a reader can never be overtaken by the reader's own time-out.
//
// Participants are the threads that declare themselves (Participant guard):
// a test's or fuzzer's own threads, and the box's script threads, which do so
// whenever the box's clock is virtual. A thread that is no participant may
// wait too; it is woken as time passes, but time never waits for it; with no
// participant at all, every wait with a deadline ends at once.
//
// Never block a participant on anything but this clock while another
// participant may need time to pass to release it (a join, a mutex held over
// a wait): time would stand still for good. The box and the device code
// keep to that (their locks are never held over a wait of the clock).
// JavaScript's timers (the promise layer's, in virtual time) only follow
// time (follow()): while work that JavaScript will hear of is held (hold(),
// the addon's workers in flight, the turn of JavaScript that set a timer)
// they never move it alone, and a cancelled one is gone from the clock, so
// that it cannot carry time on to a deadline nobody waits for any more. One
// that comes due holds time as a running participant would, until
// delivered() (its callback has run), or while the loop thread that would
// run it waits on the clock itself.
// When every participant waits without a deadline, nothing can ever happen:
// the clock reports it on stderr once (a deadlock in real time too). A wait
// of more than a year (a script's sleep of centuries) never ends, as in real
// time, rather than run the clock to the end of its range in a few jumps.
#ifndef KESTRIN_SIM_VIRTUAL_CLOCK_H
#define KESTRIN_SIM_VIRTUAL_CLOCK_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "kestrin/clock.h"

namespace sim {

class VirtualClock final : public kestrin_clock::Source {
 public:
  // Starts at the real clock's reading, so that deadlines taken before the
  // switch stay meaningful. `workCost`: see Source::workCost.
  explicit VirtualClock(kestrin_clock::Duration workCost = std::chrono::microseconds(10));

  kestrin_clock::TimePoint now() override;
  void sleepFor(kestrin_clock::Duration duration) override;
  void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 kestrin_clock::TimePoint deadline) override;
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override;
  class Follower;
  // A wait that only follows time (see above), listed on the clock from the
  // call on. `due` is called once its deadline has come (at once when it
  // already has), with the clock's lock held: it must only hand the news on
  // (to the loop thread). Time then stands still until delivered() says its
  // callback has run there, or while the loop thread itself waits on this
  // clock. cancel: true when it was withdrawn before it came due.
  std::shared_ptr<Follower> follow(kestrin_clock::TimePoint deadline, std::function<void()> due);
  bool cancel(Follower& follower);
  void delivered();
  // The calling thread is the one that runs the followers' callbacks.
  void setLoopThread();
  void notifyAll(std::condition_variable& cv) override;
  void enter() override;
  void leave() override;
  void reserve() override;
  void adopt() override;
  void hold() override;
  void release() override;
  kestrin_clock::Duration workCost() const override { return workCost_; }

  // How far time has moved since construction, and how often it jumped.
  kestrin_clock::Duration elapsed();
  uint64_t jumps();

 private:
  struct Waiter {
    Waiter(const std::condition_variable* cv, kestrin_clock::TimePoint deadline, bool participant,
           bool following = false)
        : cv(cv), deadline(deadline), participant(participant), following(following) {}
    const std::condition_variable* cv;  // nullptr: a plain sleep
    kestrin_clock::TimePoint deadline;
    bool participant;
    bool following;
    const Follower* follower = nullptr;  // set for a follower's waiter
    bool woken = false;
    // One per waiter: a jump wakes only the threads that are due, rather
    // than every waiter of the clock to look and sleep again.
    std::condition_variable due;
  };
  using Lock = std::unique_lock<std::mutex>;

 public:
  class Follower {
   public:
    Follower(kestrin_clock::TimePoint deadline, std::function<void()> due)
        : waiter(nullptr, deadline, false, true), due(std::move(due)) {}

   private:
    friend class VirtualClock;
    Waiter waiter;
    std::function<void()> due;
  };

 private:
  // Both with m_ held.
  template <typename Hit>
  void wakeEachLocked(Hit hit);  // wakes every listed waiter for which hit(waiter)
  void advanceLocked();
  void block(Lock& l, Waiter& waiter, std::unique_lock<std::mutex>* user);

  const kestrin_clock::Duration workCost_;
  const kestrin_clock::TimePoint start_;
  std::mutex m_;
  kestrin_clock::TimePoint now_;
  std::list<Waiter*> waiters_;
  int participants_ = 0;
  int parked_ = 0;       // participants among the waiters not yet woken
  int holds_ = 0;        // work held (hold()) not yet released
  int loopHolds_ = 0;    // woken followers whose callbacks have not run yet
  int loopWaiting_ = 0;  // the loop thread waits on this clock (it can run none meanwhile)
  std::thread::id loopThread_;
  uint64_t jumps_ = 0;
  bool reportedStuck_ = false;
};

}  // namespace sim

#endif  // KESTRIN_SIM_VIRTUAL_CLOCK_H
