// Status and mode commands: what they send, and when the cache answers.
#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::commandsOf;

class Status : public fixture::BoxTest {};

// One row of the table below. `commands` is the exact list of requests the box must have received,
// in order, so a row fixes the cost of a lookup as well as its answer.
struct VersionCase {
  const char* name;
  sim::Program program;
  bool askBootLoader;
  int statusOf24;  // 10: the box answers normally
  int expected;
  std::vector<int> commands;
};

class VersionLookup : public fixture::BoxTest, public ::testing::WithParamInterface<VersionCase> {};

// No status reply has come in yet, so the lookup has to ask kGetBootMode first to learn which
// program runs. It sends kGetVersion only when that is the program asked about. Otherwise it gives
// -3 without a second request, and a refused kGetVersion gives -2.
TEST_P(VersionLookup, ExchangesWithAnEmptyCache) {
  const VersionCase& c = GetParam();
  sim::BoxOptions o = options("VERS00000001");
  o.program = c.program;
  // The two versions differ, so the number returned shows which program it belongs to.
  o.firmwareVersion = 12;
  o.bootLoaderVersion = 3;
  auto box = sim::plug(o);
  auto device = connectTo(*box, "VERS00000001");
  // The refusal is tied to kGetVersion, so the kGetBootMode before it still succeeds and the
  // lookup gets as far as the step under test.
  if (c.statusOf24 != kStatusOk) {
    sim::Faults f;
    f.statusCommand = kGetVersion;
    f.status = c.statusOf24;
    f.statusCount = 1;
    box->fault(f);
  }
  const int got = c.askBootLoader ? device->getBootLoaderVersion() : device->getFirmwareVersion();
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(commandsOf(*box), c.commands);
}

// The rows pair each running program with each version asked for, then repeat the two matching
// pairs with a refusal. The names become test name suffixes, which gtest requires to be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionLookup,
    ::testing::Values(
        VersionCase{"BootLoaderFromFirmware", sim::Program::Firmware, true, 10, -3, {kGetBootMode}},
        VersionCase{"FirmwareFromFirmware",
                    sim::Program::Firmware,
                    false,
                    10,
                    12,
                    {kGetBootMode, kGetVersion}},
        VersionCase{"BootLoaderFromBootLoader",
                    sim::Program::BootLoader,
                    true,
                    10,
                    3,
                    {kGetBootMode, kGetVersion}},
        VersionCase{
            "FirmwareFromBootLoader", sim::Program::BootLoader, false, 10, -3, {kGetBootMode}},
        VersionCase{
            "VersionRefused", sim::Program::Firmware, false, 9, -2, {kGetBootMode, kGetVersion}},
        VersionCase{"BootLoaderVersionRefused",
                    sim::Program::BootLoader,
                    true,
                    9,
                    -2,
                    {kGetBootMode, kGetVersion}}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// isConnected() brings the status reply that fills the cache. The request log is cleared after it,
// so whatever is logged later was sent by the lookups themselves.
TEST_F(Status, FilledCacheAnswersWithoutExchangesInEitherProgram) {
  sim::BoxOptions o = options("CACHE0000001");
  o.program = sim::Program::BootLoader;
  o.bootLoaderVersion = 7;
  o.firmwareVersion = 40;
  auto box = sim::plug(o);
  auto device = connectTo(*box, "CACHE0000001");
  ASSERT_TRUE(device->isConnected());
  box->clearRequests();

  EXPECT_TRUE(device->isInBootLoader());
  EXPECT_EQ(device->getBootLoaderVersion(), 7);
  // The boot loader is running, so with an empty cache this lookup would give -3, as in the
  // FirmwareFromBootLoader row. A filled cache knows both versions, whichever program runs.
  EXPECT_EQ(device->getFirmwareVersion(), 40);
  EXPECT_TRUE(box->requests().empty());

  // getBootMode always asks, and reports a failure even with a valid cache.
  sim::Faults refuse;
  // Only one refusal is set up: the first getBootMode() gives -1 and the second is answered. Both
  // show in the log, so neither was served from the cache.
  refuse.statusCommand = kGetBootMode;
  refuse.status = 9;
  refuse.statusCount = 1;
  box->fault(refuse);
  EXPECT_EQ(device->getBootMode(), -1);
  EXPECT_NE(device->getBootMode(), -1);
  EXPECT_EQ(commandsOf(*box), (std::vector<int>{kGetBootMode, kGetBootMode}));
}

// After a restart the cache tells of the program that ran before it: until a
// status reply refills it, the lookups ask the box.
TEST_F(Status, ARestartLeavesTheCacheBehind) {
  sim::BoxOptions o = options("STALE0000001");
  o.program = sim::Program::BootLoader;
  o.bootLoaderVersion = 7;
  o.firmwareVersion = 40;
  // A short restart keeps the reconnection loop below brief.
  o.rebootMs = 20;
  auto box = sim::plug(o);
  auto device = connectTo(*box, "STALE0000001");
  ASSERT_TRUE(device->isConnected());
  ASSERT_TRUE(device->isInBootLoader());

  // From here on the cached "in boot loader" is out of date, though both cached versions are still
  // the box's true ones.
  device->bootFirmware();
  // A new handle without a status reply (hardReconnect would take several).
  int connected = -1;
  // Starting from -1 makes the loop run at least once. The sleeps alone allow 500 × 10 ms = 5 s
  // for the box to come back, far beyond the 20 ms restart.
  for (int i = 0; i < 500 && connected != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    connected = device->reconnect();
  }
  ASSERT_EQ(connected, 0);
  // This makes sure the handle belongs to the restarted box and not to the boot loader before its
  // restart, or the lookups below would prove nothing.
  ASSERT_EQ(box->state().program, sim::Program::Firmware);
  box->clearRequests();
  EXPECT_FALSE(device->isInBootLoader());
  EXPECT_EQ(device->getFirmwareVersion(), 40);
  EXPECT_EQ(device->getBootLoaderVersion(), -3);
  // One request for isInBootLoader(), two for the firmware version, and one for the boot loader
  // version, which stops at -3 because the firmware runs.
  EXPECT_EQ(commandsOf(*box),
            (std::vector<int>{kGetBootMode, kGetBootMode, kGetVersion, kGetBootMode}));

  // This status reply refills the cache, so the boot loader version that was -3 a moment ago is 7
  // again, without a request.
  ASSERT_TRUE(device->isConnected());
  box->clearRequests();
  EXPECT_FALSE(device->isInBootLoader());
  EXPECT_EQ(device->getBootLoaderVersion(), 7);
  EXPECT_TRUE(box->requests().empty());
}

// False also covers "could not ask", so a caller can't read it as proof that the firmware runs.
// The refusal lasts for one request, and the second call gets the true answer from the same box.
TEST_F(Status, IsInBootLoaderWithEmptyCacheAndFailedExchangeIsFalse) {
  sim::BoxOptions o = options("IBL000000001");
  o.program = sim::Program::BootLoader;
  auto box = sim::plug(o);
  auto device = connectTo(*box, "IBL000000001");
  sim::Faults refuse;
  refuse.statusCommand = kGetBootMode;
  refuse.status = 11;
  refuse.statusCount = 1;
  box->fault(refuse);
  EXPECT_FALSE(device->isInBootLoader());
  EXPECT_TRUE(device->isInBootLoader());
}

TEST_F(Status, InfoTextFromTheCache) {
  auto box = sim::plug(options("INFO00000001"));
  auto device = connectTo(*box, "INFO00000001");
  const std::string unknown = device->getInfos();
  // The text is compared to the byte, whitespace included: this form has no space before the
  // colon, while the filled one below does.
  EXPECT_EQ(unknown, "{\n\t\"nd\": 1\n}");
  EXPECT_EQ(unknown.size(), 12u);

  ASSERT_TRUE(device->isConnected());
  EXPECT_EQ(device->getInfos(), "{\n\t\"fw\" : 12,\n\t\"bl\" : 3,\n\t\"ibl\" : 0\n}");
}

TEST_F(Status, SetBootModeSendsOnlyTheModeByte) {
  auto box = sim::plug(options("MODE00000001"));
  auto device = connectTo(*box, "MODE00000001");
  // Setting the mode and then clearing it shows that both values reach the box, and that a 0 is
  // sent as well as a 1.
  for (bool bootLoader : {true, false}) {
    box->clearRequests();
    // Read before the call, because a successful exchange moves the number on and the report
    // carries the one current before it.
    const uint8_t sequence = device->getSequence();
    EXPECT_EQ(device->setBootMode(bootLoader), kestrin::Result::ok);
    ASSERT_EQ(box->requests().size(), 1u);
    // The rest of the array stays zero and the whole report is compared, so a stray byte anywhere
    // in the 64 fails the test.
    std::array<uint8_t, 64> expected{};
    expected[0] = 1;
    expected[1] = kSetBootMode;
    expected[2] = sequence;
    expected[14] = bootLoader ? 1 : 0;
    EXPECT_EQ(box->requests()[0].report, expected);
    EXPECT_EQ(box->state().bootMode, bootLoader);
  }
}

TEST_F(Status, IsBusyTellsACollisionFromAnIdleBox) {
  auto box = sim::plug(options("BUSY00000001"));
  auto device = connectTo(*box, "BUSY00000001");
  // Starts as the opposite of the expected answer, so the check fails if isBusy() leaves the
  // variable untouched.
  bool busy = true;
  EXPECT_EQ(device->isBusy(busy), kestrin::Result::ok);
  EXPECT_FALSE(busy);

  box->startScript("while true do sleep(10) end");
  EXPECT_EQ(device->isBusy(busy), kestrin::Result::ok);
  EXPECT_TRUE(busy);

  // The 300 ms delay keeps the held status exchange in flight while the calls below run into it.
  sim::Faults slow;
  slow.delayCommand = kStatus;
  slow.delayMs = 300;
  box->fault(slow);
  // Cleared before the exchange is held, so that its request is the single one counted below.
  box->clearRequests();
  fixture::HeldExchange held(*device, *box);
  ASSERT_TRUE(held.inFlight());
  EXPECT_EQ(device->isBusy(busy), kestrin::Result::collided);
  // `busy` was true from the call before, so a collision resets it to false although the script
  // still runs. Only the result tells this from an idle box, and callers must look at it first.
  EXPECT_FALSE(busy);
  EXPECT_FALSE(fixture::answeredBusy(*device));
  EXPECT_EQ(box->requests().size(), 1u);
  // The held exchange has to end first, so that stopping the endless script meets a free
  // transport.
  held.join();
  EXPECT_TRUE(device->terminateLua());
}

}  // namespace
