// Output fetch into the two buffers, and their hand-over.
#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::requestsOf;
using Result = kestrin::Result;

// Covers both places fetched output can go: the result buffer, handed out sealed with the box's
// key, and the live buffer, handed out as plain text. Handing either one over empties it.
class Output : public fixture::BoxTest {
 protected:
  // A connected box with its key, whose finished script left `printed` behind.
  std::unique_ptr<kestrin> withOutput(std::shared_ptr<sim::Box>& box, const std::string& lua,
                                      size_t capacity = 1024, unsigned latencyMs = 0) {
    sim::BoxOptions o = options("OUT000000001");
    o.outputCapacity = capacity;
    o.latencyMs = latencyMs;
    box = sim::plug(o);
    auto device = connectTo(*box, "OUT000000001");
    EXPECT_TRUE(device->initCryptKey());
    if (!lua.empty()) {
      box->startScript(lua);
      // Waits two seconds at most. Nobody fetches meanwhile, and print blocks on a full queue, so
      // `capacity` must hold all that the script prints or the run does not end.
      for (int i = 0; i < 400 && box->state().scriptRunning; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_FALSE(box->state().scriptRunning);
    }
    // The tests count requests, so those for connecting and for the key must not be among them.
    box->clearRequests();
    return device;
  }

  // Empties the device's result buffer as it reads it: a second call returns only what was fetched
  // in between. It needs a connected device, as the buffer cannot be sealed without one.
  static std::string resultBuffer(kestrin& device, const sim::Box& box) {
    return fixture::open(box.key(), device.returnBuffer());
  }
};

TEST_F(Output, NothingPendingIsOneExchange) {
  std::shared_ptr<sim::Box> box;
  auto device = withOutput(box, "");
  // Starts as the opposite of the expected answer, so the check proves that the call wrote it.
  bool more = true;
  EXPECT_EQ(device->fetchStdOut(false, &more), Result::ok);
  EXPECT_FALSE(more);
  EXPECT_EQ(requestsOf(*box, kFetchStdOut).size(), 1u);
  EXPECT_EQ(resultBuffer(*device, *box), "");
}

TEST_F(Output, FiftyExchangesAtMostThenTheRestOnTheNextCall) {
  std::shared_ptr<sim::Box> box;
  // 2999 letters and the newline are 3000 bytes, or 60 answers of 50. The first call stops after
  // 50 of them with 2500 bytes, and the second takes the other 500 in 10. The queue of 4096 lets
  // the script finish before the first fetch.
  auto device = withOutput(box, "print(string.rep('x', 2999))", 4096);
  bool more = false;
  EXPECT_EQ(device->fetchStdOut(false, &more), Result::ok);
  EXPECT_TRUE(more);
  EXPECT_EQ(requestsOf(*box, kFetchStdOut).size(), 50u);
  EXPECT_EQ(resultBuffer(*device, *box), std::string(2500, 'x'));

  box->clearRequests();
  EXPECT_EQ(device->fetchStdOut(false, &more), Result::ok);
  EXPECT_FALSE(more);
  EXPECT_EQ(requestsOf(*box, kFetchStdOut).size(), 10u);
  // The first 2500 bytes are not repeated, because reading the buffer above emptied it.
  EXPECT_EQ(resultBuffer(*device, *box), std::string(499, 'x') + "\n");
}

// The box does not send output twice, so what came before a failure stays.
TEST_F(Output, FailurePartWayKeepsWhatWasRead) {
  std::shared_ptr<sim::Box> box;
  // 150 bytes with the newline, so three answers of 50. The third is refused, which leaves the 100
  // bytes of the first two.
  auto device = withOutput(box, "print(string.rep('y', 149))", 1024, 20);
  sim::Faults refuse;
  refuse.statusCommand = kFetchStdOut;
  refuse.status = sim::kBusy;
  refuse.statusCount = 1;
  {
    fixture::FaultAfter third(*box, kFetchStdOut, 2, refuse);
    EXPECT_EQ(device->fetchStdOut(false), Result::refused);
  }
  EXPECT_EQ(requestsOf(*box, kFetchStdOut).size(), 3u);
  EXPECT_EQ(resultBuffer(*device, *box), std::string(100, 'y'));
}

TEST_F(Output, CollisionIsToldAndSendsNothing) {
  std::shared_ptr<sim::Box> box;
  auto device = withOutput(box, "");
  sim::Faults slow;
  slow.delayCommand = kStatus;
  // The status answer is held back for 300 ms, so both fetches below run into an exchange still
  // under way.
  slow.delayMs = 300;
  box->fault(slow);
  fixture::HeldExchange held(*device, *box);
  ASSERT_TRUE(held.inFlight());
  bool more = true;
  EXPECT_EQ(device->fetchStdOut(false, &more), Result::collided);
  // Cleared on failure too, so a caller that loops while there is more does not spin on a
  // collision.
  EXPECT_FALSE(more);
  EXPECT_EQ(device->fetchStdOut(true), Result::collided);
  EXPECT_TRUE(requestsOf(*box, kFetchStdOut).empty());
}

// A device let go between a worker's status query and its fetch (its
// instance connected anew, or closed): the box was not lost, so the fetch
// tells of a collision, and the output stays on the box for whoever holds
// it now.
TEST_F(Output, AFetchOnAReleasedDeviceCollides) {
  std::shared_ptr<sim::Box> box;
  auto device = withOutput(box, "print('still on the box')");
  device->release();
  EXPECT_EQ(device->fetchStdOut(false), Result::collided);
  EXPECT_EQ(device->fetchStdOut(true), Result::collided);
  EXPECT_TRUE(box->state().outputPending);
}

TEST_F(Output, DiscardDrainsTheBoxAndKeepsTheBuffers) {
  std::shared_ptr<sim::Box> box;
  auto device = withOutput(box, "print('kept')");
  ASSERT_TRUE(fixture::fetchedAll(*device));
  // Started on the box directly, not through the device. Its 81 bytes with the newline take two
  // answers, of 50 and 31.
  box->startScript("print(string.rep('z', 80))");
  for (int i = 0; i < 400 && box->state().scriptRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  box->clearRequests();

  bool more = true;
  EXPECT_EQ(device->fetchStdOut(true, &more), Result::ok);
  EXPECT_FALSE(more);
  EXPECT_EQ(requestsOf(*box, kFetchStdOut).size(), 2u);
  EXPECT_FALSE(box->state().outputPending);
  // The text of the first script was fetched before the discard and must outlast it.
  EXPECT_EQ(resultBuffer(*device, *box), "kept\n");
  EXPECT_EQ(device->returnLiveBuffer(), "");
}

TEST_F(Output, ZeroBytesSurviveInBothBuffers) {
  std::shared_ptr<sim::Box> box;
  auto device = withOutput(box, "print('a\\0b')");
  ASSERT_TRUE(fixture::fetchedAll(*device));
  // The length is given because a string built from the bare literal would end at the zero byte.
  EXPECT_EQ(resultBuffer(*device, *box), std::string("a\0b\n", 4));

  // A live procedure routes the fetch to the live buffer.
  ASSERT_EQ(device->processProcedure(fixture::seal(box->key(), "print('c\\0d')"), true),
            Result::ok);
  for (int i = 0; i < 400 && box->state().scriptRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fixture::fetchedAll(*device));
  EXPECT_EQ(device->returnLiveBuffer(), std::string("c\0d\n", 4));
  EXPECT_EQ(device->returnLiveBuffer(), "");
  // Empty because the first script's text was read above and the live run added nothing here.
  EXPECT_EQ(resultBuffer(*device, *box), "");
}

TEST_F(Output, ResultBufferStaysWhenItCannotBeSealed) {
  std::shared_ptr<sim::Box> box;
  auto device = withOutput(box, "print('precious')");
  ASSERT_TRUE(fixture::fetchedAll(*device));
  box->unplug();
  // Lets the device notice the unplug before it is asked for the buffer.
  EXPECT_FALSE(device->isConnected());
  // An empty answer here means that sealing failed, not that there was no output: the text stays
  // in the buffer and comes out once after the reconnection.
  EXPECT_EQ(device->returnBuffer(), "");

  box->replug();
  ASSERT_EQ(device->reconnect(), 0);
  EXPECT_EQ(resultBuffer(*device, *box), "precious\n");
  EXPECT_EQ(resultBuffer(*device, *box), "");
}

TEST(OutputHelpers, EditMapReplacesOrInserts) {
  std::map<std::string, std::string> map{{"a", "1"}};
  kestrin::editMap(&map, "a", "2");
  kestrin::editMap(&map, "b", "3");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST(OutputHelpers, TrimCutsWhiteSpaceAtBothEnds) {
  // White space inside the text stays, a text of nothing else becomes empty, and vertical tab and
  // carriage return are cut as well.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {{"  a b \t\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}, {"\vx\r", "x"}};
  for (const auto& row : rows) {
    char buffer[32];
    // trim works in place, so it needs a writable copy and cannot be given the literal. A new row
    // must fit the 32 bytes with its terminator.
    std::strcpy(buffer, row.in);
    kestrin::trim(buffer);
    EXPECT_STREQ(buffer, row.out) << '"' << row.in << '"';
  }
  kestrin::trim(nullptr);
}

}  // namespace
