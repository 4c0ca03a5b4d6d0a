// An exchange that timed out leaves its answer owed: the next exchange first
// waits it out. What that wait meets decides the next exchange before
// anything is sent: an unplugged box (the connection is lost) or a call
// whose time the wait used up (refused as a collision is, so the box is not
// judged by it). Under virtual time, so the read time-outs cost nothing.
#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using Result = kestrin::Result;

class OwedAnswer : public fixture::BoxTest {
 protected:
  // A connected device whose last status query went unanswered.
  std::unique_ptr<kestrin> deviceOwedAnAnswer(sim::Box& box, const std::string& serial) {
    auto device = connectTo(box, serial);
    sim::Faults stall;
    stall.stallCount = 1;
    box.fault(stall);
    bool busy = true;
    EXPECT_EQ(device->isBusy(busy), Result::noAnswer);
    EXPECT_FALSE(busy);
    EXPECT_TRUE(device->connectedFlag());
    box.clearFaults();
    box.clearRequests();
    return device;
  }
};

TEST_F(OwedAnswer, AnUnplugMeetsTheWaitAndNothingIsSent) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("OWED00000001"));
  auto device = deviceOwedAnAnswer(*box, "OWED00000001");
  box->unplug();
  bool busy = true;
  EXPECT_EQ(device->isBusy(busy), Result::noAnswer) << "a failure, not a collision";
  EXPECT_FALSE(busy);
  EXPECT_FALSE(device->connectedFlag());
  EXPECT_TRUE(box->requests().empty());
}

TEST_F(OwedAnswer, AWaitThatUsesUpTheCallsTimeSendsNothing) {
  fixture::VirtualTime virtualTime;
  auto box = sim::plug(options("OWED00000002"));
  auto device = deviceOwedAnAnswer(*box, "OWED00000002");
  const double before = virtualTime.elapsedMs();
  bool busy = true;
  {
    // Less than the one read time-out the owed answer is waited for.
    CallDeadline deadline(device->getUSBTimeout() / 2);
    EXPECT_EQ(device->isBusy(busy), Result::collided)
        << "refused as out of time, not judged as a failure";
  }
  EXPECT_FALSE(busy);
  EXPECT_GE(virtualTime.elapsedMs() - before, device->getUSBTimeout() - 1.0);
  EXPECT_TRUE(box->requests().empty());
  EXPECT_TRUE(device->connectedFlag());
  // Outside the call's limit the box is asked again, and answers.
  busy = true;
  EXPECT_EQ(device->queryBusy(busy), Result::ok);
  EXPECT_FALSE(busy);
  EXPECT_TRUE(device->connectedFlag());
  EXPECT_EQ(fixture::requestsOf(*box, kStatus).size(), 1u);
}

}  // namespace
