// The virtual box restarting and writing its flash areas.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_test.h"

using simtest::putLe32;
using simtest::Report;
using simtest::request;
using SimRestartFlash = simtest::SimTest;

// Boot mode is set over the wire with command 30, then a single restart command follows. 31 lands
// in the program that boot mode selects, while 22 lands in the firmware even with boot mode set,
// as the third case shows. The setting itself must survive the restart.
TEST_F(SimRestartFlash, RestartAnswersThenGoesAwayAndComesBackInTheChosenProgram) {
  struct Case {
    const char* what;
    sim::Program from;
    bool bootMode;
    uint8_t command;
    sim::Program to;
  } cases[] = {
      {"31 with boot mode set", sim::Program::Firmware, true, 31, sim::Program::BootLoader},
      {"31 with boot mode clear", sim::Program::BootLoader, false, 31, sim::Program::Firmware},
      {"22 from the bootloader", sim::Program::BootLoader, true, 22, sim::Program::Firmware},
  };
  for (const Case& c : cases) {
    sim::reset();
    sim::BoxOptions o;
    o.program = c.from;
    o.rebootMs = 300;
    auto box = sim::plug(o);
    hid_device* d = openBox(*box);
    ASSERT_NE(d, nullptr);
    Report mode = request(30);
    mode[14] = c.bootMode ? 1 : 0;
    ASSERT_EQ(exchange(d, mode), sim::kOk) << c.what;
    EXPECT_EQ(box->state().program, c.from) << c.what;  // setting the mode alone restarts nothing
    ASSERT_EQ(exchange(d, request(c.command)), sim::kOk) << c.what;

    Report in{};
    // The old handle is dead in both directions once the answer has been read. With a timeout of 0
    // the read still tells a dead handle (-1) from one with nothing queued (0).
    EXPECT_EQ(hid_write(d, request(27).data(), 64), -1) << c.what;
    EXPECT_EQ(hid_read_timeout(d, in.data(), 64, 0), -1) << c.what;
    EXPECT_EQ(hid_open_path(box->path().c_str()), nullptr) << c.what;
    double away = simtest::waitListed(*box, true);
    // The wait starts a few calls after the restart, so it may measure a little less than the 300
    // ms of rebootMs; 250 allows for that and 1000 for a slow machine. A box that stayed away
    // would give -1 and fail here too.
    EXPECT_GE(away, 250) << c.what;
    EXPECT_LT(away, 1000) << c.what;
    hid_device* again = openBox(*box);
    ASSERT_NE(again, nullptr) << c.what;
    EXPECT_EQ(status(again)[5], c.to == sim::Program::Firmware ? 1 : 2) << c.what;
    EXPECT_EQ(box->state().bootMode, c.bootMode) << c.what;
  }
}

TEST_F(SimRestartFlash, RestartEndsTheScriptAndDropsItsOutput) {
  sim::BoxOptions o;
  o.rebootMs = 50;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(upload(d, "print('left over') while true do end"), sim::kOk);
  ASSERT_EQ(exchange(d, request(31)), sim::kOk);
  // Looked at without a wait: once the answer to 31 has been read, the endless script must already
  // be over.
  EXPECT_FALSE(box->state().scriptRunning);
  ASSERT_GE(simtest::waitListed(*box, true), 0);
  hid_device* again = openBox(*box);
  ASSERT_NE(again, nullptr);
  Report in = status(again);
  EXPECT_EQ(in[14], 0);
  EXPECT_EQ(in[15], 0);
}

TEST_F(SimRestartFlash, RebootThatNeverReturnsWaitsForReplug) {
  sim::BoxOptions o;
  o.rebootMs = 20;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  sim::Faults f;
  f.rebootNeverReturns = true;
  box->fault(f);
  ASSERT_EQ(exchange(d, request(31)), sim::kOk);
  // The wait is fifteen times rebootMs, so -1 means that the box stays away, not that it is a
  // little late.
  EXPECT_EQ(simtest::waitListed(*box, true, 300), -1);
  box->replug();
  // The fault is still set: a power cycle brings the box back regardless, and at once, since the
  // wait allows only half a millisecond.
  EXPECT_GE(simtest::waitListed(*box, true, 0.5), 0);
}

TEST_F(SimRestartFlash, ImageVersionRule) {
  std::vector<uint8_t> img = sim::image(42, 5000);
  ASSERT_EQ(img.size(), 5000u);
  EXPECT_EQ(sim::image(42, 5000), img);  // deterministic
  EXPECT_EQ(sim::imageVersion(img.data(), img.size()), 42);
  // The area around the image stays 0xFF, so the version has to be found although the size passed
  // is 524288 and the image ends after 5000 bytes.
  std::vector<uint8_t> area(sim::kAreaSize, 0xFF);
  std::copy(img.begin(), img.end(), area.begin());
  EXPECT_EQ(sim::imageVersion(area.data(), area.size()), 42);  // trailing bytes ignored

  std::vector<uint8_t> corrupt = img;
  // Byte 4000 lies far behind the 16-byte header, so this flipped bit is noticed only if the check
  // covers the image's contents as well.
  corrupt[4000] ^= 1;
  std::vector<uint8_t> truncated(img.begin(), img.begin() + 4999);
  std::vector<uint8_t> erased(sim::kAreaSize, 0xFF);
  EXPECT_EQ(sim::imageVersion(corrupt.data(), corrupt.size()), -1);
  EXPECT_EQ(sim::imageVersion(truncated.data(), truncated.size()), -1);
  EXPECT_EQ(sim::imageVersion(erased.data(), erased.size()), -1);
}

// A program cannot rewrite its own area: the bootloader commits to the firmware area with 19, the
// firmware to the bootloader area with 36, and each refuses the other's command.
TEST_F(SimRestartFlash, CommitsWriteTheOtherProgramsAreaAndKeepTheBoxBusy) {
  struct Case {
    sim::Program running;
    uint8_t commit, refused;
  } cases[] = {{sim::Program::BootLoader, 19, 36}, {sim::Program::Firmware, 36, 19}};
  for (const Case& c : cases) {
    sim::reset();
    sim::BoxOptions o;
    o.program = c.running;
    o.flashMs = 100;
    auto box = sim::plug(o);
    hid_device* d = openBox(*box);
    ASSERT_NE(d, nullptr);
    std::vector<uint8_t> block(2048);
    // Bytes step by 7 modulo 256 (byte 37 is 259, stored as 3), so any 256 in a row are all
    // different and a block written a few bytes off would not compare equal.
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
    sim::BoxState before = box->state();
    ASSERT_EQ(sendBlock(d, block.data(), 3, c.commit), sim::kOk);
    // Busy while the block is written: status says so, pieces and commits wait.
    EXPECT_EQ(status(d)[14], 1);
    EXPECT_EQ(exchange(d, request(26)), sim::kBusy);
    EXPECT_EQ(exchange(d, request(c.commit)), sim::kBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(status(d)[14], 0);
    // Asked only after the box is idle again, because a commit sent during the write is answered
    // with kBusy.
    EXPECT_EQ(exchange(d, request(c.refused)), sim::kWrongProgram);

    sim::BoxState s = box->state();
    std::vector<uint8_t> expected = c.commit == 19 ? before.firmwareArea : before.bootLoaderArea;
    // Block 3 covers bytes 6144 to 8191. Comparing the whole area also shows that nothing outside
    // that block changed.
    std::copy(block.begin(), block.end(), expected.begin() + 3 * 2048);
    EXPECT_EQ(c.commit == 19 ? s.firmwareArea : s.bootLoaderArea, expected);
    EXPECT_EQ(c.commit == 19 ? s.bootLoaderArea : s.firmwareArea,
              c.commit == 19 ? before.bootLoaderArea : before.firmwareArea);
  }
}

TEST_F(SimRestartFlash, NewFirmwareReportsItsVersionAndBrokenFirmwareKeepsTheBootloader) {
  sim::BoxOptions o;
  o.program = sim::Program::BootLoader;
  // Boot mode stays set throughout, so the later 31 leads back to the bootloader; 22 starts the
  // firmware in spite of it.
  o.bootMode = true;
  o.rebootMs = 20;
  o.flashMs = 1;
  auto box = sim::plug(o);
  hid_device* d = openBox(*box);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(sendImage(d, sim::image(77, 5000), 19), sim::kOk);
  // Byte 8 gives the version found in the firmware area, here while the bootloader is still
  // running. Command 24 further down gives the version of the running program instead.
  EXPECT_EQ(status(d)[8], 77);
  ASSERT_EQ(exchange(d, request(22)), sim::kOk);
  ASSERT_GE(simtest::waitListed(*box, true), 0);
  d = openBox(*box);
  ASSERT_NE(d, nullptr);
  Report in = status(d);
  EXPECT_EQ(in[5], 1);
  ASSERT_EQ(exchange(d, request(24), &in), sim::kOk);
  EXPECT_EQ(in[14], 77);

  // Back in the bootloader, one corrupted block: no firmware will start.
  ASSERT_EQ(exchange(d, request(31)), sim::kOk);
  ASSERT_GE(simtest::waitListed(*box, true), 0);
  d = openBox(*box);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> broken = sim::image(78, 5000);
  // Byte 3000 falls in the second 2048-byte block of the image. Every commit still succeeds: the
  // damage shows only in the version, which is 0 in the status answer and -1 in BoxState.
  broken[3000] ^= 0xFF;
  ASSERT_EQ(sendImage(d, broken, 19), sim::kOk);
  EXPECT_EQ(status(d)[8], 0);
  // The command is accepted although no firmware can start; the box goes away as usual and comes
  // back in the bootloader.
  ASSERT_EQ(exchange(d, request(22)), sim::kOk);
  ASSERT_GE(simtest::waitListed(*box, true), 0);
  d = openBox(*box);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(status(d)[5], 2);
  EXPECT_EQ(box->state().firmwareVersion, -1);
}
