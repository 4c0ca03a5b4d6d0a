// Stopping a running script: requests, their spacing, the locked flag and
// the cancellation of a pending result fetch.
#include <chrono>

#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::commandsOf;
using fixture::requestsOf;

class Termination : public fixture::BoxTest {};

TEST_F(Termination, RunningScriptIsStoppedDrainedAndUnlocked) {
  auto box = sim::plug(options("TERM00000001"));
  auto device = connectTo(*box, "TERM00000001");
  box->startScript("print('bye') while true do sleep(5) end");
  device->setLocked(true);

  EXPECT_TRUE(device->terminateLua());
  EXPECT_FALSE(device->isLocked());
  EXPECT_FALSE(device->isTerminating());
  const auto codes = commandsOf(*box);
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[0], kTerminateLua);
  EXPECT_EQ(codes.back(), kFetchStdOut);
  EXPECT_FALSE(box->state().scriptRunning);
  EXPECT_FALSE(box->state().outputPending);
  EXPECT_EQ(device->returnLiveBuffer(), "");
}

TEST_F(Termination, IdleBoxCostsThreeExchanges) {
  auto box = sim::plug(options("TERM00000002"));
  auto device = connectTo(*box, "TERM00000002");
  EXPECT_TRUE(device->terminateLua());
  EXPECT_EQ(commandsOf(*box), (std::vector<int>{kTerminateLua, kStatus, kFetchStdOut}));
}

TEST_F(Termination, BoxThatStaysBusyIsPolledTwelveTimes100msApart) {
  auto box = sim::plug(options("TERM00000003"));
  auto device = connectTo(*box, "TERM00000003");
  sim::Faults busy;
  busy.forcedBusy = true;
  box->fault(busy);
  device->setLocked(true);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(device->terminateLua());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1200));
  EXPECT_TRUE(device->isLocked());
  EXPECT_FALSE(device->isTerminating());
  std::vector<int> expected{kTerminateLua};
  expected.insert(expected.end(), 12, kStatus);
  EXPECT_EQ(commandsOf(*box), expected);
  const auto polls = requestsOf(*box, kStatus);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].at - polls[i - 1].at, 99.0);
}

TEST_F(Termination, CollisionIsRetriedAfter100ms) {
  auto box = sim::plug(options("TERM00000004"));
  auto device = connectTo(*box, "TERM00000004");
  sim::Faults slow;
  slow.delayCommand = kStatus;
  slow.delayMs = 50;
  box->fault(slow);
  fixture::HeldExchange held(*device, *box);
  ASSERT_TRUE(held.inFlight());
  const double heldAt = box->requests()[0].at;

  EXPECT_TRUE(device->terminateLua());
  const auto stops = requestsOf(*box, kTerminateLua);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_GE(stops[0].at - heldAt, 99.0);
  EXPECT_LT(stops[0].at - heldAt, 190.0);
}

// The guard stays taken past every retry (a longer read time-out on the held
// exchange): 22 attempts reach nothing, then polling runs and collides too.
TEST_F(Termination, EveryAttemptCollides) {
  auto box = sim::plug(options("TERM00000005"));
  auto device = connectTo(*box, "TERM00000005");
  device->setUSBTimeout(4000);
  sim::Faults stall;
  stall.stallCount = 1;
  box->fault(stall);
  device->setLocked(true);
  fixture::HeldExchange held(*device, *box);
  ASSERT_TRUE(held.inFlight());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(device->terminateLua());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, std::chrono::milliseconds(3300));
  EXPECT_LT(took, std::chrono::milliseconds(3900));
  held.join();
  EXPECT_EQ(commandsOf(*box), (std::vector<int>{kStatus}));
  EXPECT_TRUE(device->isLocked());
}

TEST_F(Termination, RunningUpdateKeepsTheDeviceLocked) {
  auto box = sim::plug(options("TERM00000006"));
  auto device = connectTo(*box, "TERM00000006");
  device->setLocked(true);
  device->setUpdating(true);
  // Off the update's thread nothing reaches the box being updated.
  box->clearRequests();
  EXPECT_FALSE(device->terminateLua());
  EXPECT_TRUE(box->requests().empty());
  EXPECT_TRUE(device->isLocked());
  // On it (its reconnection stops a script it finds) the stop goes through,
  // and the lock stays for the update's completion to clear.
  device->setPriorityThread(true);
  EXPECT_TRUE(device->terminateLua());
  EXPECT_TRUE(device->isLocked());
  device->setPriorityThread(false);
  device->setUpdating(false);
  EXPECT_TRUE(device->terminateLua());
  EXPECT_FALSE(device->isLocked());
}

TEST_F(Termination, CancelsOnlyTheFetchStillRegistered) {
  auto box = sim::plug(options("TERM00000007"));
  auto device = connectTo(*box, "TERM00000007");
  const kestrin::FetchTicket first = device->registerPendingFetch();
  const kestrin::FetchTicket second = device->registerPendingFetch();
  EXPECT_FALSE(device->withdrawPendingFetch(first));  // the first worker completes late
  EXPECT_TRUE(device->terminateLua());
  EXPECT_FALSE(device->isFetchCancelled(first));
  EXPECT_TRUE(device->isFetchCancelled(second));
  EXPECT_TRUE(device->withdrawPendingFetch(second));

  // Withdrawn, a fetch is out of a later termination's reach.
  const kestrin::FetchTicket third = device->registerPendingFetch();
  EXPECT_FALSE(device->withdrawPendingFetch(third));
  EXPECT_TRUE(device->terminateLua());
  EXPECT_FALSE(device->isFetchCancelled(third));
}

// Never seen idle, so no success; but the box is gone, and nothing stays
// locked behind it.
TEST_F(Termination, UnpluggedBoxIsNoSuccessAndLeavesNothingLocked) {
  auto box = sim::plug(options("TERM00000008"));
  auto device = connectTo(*box, "TERM00000008");
  device->setLocked(true);
  box->unplug();
  EXPECT_FALSE(device->terminateLua());
  EXPECT_FALSE(device->isLocked());
  EXPECT_FALSE(device->connectedFlag());
}

}  // namespace
