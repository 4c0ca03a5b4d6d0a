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

// A follower's wait as the control addon makes it: ends at its deadline or
// once cancelled.
struct Follower {
  sim::VirtualClock& clock;
  kestrin_clock::TimePoint deadline;
  std::mutex m;
  std::condition_variable cv;
  bool cancelled = false;
  std::atomic<bool> ended{false};
  std::thread thread;

  Follower(sim::VirtualClock& c, milliseconds after) : clock(c), deadline(c.now() + after) {
    thread = std::thread([this] {
      std::unique_lock<std::mutex> l(m);
      while (!cancelled && clock.now() < deadline) clock.waitFollowing(l, cv, deadline);
      ended = true;
    });
  }
  void cancel() {
    std::lock_guard<std::mutex> l(m);
    cancelled = true;
    clock.notifyAll(cv);
  }
  ~Follower() {
    if (thread.joinable()) thread.join();
  }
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
    if (c.held) clock.hold();
    Follower follower(clock, milliseconds(1000));
    if (c.hardSleepMs > 0) clock.sleepFor(milliseconds(c.hardSleepMs));
    if (c.endsBeforeRelease) {
      follower.thread.join();
    } else {
      EXPECT_FALSE(follower.ended.load());
    }
    if (c.held) clock.release();
    if (follower.thread.joinable()) follower.thread.join();
    EXPECT_TRUE(follower.ended.load());
    EXPECT_DOUBLE_EQ(elapsedMs(clock), c.elapsedAfterMs);
  }
}

TEST(VirtualClockFollowers, ACancelledOneNoLongerCarriesTimeOn) {
  sim::VirtualClock clock;
  clock.hold();
  {
    Follower follower(clock, milliseconds(10000));
    follower.cancel();
  }
  clock.release();
  clock.sleepFor(milliseconds(100));
  EXPECT_DOUBLE_EQ(elapsedMs(clock), 100.0);
}

}  // namespace
