// Enumeration, the listing text, connection by serial and liveness.
#include <hidapi/hidapi.h>

#include <chrono>

#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using fixture::commandsOf;

// Runs kestrin's box listing, connecting, liveness check and reconnect against virtual boxes
// plugged into the simulator. A test plugs its boxes, makes a device object for a serial, and then
// compares return codes, the box's request log and the box's state. The plugged boxes are shared
// by the whole process, so the base fixture resets the simulator before and after each test. Where
// the log is checked, it is cleared or read at a chosen moment, because later device calls may add
// requests to it.
class Connection : public fixture::BoxTest {};

sim::BoxOptions pair(const std::string& serial, uint16_t vendor, uint16_t product) {
  sim::BoxOptions o;
  o.serial = serial;
  o.vendorId = vendor;
  o.productId = product;
  return o;
}

TEST_F(Connection, ListingFollowsPairOrderWithTypesSerialsAndInUse) {
  EXPECT_EQ(kestrin::listBoxes(), "");
  EXPECT_EQ(kestrin::availableBoxes(), 0u);

  // Plugged in reverse of the enumeration order.
  sim::plug(pair("UNKNOWN", 0x1234, 0x5678));
  sim::plug(pair("FOURTH", 0x0483, 0xA0E8));
  sim::BoxOptions noSerial = pair("", 0x16D0, 0x0B1A);
  // This flag is what makes the box one without a serial. Its identifier pair has a type of its
  // own (4), yet the listing below has no entry for it.
  noSerial.hasSerial = false;
  sim::plug(noSerial);
  sim::plug(pair("FOURTEENCHARS!", 0x0483, 0xA0E7));
  auto first = sim::plug(pair("TWELVECHARS1", 0x0483, 0x5750));

  // An entry is serial, type and in-use flag, closed by a semicolon. Serials are cut to twelve
  // characters, so FOURTEENCHARS! appears as FOURTEENCHAR. Five boxes are plugged and three
  // listed, while the count below is 4: the count can't be derived from the entries.
  EXPECT_EQ(kestrin::listBoxes(), "TWELVECHARS1,2,0;FOURTEENCHAR,2,0;FOURTH,3,0;");
  EXPECT_EQ(kestrin::availableBoxes(), 4u);

  // Open elsewhere: listed as in use until that object is gone.
  auto holder = std::make_unique<kestrin>("TWELVECHARS1");
  ASSERT_EQ(holder->connectBox(), 0);
  EXPECT_EQ(kestrin::listBoxes(), "TWELVECHARS1,2,1;FOURTEENCHAR,2,0;FOURTH,3,0;");
  EXPECT_EQ(kestrin::availableBoxes(), 3u);
  // Destroying the device object is what frees the box; no separate disconnect is called.
  holder.reset();
  EXPECT_EQ(kestrin::listBoxes(), "TWELVECHARS1,2,0;FOURTEENCHAR,2,0;FOURTH,3,0;");

  // The flag turns to 1 here although no object holds the box, so it tells that the box can't be
  // opened, not who has it.
  first->setOpenable(false);
  EXPECT_EQ(kestrin::listBoxes(), "TWELVECHARS1,2,1;FOURTEENCHAR,2,0;FOURTH,3,0;");
}

// The last two rows pair a known vendor with a strange product, and a known product with the wrong
// vendor. Both give 0, so the type depends on the two identifiers together.
TEST_F(Connection, BoxTypeByIdentifierPair) {
  const struct {
    unsigned short vendor, product;
    int type;
  } rows[] = {{0x0483, 0x5750, 2}, {0x0483, 0xA0E7, 2}, {0x16D0, 0x0B1A, 4},
              {0x0483, 0xA0E8, 3}, {0x0483, 0x5751, 0}, {0x16D0, 0x5750, 0}};
  for (const auto& row : rows) {
    // Zeroed apart from the two identifiers, so the type has to come from those alone; the string
    // pointers are null.
    hid_device_info info{};
    info.vendor_id = row.vendor;
    info.product_id = row.product;
    EXPECT_EQ(kestrin::getBoxType(&info), row.type) << std::hex << row.vendor << ":" << row.product;
  }
}

struct ConnectCase {
  const char* name;
  const char* requested;
  bool withNoSerialBox;
  // 0 is connected, 1 no match with a box without serial met on the way, 2 a match that can't be
  // opened, 3 no match.
  int code;
};

class ConnectionCodes : public fixture::BoxTest,
                        public ::testing::WithParamInterface<ConnectCase> {};

// In enumeration order: an idle box, a closed one, a 14-character serial,
// (a box without serial,) and one of type 3 behind them.
TEST_P(ConnectionCodes, ResultConnectedFlagAndType) {
  const ConnectCase& c = GetParam();
  sim::plug(pair("IDLEBOX00001", 0x0483, 0x5750));
  sim::plug(pair("CLOSEDBOX001", 0x0483, 0x5750))->setOpenable(false);
  sim::plug(pair("FOURTEENCHARS!", 0x0483, 0xA0E7));
  if (c.withNoSerialBox) {
    sim::BoxOptions noSerial = pair("", 0x16D0, 0x0B1A);
    noSerial.hasSerial = false;
    sim::plug(noSerial);
  }
  sim::plug(pair("LASTBOX00001", 0x0483, 0xA0E8));

  kestrin device(c.requested);
  EXPECT_EQ(device.connectBox(), c.code);
  EXPECT_EQ(device.connectedFlag(), c.code == 0);
  if (c.code == 0) {
    // Only LASTBOX00001 has the type 3 pair; the other boxes that connect have pairs of type 2.
    EXPECT_EQ(device.getType(), std::string(c.requested) == "LASTBOX00001" ? 3 : 2);
  }
}

// The twelve characters a listing shows for a longer serial don't connect (code 3), while thirteen
// do, so listed text can't always be handed back as a request. The case names become test names,
// which GoogleTest wants unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Codes, ConnectionCodes,
    ::testing::Values(ConnectCase{"Connected", "IDLEBOX00001", false, 0},
                      ConnectCase{"ConnectedTypeThree", "LASTBOX00001", false, 0},
                      ConnectCase{"ListedTextOfFourteen", "FOURTEENCHAR", false, 3},
                      ConnectCase{"FirstThirteenOfFourteen", "FOURTEENCHARS", false, 0},
                      // The search goes past a box without serial; it decides
                      // the code only when nothing matched.
                      ConnectCase{"MatchPastNoSerial", "LASTBOX00001", true, 0},
                      ConnectCase{"NoMatchNoSerialMet", "NOSUCHBOX001", true, 1},
                      ConnectCase{"MatchBeforeNoSerial", "IDLEBOX00001", true, 0},
                      ConnectCase{"FailsToOpen", "CLOSEDBOX001", false, 2},
                      ConnectCase{"Unknown", "NOSUCHBOX001", false, 3}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST_F(Connection, NoBoxAtAllGivesThree) {
  kestrin device("ANYBOX000001");
  EXPECT_EQ(device.connectBox(), 3);
  EXPECT_FALSE(device.connectedFlag());
  // The serial query has no error code; this text stands for the missing connection.
  EXPECT_EQ(device.getSerialNumber(), "No Box");
}

TEST_F(Connection, ConnectingStopsARunningScriptAndDropsItsOutput) {
  auto box = sim::plug(options("RUNNING00001"));
  // The script prints and then loops for good, so it has output waiting and is still running when
  // the device connects.
  box->startScript("for i = 1, 3 do print('left over') end while true do sleep(10) end");
  // Waits at most about a second (200 times 5 ms); the assertion after it stops the test if the
  // output never came.
  for (int i = 0; i < 200 && !box->state().outputPending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(box->state().outputPending);

  kestrin device("RUNNING00001");
  EXPECT_EQ(device.connectBox(), 0);
  const auto codes = commandsOf(*box);
  // Guards the indexing below. Only the first two commands and the last are fixed; what lies
  // between them is left open.
  ASSERT_GE(codes.size(), 3u);
  EXPECT_EQ(codes[0], kStatus);
  EXPECT_EQ(codes[1], kTerminateLua);
  EXPECT_EQ(codes.back(), kFetchStdOut);
  const sim::BoxState state = box->state();
  EXPECT_FALSE(state.scriptRunning);
  EXPECT_FALSE(state.outputPending);
  EXPECT_EQ(box->takeOutput(), "");
  // The old output must not have moved into the device object either: it was fetched to be thrown
  // away.
  EXPECT_EQ(device.returnLiveBuffer(), "");
}

TEST_F(Connection, IsConnectedFillsTheCacheAndTellsCollisionsFromSilence) {
  sim::BoxOptions o = options("LIVE00000001");
  o.program = sim::Program::BootLoader;
  o.bootLoaderVersion = 7;
  o.firmwareVersion = 40;
  auto box = sim::plug(o);

  // No connectBox call is made on this object, so the check must answer false without sending the
  // box anything.
  kestrin never("LIVE00000001");
  EXPECT_FALSE(never.isConnected());
  EXPECT_TRUE(box->requests().empty());

  auto device = connectTo(*box, "LIVE00000001");
  // Connecting alone leaves the cache unknown; the isConnected call after it fills it. The
  // versions 7 and 40 differ so that swapped fields would show.
  EXPECT_FALSE(device->statusCache().known);
  EXPECT_TRUE(device->isConnected());
  const kestrin::StatusCache cache = device->statusCache();
  EXPECT_TRUE(cache.known);
  EXPECT_EQ(cache.bootState, 1);
  EXPECT_EQ(cache.bootLoaderVersion, 7);
  EXPECT_EQ(cache.firmwareVersion, 40);

  // Busy transport: still connected, nothing sent.
  sim::Faults slow;
  slow.delayCommand = kStatus;
  slow.delayMs = 300;
  box->fault(slow);
  box->clearRequests();
  {
    // The held exchange occupies the transport for the 300 ms delay, and isConnected must be
    // called within that time. The destructor joins the thread at the end of the block, before the
    // next fault is set.
    fixture::HeldExchange held(*device, *box);
    ASSERT_TRUE(held.inFlight());
    EXPECT_TRUE(device->isConnected());
    // The one logged request belongs to the held exchange, so isConnected added none.
    EXPECT_EQ(box->requests().size(), 1u);
  }

  // A silent box: disconnected, and no more status requests until reconnected.
  sim::Faults stall;
  stall.stallCount = 1;
  box->fault(stall);
  EXPECT_FALSE(device->isConnected());
  // Cleared so that the log shows just the second check, which must answer from the object's own
  // state.
  box->clearRequests();
  EXPECT_FALSE(device->isConnected());
  EXPECT_TRUE(box->requests().empty());
  EXPECT_TRUE(device->statusCache().known);  // never cleared
}

TEST_F(Connection, PendingOutputIsCollectedByTheLivenessCheck) {
  auto box = sim::plug(options("PEND00000001"));
  auto device = connectTo(*box, "PEND00000001");
  ASSERT_TRUE(device->initCryptKey());
  box->startScript("print('from the box')");
  // Waits for the script to end, not merely for output, so that a single liveness check can
  // collect all it printed.
  for (int i = 0; i < 200 && box->state().scriptRunning; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(box->state().outputPending);

  EXPECT_TRUE(device->isConnected());
  EXPECT_FALSE(box->state().outputPending);
  // The buffer holds an envelope, not plain text, so it is opened with the box's own key. The
  // newline comes from print.
  EXPECT_EQ(fixture::open(box->key(), device->returnBuffer()), "from the box\n");
}

TEST_F(Connection, SerialNumberOfTheConnectedBoxIsCutToTwelve) {
  auto box = sim::plug(pair("FOURTEENCHARS!", 0x0483, 0x5750));
  kestrin device("FOURTEENCHARS");
  ASSERT_EQ(device.connectBox(), 0);
  EXPECT_EQ(device.getSerialNumber(), "FOURTEENCHAR");
  // The device object isn't told of the unplugging; the next serial query has to find out by
  // itself.
  box->unplug();
  EXPECT_EQ(device.getSerialNumber(), "No Box");
}

TEST_F(Connection, HardReconnectFindsTheBoxAgainAfterARestart) {
  sim::BoxOptions o = options("REBOOT000001");
  o.rebootMs = 300;
  auto box = sim::plug(o);
  auto device = connectTo(*box, "REBOOT000001");
  // The boot mode is set before the restart, so the box comes back in the bootloader and the state
  // checked at the end is 1.
  ASSERT_EQ(device->setBootMode(true), kestrin::Result::ok);
  device->reboot();

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(device->hardReconnect());
  const auto took = std::chrono::steady_clock::now() - before;
  // The box is back after 300 ms, yet the call must take between 2.5 and 3.5 seconds of real time:
  // its length is not set by how soon the box returns.
  EXPECT_GE(took, std::chrono::milliseconds(2500));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_TRUE(device->connectedFlag());
  EXPECT_EQ(device->statusCache().bootState, 1);  // came back in the bootloader
}

}  // namespace
