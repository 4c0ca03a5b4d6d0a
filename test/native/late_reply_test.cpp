// A reply that comes after its exchange gave up (past the read time-out),
// while the next exchange is already waiting for its own: the box answers in
// order, so without care the late reply is taken for the answer to the new
// request, and the new request's answer for the one after.
#include "fixture.h"

namespace {
using namespace kestrin_protocol;

class LateReply : public fixture::BoxTest {
 protected:
  // The next status answer comes `lateMs` after its request.
  static void lateStatus(sim::Box& box, unsigned lateMs = 2500) {
    sim::Faults late;
    late.lateReplyCount = 1;
    late.lateReplyCommand = kStatus;
    late.lateReplyMs = lateMs;
    box.fault(late);
  }
};

TEST_F(LateReply, IsNeverTakenForTheAnswerOfTheRequestsAfterIt) {
  auto box = sim::plug(options("LATE00000002"));
  auto device = connectTo(*box, "LATE00000002");
  lateStatus(*box);
  EXPECT_FALSE(fixture::answeredBusy(*device));  // gives up after 2000 ms; the answer comes at 2500

  // At once the key request, whose read would meet the late status answer.
  const fixture::Key key = box->key();
  for (int i = 0; i < 3; ++i) {
    auto out = fixture::request(kGetCryptKey);
    unsigned char in[64];
    ASSERT_EQ(device->lowLevelCommunication(out.data(), in), kestrin::Result::ok)
        << "request " << i;
    EXPECT_EQ(std::memcmp(in + kPayloadOffset, key.data(), key.size()), 0) << "request " << i;
  }
}

TEST_F(LateReply, NoOutputIsLostToAStatusAnswerTakenForAnOutputFetch) {
  auto box = sim::plug(options("LATE00000003"));
  auto device = connectTo(*box, "LATE00000003");
  ASSERT_TRUE(device->initCryptKey());
  box->startScript("print('kept')");
  while (box->state().scriptRunning) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  lateStatus(*box);
  EXPECT_FALSE(fixture::answeredBusy(*device));
  bool more = true;
  EXPECT_EQ(device->fetchStdOut(false, &more), kestrin::Result::ok);
  EXPECT_FALSE(more);
  EXPECT_EQ(fixture::open(box->key(), device->returnBuffer()), "kept\n");
}

// The late answer to an output fetch carries output the box has already
// handed over (it will not send it again): whichever exchange comes next
// meets it, it is kept, before what later fetches bring.
TEST_F(LateReply, AnOutputFetchsLateAnswerIsKeptInOrder) {
  fixture::VirtualTime virtualTime;
  const std::string printed = std::string(56, '1') + "\n" + std::string(56, '2') + "\n" +
                              std::string(56, '3') + "\n" + std::string(56, '4') + "\n";
  const struct {
    const char* name;
    bool statusQueryFirst;  // else the next fetch itself meets the late answer
  } cases[] = {{"a status query meets it", true}, {"the next fetch meets it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = c.statusQueryFirst ? "LATE00000005" : "LATE00000006";
    auto box = sim::plug(options(serial));
    auto device = connectTo(*box, serial);
    ASSERT_TRUE(device->initCryptKey());
    box->startScript("for i = 1, 4 do print(string.rep(tostring(i), 56)) end");
    while (box->state().scriptRunning) systemSleep(1);
    sim::Faults late;
    late.lateReplyCount = 1;
    late.lateReplyCommand = kFetchStdOut;
    late.lateReplyMs = 2500;
    box->fault(late);

    EXPECT_EQ(device->fetchStdOut(false), kestrin::Result::noAnswer);
    if (c.statusQueryFirst) {
      bool busy = true;
      EXPECT_EQ(device->queryBusy(busy), kestrin::Result::ok);
      EXPECT_FALSE(busy);
    }
    bool more = true;
    EXPECT_EQ(device->fetchStdOut(false, &more), kestrin::Result::ok);
    EXPECT_FALSE(more);
    EXPECT_FALSE(box->state().outputPending);
    EXPECT_EQ(fixture::open(box->key(), device->returnBuffer()), printed);
  }
}

// A box that never answers a request: the next exchange waits out one more
// time-out for that answer, then goes ahead and is answered as usual.
TEST_F(LateReply, AnAnswerThatNeverComesCostsOneWaitAndNothingElse) {
  auto box = sim::plug(options("LATE00000004"));
  auto device = connectTo(*box, "LATE00000004");
  sim::Faults stall;
  stall.stallCount = 1;
  stall.stallCommand = kStatus;
  box->fault(stall);
  EXPECT_FALSE(fixture::answeredBusy(*device));
  auto out = fixture::request(kGetCryptKey);
  unsigned char in[64];
  ASSERT_EQ(device->lowLevelCommunication(out.data(), in), kestrin::Result::ok);
  const fixture::Key key = box->key();
  EXPECT_EQ(std::memcmp(in + kPayloadOffset, key.data(), key.size()), 0);
  EXPECT_FALSE(fixture::answeredBusy(*device));
  EXPECT_EQ(fixture::requestsOf(*box, kStatus).size(), 2u);
}

}  // namespace
