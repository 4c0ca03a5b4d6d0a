// The virtual clock's followers (JavaScript's timers): passed on the way to
// another's deadline, alone moving time only while no work is held, and
// gone from the clock once cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "virtual_clock.h"

namespace {
using std::chrono::milliseconds;

double elapsedMs(sim::VirtualClock& clock) {
  return std::chrono::duration<double, std::milli>(clock.elapsed()).count();
}

// A follower as the control addon makes it: listed from the calling
// thread, its coming due told under the clock's lock.
struct Follower {
  sim::VirtualClock& clock;
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
  std::shared_ptr<sim::VirtualClock::Follower> follower;

  Follower(sim::VirtualClock& c, milliseconds after) : clock(c) {
    follower = c.follow(c.now() + after, [this] {
      std::lock_guard<std::mutex> l(m);
      ended = true;
      cv.notify_all();
    });
  }
  bool hasEnded() {
    std::lock_guard<std::mutex> l(m);
    return ended;
  }
  bool cancel() { return clock.cancel(*follower); }
};

TEST(VirtualClockFollowers, MoveTimeAloneOnlyWhileNoWorkIsHeld) {
  struct Case {
    bool held;
    int hardSleepMs;  // another thread's own wait meanwhile (0: none)
    bool endsBeforeRelease;
    double elapsedAfterMs;  // once the follower (and the sleep) ended
  };
  const Case cases[] = {
      {false, 0, true, 1000},    // nothing else: it moves time itself
      {true, 10, false, 1000},   // held: the short sleep passes, the follower waits
      {true, 2000, true, 2000},  // held: passed on the way to a later deadline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << c.held << ", sleep " << c.hardSleepMs);
    sim::VirtualClock clock;
    // This thread stands for JavaScript's: its own waits let time pass
    // a follower whose callback it has yet to run.
    clock.setLoopThread();
    if (c.held) clock.hold();
    Follower follower(clock, milliseconds(1000));
    if (c.hardSleepMs > 0) clock.sleepFor(milliseconds(c.hardSleepMs));
    if (c.endsBeforeRelease) {
      EXPECT_TRUE(follower.hasEnded());
    } else {
      EXPECT_FALSE(follower.hasEnded());
    }
    if (c.held) clock.release();
    EXPECT_TRUE(follower.hasEnded());
    EXPECT_DOUBLE_EQ(elapsedMs(clock), c.elapsedAfterMs);
  }
}

TEST(VirtualClockFollowers, AWokenOneHoldsTimeUntilItsCallbackHasRun) {
  sim::VirtualClock clock;
  clock.setLoopThread();
  Follower follower(clock, milliseconds(1000));
  EXPECT_TRUE(follower.hasEnded());
  EXPECT_DOUBLE_EQ(elapsedMs(clock), 1000.0);
  // Another thread's wait (an addon worker's) does not end meanwhile.
  std::atomic<bool> slept{false};
  std::thread worker([&] {
    clock.sleepFor(milliseconds(200));
    slept = true;
  });
  // Stands for the callback: whatever it does, time is where the follower
  // woke, and the worker still waits.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(slept.load());
  EXPECT_DOUBLE_EQ(elapsedMs(clock), 1000.0);
  clock.delivered();
  worker.join();
  EXPECT_DOUBLE_EQ(elapsedMs(clock), 1200.0);
}

TEST(VirtualClockFollowers, ACancelledOneNoLongerCarriesTimeOn) {
  sim::VirtualClock clock;
  clock.hold();
  clock.setLoopThread();
  Follower follower(clock, milliseconds(10000));
  EXPECT_TRUE(follower.cancel());
  EXPECT_FALSE(follower.cancel());
  clock.release();
  clock.sleepFor(milliseconds(100));
  EXPECT_DOUBLE_EQ(elapsedMs(clock), 100.0);
}

}  // namespace
