// Firmware and bootloader updates against virtual boxes. Each run waits for
// real reconnections (seconds), so several checks share one run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using kestrin_protocol::Command;
using Result = kestrin::Result;

// Size in bytes of the blocks the expectations below count in. A 1000-byte image fills part of one
// block and the box's area is zero up to 2048, while 2 * 2048 + 10 bytes need a third block.
constexpr std::size_t kBlock = 2048;

// What the update did to the box: queries (27, 28, 24) left out, a run of
// pieces shown as one entry, the byte argument shown where there is one.
std::vector<std::string> transcript(const sim::Box& box) {
  std::vector<std::string> steps;
  int pieces = 0;
  // Closes the current run of pieces as one entry. It runs before each recorded step and once
  // after the loop, so a run keeps its place in the order; with no pieces counted it adds nothing.
  auto flushPieces = [&]() {
    if (pieces > 0) steps.push_back("26x" + std::to_string(pieces));
    pieces = 0;
  };
  for (const sim::Request& request : box.requests()) {
    const int code = request.report[1];
    // Queries are skipped before the run is closed, so a status poll between two pieces does not
    // split "26x41" into two entries.
    if (code == kestrin_protocol::kStatus || code == kestrin_protocol::kGetBootMode ||
        code == kestrin_protocol::kGetVersion) {
      continue;
    }
    if (code == kestrin_protocol::kWritePiece) {
      ++pieces;
      continue;
    }
    flushPieces();
    std::string step = std::to_string(code);
    // These three commands carry an argument worth checking, in byte 14 of the report; byte 1 is
    // the command code. Command 19 with argument 0 becomes "19:0", other commands stay a bare
    // number such as "22".
    if (code == kestrin_protocol::kSetBootMode || code == kestrin_protocol::kFlashFirmwareArea ||
        code == kestrin_protocol::kFlashBootLoaderArea) {
      step += ":" + std::to_string(request.report[14]);
    }
    steps.push_back(step);
  }
  // A transfer that breaks off among its pieces has no later step to close the run, so the last
  // count is added here.
  flushPieces();
  return steps;
}

// Appends bytes counting up from 0xE0, so 16 extra bytes are 0xE0 to 0xEF. None of them is zero,
// which lets zeroFrom notice surplus that was written by mistake; that holds up to 32 extra bytes,
// after which the value wraps to 0.
std::string withSurplus(const std::vector<uint8_t>& image, std::size_t extra) {
  std::string plain(image.begin(), image.end());
  for (std::size_t i = 0; i < extra; ++i) plain.push_back(static_cast<char>(0xE0 + i));
  return plain;
}

// The size check comes first because std::equal would otherwise read past a shorter area. The cast
// is needed where char is signed: 0xE0 would compare as -32 against 224.
bool startsWith(const std::vector<uint8_t>& area, const std::string& bytes) {
  return area.size() >= bytes.size() &&
         std::equal(bytes.begin(), bytes.end(), area.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// Checks the half-open range from..to. There is no bounds check, so `to` must not exceed the
// area's size; an empty range counts as zero.
bool zeroFrom(const std::vector<uint8_t>& area, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (area[i] != 0) return false;
  }
  return true;
}

class UpdateTest : public fixture::ConnectedBoxTest {
 protected:
  // The starting versions, 12 and 3, differ from those the tests expect after an update (20, 21,
  // 23, 24 and 7), so a version check cannot pass on a box that was never written.
  void plug(sim::Program program, bool bootMode) {
    sim::BoxOptions options;
    options.serial = "KSTRUPDATE01";
    options.program = program;
    options.bootMode = bootMode;
    options.firmwareVersion = 12;
    options.bootLoaderVersion = 3;
    connect(options);
  }

  // Needs plug() first, since the device does the encryption. The request log is cleared
  // afterwards, so a transcript taken later starts with the update itself and not with connecting
  // or sealing.
  std::string seal(const std::string& plain) {
    std::string envelope;
    EXPECT_TRUE(device().aesEncryptToString(plain, envelope));
    box().clearRequests();
    return envelope;
  }
};

TEST_F(UpdateTest, FirmwareOfABoxRunningItsFirmware) {
  plug(sim::Program::Firmware, false);
  // 1016 bytes of plaintext for a stated size of 1000: the longest surplus these tests see
  // accepted. One byte more, 1017, is refused in RefusedBeforeTouchingTheBox.
  const std::string plain = withSurplus(sim::image(20, 1000), 16);
  const std::string envelope = seal(plain);

  ASSERT_EQ(device().updateFirmware(envelope, 1000), Result::ok);

  EXPECT_EQ(transcript(box()), (std::vector<std::string>{"30:1", "30:1", "31", "26x41", "19:0",
                                                         "22", "30:1", "30:0"}));
  const sim::BoxState state = box().state();
  EXPECT_EQ(state.program, sim::Program::Firmware);
  EXPECT_FALSE(state.bootMode);
  EXPECT_EQ(state.firmwareVersion, 20);
  EXPECT_EQ(state.bootLoaderVersion, 3);
  // 1000 bytes written, the 16 surplus bytes not: the block ends in zeros.
  EXPECT_TRUE(startsWith(state.firmwareArea, plain.substr(0, 1000)));
  EXPECT_TRUE(zeroFrom(state.firmwareArea, 1000, kBlock));
  ASSERT_TRUE(device().isConnected());
  EXPECT_EQ(device().getFirmwareVersion(), 20);
}

TEST_F(UpdateTest, FirmwareOfABoxAlreadyInItsBootloaderSendsNoReboot) {
  plug(sim::Program::BootLoader, true);
  const std::string plain = withSurplus(sim::image(21, 1000), 0);
  const std::string envelope = seal(plain);

  ASSERT_EQ(device().updateFirmware(envelope, 1000), Result::ok);

  // Compared with a start from the firmware, one "30:1" and the "31" that reboots into the
  // bootloader are missing; from the pieces on, the steps are the same.
  EXPECT_EQ(transcript(box()),
            (std::vector<std::string>{"30:1", "26x41", "19:0", "22", "30:1", "30:0"}));
  const sim::BoxState state = box().state();
  EXPECT_EQ(state.program, sim::Program::Firmware);
  EXPECT_FALSE(state.bootMode);
  EXPECT_EQ(state.firmwareVersion, 21);
}

TEST_F(UpdateTest, BootLoaderWritesTheWholePlaintextAndStaysInTheBootloader) {
  plug(sim::Program::Firmware, false);
  const std::string plain = withSurplus(sim::image(7, 1000), 16);
  const std::string envelope = seal(plain);

  ASSERT_EQ(device().updateBootLoader(envelope, 1000, false), Result::ok);

  // Already in the firmware: no 22 before the transfer.
  EXPECT_EQ(transcript(box()), (std::vector<std::string>{"30:0", "30:1", "26x41", "36:0", "31"}));
  const sim::BoxState state = box().state();
  // The sequence ends with 31 and no 22 follows, so the box is left in its bootloader with boot
  // mode still set.
  EXPECT_EQ(state.program, sim::Program::BootLoader);
  EXPECT_TRUE(state.bootMode);
  EXPECT_EQ(state.bootLoaderVersion, 7);
  EXPECT_TRUE(startsWith(state.bootLoaderArea, plain));  // all 1016 bytes
  // The surplus is written here too, so the zeros start at 1016 and not at 1000 as in the firmware
  // test.
  EXPECT_TRUE(zeroFrom(state.bootLoaderArea, plain.size(), kBlock));
  ASSERT_TRUE(device().isConnected());
  EXPECT_EQ(device().getBootLoaderVersion(), 7);
}

TEST_F(UpdateTest, DisconnectedBox) {
  plug(sim::Program::Firmware, false);
  const std::string plain = withSurplus(sim::image(23, 1000), 0);
  // Sealed while the box is still plugged in; both updates below use this one envelope.
  const std::string envelope = seal(plain);
  box().unplug();
  ASSERT_FALSE(device().isConnected());
  box().clearRequests();

  // The bootloader update gives up at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device().updateBootLoader(envelope, 1000, false), Result::notConnected);
  // The limit is what tells giving up at once from waiting: it is real time, well below the 1200
  // ms the box stays away in the second half.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_TRUE(box().requests().empty());

  // The firmware update waits for the box to come back.
  std::thread back([this]() {
    systemSleep(1200);
    box().replug();
  });
  const Result result = device().updateFirmware(envelope, 1000);
  // Joined before the result is checked. A fatal assertion between starting the thread and this
  // line would return early and destroy a joinable std::thread, which ends the process.
  back.join();
  EXPECT_EQ(result, Result::ok);
  const sim::BoxState state = box().state();
  EXPECT_EQ(state.program, sim::Program::Firmware);
  EXPECT_EQ(state.firmwareVersion, 23);
}

// Refusals that must leave the box alone: after the connection check
// nothing is sent, and the areas keep their contents.
TEST_F(UpdateTest, RefusedBeforeTouchingTheBox) {
  plug(sim::Program::Firmware, false);
  const std::vector<uint8_t> image = sim::image(30, 1000);
  struct Case {
    const char* what;
    bool firmware;
    std::string envelope;
    unsigned int expectedSize;
    Result result;
  };
  const std::vector<Case> cases = {
      {"firmware, 999 bytes", true, seal(withSurplus(sim::image(30, 999), 0)), 1000,
       Result::badLength},
      {"firmware, 1017 bytes", true, seal(withSurplus(image, 17)), 1000, Result::badLength},
      {"bootloader, 999 bytes", false, seal(withSurplus(sim::image(30, 999), 0)), 1000,
       Result::badLength},
      {"bootloader, 1017 bytes", false, seal(withSurplus(image, 17)), 1000, Result::badLength},
      {"firmware, not base64", true, "not an envelope", 1000, Result::badEnvelope},
      {"bootloader, not base64", false, "not an envelope", 1000, Result::badEnvelope},
      {"firmware, too short", true, "AAAA", 1000, Result::badEnvelope},
      {"bootloader, empty", false, "", 1000, Result::badEnvelope},
  };
  // Taken after the cases are built, because building them already seals through the device. The
  // same fields are compared again once every refusal has run.
  const sim::BoxState before = box().state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    box().clearRequests();
    const Result result = c.firmware ? device().updateFirmware(c.envelope, c.expectedSize)
                                     : device().updateBootLoader(c.envelope, c.expectedSize, false);
    EXPECT_EQ(result, c.result);
    // A single status query is the connection check; a second command of any kind would make the
    // lists differ.
    EXPECT_EQ(testing_support::commandsOf(box()), std::vector<int>{kestrin_protocol::kStatus});
  }
  // A firmware update without a size is refused before any exchange.
  box().clearRequests();
  // The argument is sealed before the update is called, and seal() clears the log itself, so the
  // empty log below speaks for the update alone.
  EXPECT_EQ(device().updateFirmware(seal(withSurplus(image, 0)), 0), Result::badLength);
  EXPECT_TRUE(box().requests().empty());

  const sim::BoxState after = box().state();
  EXPECT_EQ(after.program, before.program);
  EXPECT_EQ(after.bootMode, before.bootMode);
  EXPECT_EQ(after.firmwareArea, before.firmwareArea);
  EXPECT_EQ(after.bootLoaderArea, before.bootLoaderArea);
}

// The reports an update hands to a callback with its own context, in order:
// "phase" or "writing:block/blocks=percent".
std::vector<std::string> progressOf(kestrin& device, const std::function<Result()>& update,
                                    Result* result) {
  std::vector<std::string> seen;
  // The callback holds a reference to the local `seen`, so it must be unregistered before this
  // function returns; a later report would otherwise write to a dead vector.
  device.registerCallbackFirmwareFlash([&seen](const kestrin::UpdateProgress& report) {
    using Phase = kestrin::UpdateProgress::Phase;
    switch (report.phase) {
      case Phase::kSwitching: seen.emplace_back("switching"); break;
      case Phase::kRestarting: seen.emplace_back("restarting"); break;
      case Phase::kReconnecting: seen.emplace_back("reconnecting"); break;
      case Phase::kWriting:
        seen.push_back("writing:" + std::to_string(report.block) + "/" +
                       std::to_string(report.blocks) + "=" + std::to_string(report.percent));
        break;
    }
  });
  *result = update();
  device.registerCallbackFirmwareFlash(nullptr);
  return seen;
}

TEST_F(UpdateTest, ProgressTellsEachBlockAndEachRestartAndReconnection) {
  struct Case {
    const char* name;
    sim::Program program;
    bool firmware;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"firmware from the firmware",
       sim::Program::Firmware,
       true,
       {"switching", "reconnecting", "writing:1/3=33", "writing:2/3=66", "writing:3/3=100",
        "restarting", "reconnecting"}},
      {"firmware from the bootloader",
       sim::Program::BootLoader,
       true,
       {"writing:1/3=33", "writing:2/3=66", "writing:3/3=100", "restarting", "reconnecting"}},
      {"bootloader from the firmware",
       sim::Program::Firmware,
       false,
       {"writing:1/2=50", "writing:2/2=100", "restarting", "reconnecting"}},
  };
  // The restarts' waits in virtual time: seconds of them, microseconds of ours.
  fixture::VirtualTime time;
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lets go of the previous case's device before connect() sets up the next box.
    connection.device.reset();
    sim::BoxOptions options;
    // Gives each case's box a serial of its own: KSTRPROGRS01, then 02 and 03.
    options.serial = "KSTRPROGRS0" + std::to_string(++serial);
    options.program = c.program;
    options.bootMode = c.program == sim::Program::BootLoader;
    connect(options);
    // Ten bytes past a block boundary force one more, nearly empty block: 4106 bytes make three
    // blocks (33, 66, 100 percent), 2058 bytes make two (50, 100).
    const std::size_t size = c.firmware ? 2 * kBlock + 10 : kBlock + 10;
    const std::string envelope = seal(withSurplus(sim::image(c.firmware ? 20 : 5, size), 0));
    // Starts as a failure, so ok can come from the update alone.
    Result result = Result::failed;
    const std::vector<std::string> seen = progressOf(
        device(),
        [&] {
          return c.firmware
                     ? device().updateFirmware(envelope, static_cast<unsigned int>(size))
                     : device().updateBootLoader(envelope, static_cast<unsigned int>(size), false);
        },
        &result);
    EXPECT_EQ(result, Result::ok);
    EXPECT_EQ(seen, c.reports);
  }
}

// Hands the box to the plain function below, which has no context argument to receive it through.
std::shared_ptr<sim::Box> unplugOnProgress;
// Acts once: the first report unplugs the box and drops the pointer, so later reports find it
// empty and do nothing.
void unplugAfterFirstBlock(unsigned int) {
  if (unplugOnProgress) unplugOnProgress->unplug();
  unplugOnProgress.reset();
}

TEST_F(UpdateTest, UnpluggedDuringTheTransfer) {
  plug(sim::Program::BootLoader, true);
  const std::string plain = withSurplus(sim::image(24, 3 * kBlock), 0);
  const std::string envelope = seal(plain);
  unplugOnProgress = connection.box;
  device().registerCallbackFirmwareFlash(unplugAfterFirstBlock);

  EXPECT_EQ(device().updateFirmware(envelope, 3 * kBlock), Result::failed);
  device().registerCallbackFirmwareFlash(nullptr);
  std::vector<std::string> steps = transcript(box());
  // Only the first of three blocks got through: its 41 pieces and the 19, then nothing, not even
  // the 22 that would restart the box.
  EXPECT_EQ(steps, (std::vector<std::string>{"30:1", "26x41", "19:0"}));

  // Back on the bus, the same device object takes up the work again.
  box().replug();
  ASSERT_EQ(device().reconnect(), 0);
  ASSERT_TRUE(device().isConnected());
  // The broken update left boot mode set, so the box comes back in its bootloader and can be
  // written again.
  EXPECT_TRUE(device().isInBootLoader());
  EXPECT_TRUE(box().state().bootMode);
  EXPECT_EQ(device().updateFirmware(envelope, 3 * kBlock), Result::ok);
  const sim::BoxState state = box().state();
  EXPECT_EQ(state.program, sim::Program::Firmware);
  EXPECT_EQ(state.firmwareVersion, 24);
  // The second run sends the whole envelope anew, so all 6144 bytes must be there, including the
  // block written before the unplugging.
  EXPECT_TRUE(startsWith(state.firmwareArea, plain));
}

}  // namespace
