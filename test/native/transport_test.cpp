// The guarded exchange: sequence numbers, collisions, failures of the HID
// layer, stale answers, and the hand-over of the handle between threads.
#include <chrono>

#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::request;
using fixture::requestsOf;
using Result = kestrin::Result;

class Transport : public fixture::BoxTest {};

TEST_F(Transport, FreshObjectHasDefaultsAndRefusesToExchange) {
  // Built directly and never connected, so these are the values an object has before any box is
  // involved.
  kestrin device("KSTR00000001");
  const kestrin::StatusCache cache = device.statusCache();
  EXPECT_FALSE(cache.known);
  EXPECT_EQ(cache.bootState, -1);
  EXPECT_EQ(cache.bootLoaderVersion, -1);
  EXPECT_EQ(cache.firmwareVersion, -1);
  EXPECT_EQ(device.getType(), 0);
  EXPECT_FALSE(device.isLocked());
  EXPECT_FALSE(device.connectedFlag());
  EXPECT_EQ(device.getUSBTimeout(), 2000u);

  auto out = request(kStatus);
  unsigned char in[64];
  EXPECT_EQ(device.lowLevelCommunication(out.data(), in), Result::notConnected);
  // A call refused for want of a handle uses up no sequence number.
  EXPECT_EQ(device.getSequence(), 0);
}

TEST_F(Transport, SequenceOverwritesByteTwoAndWrapsAfter256Exchanges) {
  auto box = sim::plug(options("SEQ000000001"));
  auto device = connectTo(*box, "SEQ000000001");
  const uint8_t start = device->getSequence();

  unsigned char in[64];
  // That makes 257 exchanges. After the one with i == 255, 256 have been made and the 8-bit
  // counter is back at its start; the last one shows that it carries on from there.
  for (int i = 0; i <= 256; ++i) {
    auto out = request(kStatus);
    out[2] = 0xAB;  // whatever the caller put there
    ASSERT_EQ(device->lowLevelCommunication(out.data(), in), Result::ok);
    if (i == 255) {
      EXPECT_EQ(device->getSequence(), start);
    }
  }
  const auto sent = requestsOf(*box, kStatus);
  ASSERT_EQ(sent.size(), 257u);
  // The cast wraps the expected value as the counter does: with a start of 250, request 10 must
  // carry 260 - 256 = 4.
  for (size_t i = 0; i < sent.size(); ++i)
    ASSERT_EQ(sent[i].report[2], static_cast<uint8_t>(start + i)) << "request " << i;
}

TEST_F(Transport, CollisionIsRefusedAtOnceAndSendsNothing) {
  auto box = sim::plug(options("COL000000001"));
  auto device = connectTo(*box, "COL000000001");
  sim::Faults slow;
  slow.delayCommand = kStatus;
  // Far longer than the 50 ms allowed below, so a call that waited for the guard instead of
  // refusing would fail the time check.
  slow.delayMs = 400;
  box->fault(slow);
  const uint8_t start = device->getSequence();

  fixture::HeldExchange held(*device, *box);
  ASSERT_TRUE(held.inFlight());
  // A different command from the held one, so that it would be recognisable in the box's log if it
  // were sent.
  auto out = request(kGetCryptKey);
  unsigned char in[64];
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in), Result::collided);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

  EXPECT_EQ(held.result(), Result::ok);
  EXPECT_EQ(box->requests().size(), 1u);
  EXPECT_TRUE(requestsOf(*box, kGetCryptKey).empty());
  // The held exchange accounts for the single step; the refused call leaves the counter alone.
  EXPECT_EQ(device->getSequence(), static_cast<uint8_t>(start + 1));
}

// What one failed exchange must leave behind. A refusal is still an answer from the box, so its
// number is used up and `sequenceAdvance` is 1. Without a whole answer it is 0, and the next
// request carries the same number again.
struct FailureCase {
  const char* name;
  sim::Faults faults;
  Result result;
  bool connectedAfter;
  int sequenceAdvance;
  bool usableAfter;  // the next exchange on the same handle succeeds
};

// Refuses a single status request, so the next exchange in the test can show that the handle still
// works.
sim::Faults statusFault(int status) {
  sim::Faults f;
  f.statusCommand = kStatus;
  f.status = status;
  f.statusCount = 1;
  return f;
}
sim::Faults stallFault() {
  sim::Faults f;
  f.stallCount = 1;
  return f;
}
// The one failure here that costs the connection: its row expects the connected flag to be cleared
// and the next exchange to fail too.
sim::Faults hidErrorFault() {
  sim::Faults f;
  f.hidErrorAfter = 0;
  return f;
}
sim::Faults shortWriteFault() {
  sim::Faults f;
  f.shortWriteCount = 1;
  return f;
}
sim::Faults shortReadFault() {
  sim::Faults f;
  f.shortReadCount = 1;
  return f;
}

class TransportFailure : public fixture::BoxTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TransportFailure, FailsAndKeepsTheDocumentedState) {
  const FailureCase& c = GetParam();
  auto box = sim::plug(options("FAIL00000001"));
  auto device = connectTo(*box, "FAIL00000001");
  box->fault(c.faults);
  // Taken after connecting and before the failing call, so the advance measured is that of this
  // call alone.
  const uint8_t start = device->getSequence();

  auto out = request(kStatus);
  unsigned char in[64];
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in), c.result);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(device->connectedFlag(), c.connectedAfter);
  EXPECT_EQ(device->getSequence(), static_cast<uint8_t>(start + c.sequenceAdvance));
  // Only the stalled read lasts for the whole default time-out of 2000 ms. The lower bound leaves
  // 10 ms for timer inaccuracy, the upper one 500 ms for a slow machine.
  if (c.faults.stallCount > 0) {
    EXPECT_GE(took, std::chrono::milliseconds(1990));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
  }

  // The next request carries the number that is now current.
  box->clearRequests();
  // The same buffer can be sent again, because the exchange writes the current number into byte 2
  // itself.
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in) == Result::ok, c.usableAfter);
  if (c.usableAfter) {
    ASSERT_EQ(box->requests().size(), 1u);
    // With a start of 5, the request after a read time-out carries 5 again, and the one after a
    // status 9 carries 6.
    EXPECT_EQ(box->requests()[0].report[2], static_cast<uint8_t>(start + c.sequenceAdvance));
  }
}

// Only HidError loses the handle. Refusals, time-outs and short transfers leave it open and
// usable, so a caller may simply try again.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TransportFailure,
    ::testing::Values(FailureCase{"Status9", statusFault(9), Result::refused, true, 1, true},
                      FailureCase{"Status11", statusFault(11), Result::refused, true, 1, true},
                      FailureCase{"ReadTimeout", stallFault(), Result::noAnswer, true, 0, true},
                      FailureCase{"HidError", hidErrorFault(), Result::noAnswer, false, 0, false},
                      FailureCase{"ShortWrite", shortWriteFault(), Result::noAnswer, true, 0, true},
                      FailureCase{"ShortRead", shortReadFault(), Result::noAnswer, true, 0, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Transport, LateAnswerIsNotTakenForTheNextOne) {
  auto box = sim::plug(options("LATE00000001"));
  auto device = connectTo(*box, "LATE00000001");
  sim::Faults late;
  late.lateReplyCount = 1;
  late.lateReplyCommand = kStatus;
  // The answer comes about 500 ms after the 2000 ms time-out. With the 700 ms sleep below, some
  // 200 ms are left for it to be queued before the next request goes out.
  late.lateReplyMs = 2500;
  box->fault(late);

  bool busy = true;
  EXPECT_EQ(device->isBusy(busy), Result::noAnswer);  // times out after 2000 ms
  EXPECT_FALSE(busy);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the answer is queued now

  // Asks for something other than the status, so the stale reply can't pass for the right one: the
  // payload has to be the box's key.
  auto out = request(kGetCryptKey);
  unsigned char in[64];
  ASSERT_EQ(device->lowLevelCommunication(out.data(), in), Result::ok);
  const fixture::Key key = box->key();
  EXPECT_EQ(std::memcmp(in + kPayloadOffset, key.data(), key.size()), 0);
  EXPECT_TRUE(device->connectedFlag());
}

// Exchanges on one thread, hand-overs on another: every exchange meets either
// a whole open handle or none (run under ASan to see a use after close).
TEST_F(Transport, ExchangesRacingReconnectAndReleaseNeverUseAClosedHandle) {
  auto box = sim::plug(options("RACE00000001"));
  auto device = connectTo(*box, "RACE00000001");
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread exchanges([&] {
    while (!stop) {
      auto out = request(kStatus);
      unsigned char in[64];
      if (device->lowLevelCommunication(out.data(), in) == Result::ok) ++answered;
    }
  });
  // A second reader of the handle, besides the exchanges. The pause keeps it from spinning without
  // a break.
  std::thread serials([&] {
    while (!stop) {
      device->getSerialNumber();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Enough hand-overs, and enough exchanges between them, within a bound.
  const double until = sim::nowMs() + 10000;
  // At least 200 hand-overs, and more while fewer than 200 exchanges were answered, up to the 10 s
  // bound. With 150 answered after the 200th hand-over, the loop goes on.
  for (int i = 0; i < 200 || (answered < 200 && sim::nowMs() < until); ++i)
    ASSERT_EQ(device->reconnect(), 0) << "iteration " << i;
  // Released while both threads still run, so that the release races with them too; `stop` is set
  // only afterwards.
  device->release();
  stop = true;
  exchanges.join();
  serials.join();
  // Guards against an empty pass, in which the hand-overs had hardly any exchanges to race with.
  EXPECT_GE(answered.load(), 200);

  // Released: no handle, and the box stays free for someone else.
  auto out = request(kStatus);
  unsigned char in[64];
  EXPECT_EQ(device->lowLevelCommunication(out.data(), in), Result::notConnected);
  EXPECT_TRUE(device->isReleased());
  // Release is final for this object: reconnect() and connectBox() both answer 2, and
  // hardReconnect() fails as well.
  EXPECT_EQ(device->reconnect(), 2);
  EXPECT_EQ(device->connectBox(), 2);
  EXPECT_FALSE(device->hardReconnect());
  EXPECT_FALSE(device->connectedFlag());
  // The released object still exists here, so it is release() and not the destructor that frees
  // the box for another one.
  kestrin other("RACE00000001");
  EXPECT_EQ(other.connectBox(), 0);
}

}  // namespace
