// The clock seam: real time unless a test installs virtual time, and under
// virtual time the same outcomes as in real time, with the waits costing
// next to nothing.
#include <chrono>

#include "clock.h"
#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::commandsOf;
using fixture::requestsOf;

class Clock : public fixture::BoxTest {};

TEST_F(Clock, RealTimeUnlessATestInstallsAnother) {
  EXPECT_TRUE(kestrin_clock::current().isReal());
  EXPECT_TRUE(sim::detail::clock().isReal());
  const auto before = std::chrono::steady_clock::now();
  const double boxBefore = sim::nowMs();
  systemSleep(30);
  const double boxAfter = sim::nowMs();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(after - before, std::chrono::milliseconds(30));
  EXPECT_GE(boxAfter - boxBefore, 30.0);
  const double realMs = std::chrono::duration<double, std::milli>(after - before).count();
  EXPECT_LE(boxAfter - boxBefore, realMs);
  {
    fixture::VirtualTime virtualTime;
    EXPECT_FALSE(kestrin_clock::current().isReal());
    EXPECT_FALSE(sim::detail::clock().isReal());
  }
  EXPECT_TRUE(kestrin_clock::current().isReal());
  EXPECT_TRUE(sim::detail::clock().isReal());
}

TEST_F(Clock, VirtualSleepsAddUpExactly) {
  fixture::VirtualTime virtualTime;
  const double start = sim::nowMs();
  for (int i = 0; i < 52; ++i) systemSleep(100);
  EXPECT_DOUBLE_EQ(sim::nowMs() - start, 5200.0);
  EXPECT_DOUBLE_EQ(virtualTime.elapsedMs(), 5200.0);
}

TEST_F(Clock, BusyBoxIsPolledTwelveTimes100msApartInVirtualTime) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000001"));
  auto device = connectTo(*box, "CLCK00000001");
  sim::Faults busy;
  busy.forcedBusy = true;
  box->fault(busy);
  device->setLocked(true);

  EXPECT_FALSE(device->terminateLua());
  EXPECT_TRUE(device->isLocked());
  std::vector<int> expected{kTerminateLua};
  expected.insert(expected.end(), 12, kStatus);
  EXPECT_EQ(commandsOf(*box), expected);
  const auto polls = requestsOf(*box, kStatus);
  ASSERT_EQ(polls.size(), 12u);
  // 100 ms of sleep and one report's work between polls.
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_NEAR(polls[i].at - polls[i - 1].at, 100.0, 0.1);
}

TEST_F(Clock, ScriptSleepEndsWhenItsTimeComesAndNotBefore) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000002"));
  auto device = connectTo(*box, "CLCK00000002");
  const double start = sim::nowMs();
  box->startScript("sleep(2900) print('late')");
  int polls = 0;
  while (fixture::answeredBusy(*device) && polls < 100) {
    ++polls;
    systemSleep(250);
  }
  // Woken at 2900 ms, the script prints and ends before the poll at 3000 ms.
  EXPECT_EQ(polls, 12);
  EXPECT_GE(sim::nowMs() - start, 3000.0);
  EXPECT_LT(sim::nowMs() - start, 3010.0);
  EXPECT_EQ(box->takeOutput(), "late\n");
}

// One instruction may build a long string: a script's work is counted by the
// memory it asks for too (a unit per 4 KiB), so that under virtual time such
// a script lets the host's waits pass as fast as a plain loop does. A
// thousand strings of 40 KiB: at least ten units each (10 us a unit here),
// where their five thousand instructions alone come to half a millisecond.
TEST_F(Clock, ScriptThatBuildsLongStringsTakesTimeByTheMemoryItAsksFor) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000009"));
  const double start = sim::nowMs();
  box->startScript("for i = 1, 1000 do local s = ('x'):rep(40960) end print('built')");
  for (int waits = 0; box->state().scriptRunning && waits < 100000; ++waits) systemSleep(1);
  EXPECT_GE(sim::nowMs() - start, 100.0);
  EXPECT_EQ(box->takeOutput(), "built\n");
}

TEST_F(Clock, HostTimeOutPassesWhileAScriptComputes) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000003"));
  auto device = connectTo(*box, "CLCK00000003");
  box->startScript("while true do end");
  sim::Faults stall;
  stall.stallCount = 1;
  box->fault(stall);
  auto out = fixture::request(kStatus);
  unsigned char in[64];
  const double start = sim::nowMs();
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in), kestrin::Result::noAnswer);
  EXPECT_GE(sim::nowMs() - start, 2000.0);
  EXPECT_LT(sim::nowMs() - start, 2010.0);
  EXPECT_TRUE(box->state().scriptRunning);
  EXPECT_TRUE(device->terminateLua());
  EXPECT_FALSE(box->state().scriptRunning);
}

TEST_F(Clock, LateReplyAfterAVirtualTimeOutIsDroppedAsInRealTime) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000004"));
  auto device = connectTo(*box, "CLCK00000004");
  sim::Faults late;
  late.lateReplyCount = 1;
  late.lateReplyCommand = kStatus;
  box->fault(late);
  auto out = fixture::request(kStatus);
  unsigned char in[64];
  const double start = sim::nowMs();
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in), kestrin::Result::noAnswer);
  EXPECT_GE(sim::nowMs() - start, 2000.0);
  EXPECT_LT(sim::nowMs() - start, 2010.0);
  systemSleep(600);  // the late reply is queued now
  const uint8_t sequence = device->getSequence();
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in), kestrin::Result::ok);
  EXPECT_EQ(in[2], sequence);  // the answer to this request, not the late one
  EXPECT_EQ(requestsOf(*box, kStatus).size(), 2u);
}

TEST_F(Clock, HardReconnectToAnAbsentBoxWaitsTwentyTimes500ms) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000005"));
  auto device = connectTo(*box, "CLCK00000005");
  box->unplug();
  const double start = sim::nowMs();
  EXPECT_FALSE(device->hardReconnect());
  // Twenty 500 ms waits, read in double ms: equal to a nanosecond, since the
  // sum's last bit depends on how the compiler rounds (a fused multiply-add
  // on arm64).
  EXPECT_GE(sim::nowMs() - start, 10000.0 - 1e-6);
  EXPECT_LT(sim::nowMs() - start, 10010.0);
}

}  // namespace

namespace {

// Decades into virtual time (80 years here) a reading in double ms is coarser than a
// nanosecond: a script's short sleep must still end (it once found its
// deadline passed on the clock but not in ms, and waited again for ever).
TEST_F(Clock, ShortWaitsEndDecadesIntoVirtualTime) {
  fixture::VirtualTime virtualTime;
  for (int year = 0; year < 80; ++year) virtualTime.clock().sleepFor(std::chrono::hours(24 * 365));
  auto box = sim::plug(options("CLCK00000006"));
  auto device = connectTo(*box, "CLCK00000006");
  box->startScript("sleep(0.3) print('woke')");
  for (int i = 0; i < 100 && box->state().scriptRunning; ++i) systemSleep(1);
  EXPECT_FALSE(box->state().scriptRunning);
  EXPECT_EQ(box->takeOutput(), "woke\n");
}

// The deadline of a wait in ms becomes a clock reading that, read back in
// ms, has reached it, also where double ms are coarser than a nanosecond
// (decades into virtual time): else the wait ends, finds its deadline not
// reached, and waits again for nothing, for ever.
TEST_F(Clock, DeadlinesInMsAreReachedWhenTheClockReachesThem) {
  fixture::VirtualTime virtualTime;
  for (int year = 0; year < 80; ++year) virtualTime.clock().sleepFor(std::chrono::hours(24 * 365));
  const double now = sim::nowMs();
  int missed = 0;
  for (int i = 0; i < 2000; ++i) {
    const double ms = now + 0.3 + i * 0.0173;
    const auto reading = sim::detail::timePointOf(ms).time_since_epoch();
    if (std::chrono::duration<double, std::milli>(reading).count() < ms) ++missed;
  }
  EXPECT_EQ(missed, 0);
}

// A wait of more than a year never ends, as a sleep of centuries would not
// in real time: with no other waiter to serve (the test's thread
// steps out of the clock, as a fuzzer's thread is never in it) it does not
// drag the clock towards the end of its range, and a stop still ends it.
TEST_F(Clock, SleepOfCenturiesLeavesTheClockAlone) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("CLCK00000007"));
  auto device = connectTo(*box, "CLCK00000007");
  virtualTime.clock().leave();
  box->startScript("sleep(1e13) print('never')");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // real: the script is asleep
  EXPECT_TRUE(box->state().scriptRunning);
  EXPECT_LT(virtualTime.elapsedMs(), 1000.0);
  EXPECT_TRUE(device->terminateLua());
  EXPECT_EQ(box->takeOutput(), "");
  virtualTime.clock().enter();
}

}  // namespace
