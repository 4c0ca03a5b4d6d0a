// Block transfer into the flash areas, checked on the reports the box got.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

using testing_support::requestsOf;

constexpr int kBlock = 2048;
constexpr int kPiecesPerBlock = 41;

std::vector<unsigned int> progressSeen;
std::function<void(unsigned int)> onProgress;

void recordProgress(unsigned int percent) {
  progressSeen.push_back(percent);
  if (onProgress) onProgress(percent);
}

std::vector<uint8_t> pattern(std::size_t length, unsigned seed) {
  std::vector<uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251 + 1);  // never 0
  }
  return bytes;
}

// The box's traffic without the busy polls.
std::vector<int> transferCommands(const sim::Box& box) {
  std::vector<int> codes;
  for (int code : testing_support::commandsOf(box)) {
    if (code != kestrin_protocol::kStatus) codes.push_back(code);
  }
  return codes;
}

class FlashTest : public fixture::ConnectedBoxTest {
 protected:
  void SetUp() override {
    ConnectedBoxTest::SetUp();
    progressSeen.clear();
    onProgress = nullptr;
  }
  void TearDown() override {
    ConnectedBoxTest::TearDown();
    onProgress = nullptr;
  }

  // The firmware area is written from the bootloader, the bootloader area
  // from the firmware.
  void plug(sim::Program program, const std::string& serial = "KSTRFLASH001",
            unsigned flashMs = sim::BoxOptions().flashMs) {
    connection.device.reset();
    sim::BoxOptions options;
    options.serial = serial;
    options.flashMs = flashMs;
    options.program = program;
    options.bootMode = program == sim::Program::BootLoader;
    connect(options);
    device().registerCallbackFirmwareFlash(recordProgress);
  }
};

TEST_F(FlashTest, BlocksPiecesFillerAndProgress) {
  plug(sim::Program::BootLoader);
  struct Case {
    unsigned int length;
    int blocks;
    std::vector<unsigned int> progress;
  };
  const std::vector<Case> cases = {
      {2048, 2, {50, 100}},  // an exact multiple gets one block of zeros more
      {2049, 2, {50, 100}},
      {3 * 2048 - 1, 3, {33, 66, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    box().clearRequests();
    progressSeen.clear();
    const std::vector<uint8_t> image = pattern(c.length, c.length);
    ASSERT_EQ(device().flashData(image.data(), c.length, 0), kestrin::Result::ok);
    EXPECT_EQ(progressSeen, c.progress);

    std::vector<int> expected;
    for (int b = 0; b < c.blocks; ++b) {
      expected.insert(expected.end(), kPiecesPerBlock, kestrin_protocol::kWritePiece);
      expected.push_back(kestrin_protocol::kFlashFirmwareArea);
    }
    ASSERT_EQ(transferCommands(box()), expected);

    std::vector<uint8_t> padded = image;
    padded.resize(static_cast<std::size_t>(c.blocks) * kBlock, 0);
    const auto pieces = requestsOf(box(), kestrin_protocol::kWritePiece);
    const auto commits = requestsOf(box(), kestrin_protocol::kFlashFirmwareArea);
    for (int b = 0; b < c.blocks; ++b) {
      for (int k = 0; k < kPiecesPerBlock; ++k) {
        const auto& report = pieces[b * kPiecesPerBlock + k].report;
        uint32_t index =
            report[4] | report[5] << 8 | report[6] << 16 | static_cast<uint32_t>(report[7]) << 24;
        ASSERT_EQ(index, static_cast<uint32_t>(k));
        for (int i = 8; i < 14; ++i) ASSERT_EQ(report[i], 0) << i;
        ASSERT_EQ(report[3], 0);
        const int take = k < 40 ? 50 : 48;
        ASSERT_EQ(0, std::memcmp(report.data() + 14, padded.data() + b * kBlock + k * 50, take))
            << "block " << b << " piece " << k;
      }
      const auto& last = pieces[b * kPiecesPerBlock + 40].report;
      EXPECT_EQ(last[62], 0x42);
      EXPECT_EQ(last[63], 0x42);

      std::array<uint8_t, 64> commit{};
      commit[0] = 1;
      commit[1] = kestrin_protocol::kFlashFirmwareArea;
      commit[2] = commits[b].report[2];
      commit[14] = static_cast<uint8_t>(b);
      EXPECT_EQ(commits[b].report, commit);
    }
    const sim::BoxState state = box().state();
    EXPECT_TRUE(std::equal(padded.begin(), padded.end(), state.firmwareArea.begin()));
  }
}

TEST_F(FlashTest, ProgressOfFiftyBlocks) {
  plug(sim::Program::BootLoader);
  const std::vector<uint8_t> image = pattern(49 * kBlock, 3);
  ASSERT_EQ(device().flashData(image.data(), image.size(), 0), kestrin::Result::ok);
  ASSERT_EQ(progressSeen.size(), 50u);
  EXPECT_EQ(progressSeen[0], 2u);
  EXPECT_EQ(progressSeen[28], 57u);  // 29/50 in doubles falls just below 58
  EXPECT_EQ(progressSeen[49], 100u);
}

TEST_F(FlashTest, TargetSelectsTheCommitCommandAndTheArea) {
  struct Case {
    int target;
    sim::Program program;
    int command;
  };
  const std::vector<Case> cases = {
      {0, sim::Program::BootLoader, kestrin_protocol::kFlashFirmwareArea},
      {1, sim::Program::Firmware, kestrin_protocol::kFlashBootLoaderArea},
      {5, sim::Program::Firmware, kestrin_protocol::kFlashBootLoaderArea},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    plug(c.program, "KSTRTARGET0" + std::to_string(c.target));
    const std::vector<uint8_t> image = pattern(100, 9);
    ASSERT_EQ(device().flashData(image.data(), 100, c.target), kestrin::Result::ok);
    const std::vector<int> codes = transferCommands(box());
    ASSERT_EQ(codes.size(), 42u);
    EXPECT_EQ(codes.back(), c.command);

    const sim::BoxState state = box().state();
    const std::vector<uint8_t>& area = c.target == 0 ? state.firmwareArea : state.bootLoaderArea;
    EXPECT_TRUE(std::equal(image.begin(), image.end(), area.begin()));
  }
}

TEST_F(FlashTest, WrongPieceOrBlockArgumentsSendNothing) {
  plug(sim::Program::BootLoader);
  const std::vector<uint8_t> data = pattern(kBlock, 1);

  ASSERT_EQ(device().write50ByteOfFirmwareToKestrinMemory(41, data.data(), 50),
            kestrin::Result::ok);
  const auto sent = requestsOf(box(), kestrin_protocol::kWritePiece);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].report[4], 41);

  box().clearRequests();
  EXPECT_EQ(device().write50ByteOfFirmwareToKestrinMemory(42, data.data(), 50),
            kestrin::Result::badLength);
  EXPECT_EQ(device().write50ByteOfFirmwareToKestrinMemory(0, data.data(), 49),
            kestrin::Result::badLength);
  EXPECT_EQ(device().write50ByteOfFirmwareToKestrinMemory(0, data.data(), 51),
            kestrin::Result::badLength);
  EXPECT_EQ(device().write2048ByteFirmwareToKestrinMemory(data.data(), 2047),
            kestrin::Result::badLength);
  EXPECT_TRUE(box().requests().empty());
}

TEST_F(FlashTest, FailedCommitStopsTheTransfer) {
  plug(sim::Program::BootLoader);
  const std::vector<uint8_t> before = box().state().firmwareArea;
  // Six blocks; the commit of block 3 is refused.
  const std::vector<uint8_t> image = pattern(5 * kBlock, 5);
  onProgress = [this](unsigned int) {
    if (progressSeen.size() == 3) {
      sim::Faults faults;
      faults.statusCommand = kestrin_protocol::kFlashFirmwareArea;
      faults.status = 3;
      faults.statusCount = 1;
      box().fault(faults);
    }
  };
  EXPECT_EQ(device().flashData(image.data(), image.size(), 0), kestrin::Result::refused);

  EXPECT_EQ(progressSeen, (std::vector<unsigned int>{16, 33, 50}));
  const auto commits = requestsOf(box(), kestrin_protocol::kFlashFirmwareArea);
  ASSERT_EQ(commits.size(), 4u);
  EXPECT_EQ(commits[3].report[14], 3);
  const std::vector<int> codes = transferCommands(box());
  EXPECT_EQ(codes.back(), kestrin_protocol::kFlashFirmwareArea);
  EXPECT_EQ(requestsOf(box(), kestrin_protocol::kWritePiece).size(), 4u * kPiecesPerBlock);

  const sim::BoxState state = box().state();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 3 * kBlock, state.firmwareArea.begin()));
  // What the box did with the refused block is its own business; the blocks
  // after it were never sent.
  EXPECT_TRUE(std::equal(before.begin() + 4 * kBlock, before.begin() + 6 * kBlock,
                         state.firmwareArea.begin() + 4 * kBlock));
}

TEST_F(FlashTest, ImagesBeyondTheLastBlockNumberAreRefused) {
  // Busy polls follow each other without a pause; with no flash time the
  // log of 256 blocks stays short enough to hold every commit.
  plug(sim::Program::BootLoader, "KSTRFLASH001", 0);
  // 524,288 bytes would need 257 blocks; one byte less fills block 255.
  const std::vector<uint8_t> image = pattern(256 * kBlock, 11);
  EXPECT_EQ(device().flashData(image.data(), 256 * kBlock, 0), kestrin::Result::badLength);
  EXPECT_TRUE(box().requests().empty());
  EXPECT_TRUE(progressSeen.empty());

  ASSERT_EQ(device().flashData(image.data(), 256 * kBlock - 1, 0), kestrin::Result::ok);
  const auto commits = requestsOf(box(), kestrin_protocol::kFlashFirmwareArea);
  ASSERT_EQ(commits.size(), 256u);
  EXPECT_EQ(commits.back().report[14], 255);
  std::vector<uint8_t> expected(image.begin(), image.end() - 1);
  expected.push_back(0);
  EXPECT_EQ(box().state().firmwareArea, expected);
}

TEST_F(FlashTest, BusyWaitAfterACommitIsBounded) {
  plug(sim::Program::BootLoader);
  onProgress = [this](unsigned int) {
    sim::Faults faults;
    faults.forcedBusy = true;
    faults.latencyMs = 1;  // paces the back-to-back polls, so the log keeps the commit
    box().fault(faults);
  };
  const std::vector<uint8_t> image = pattern(kBlock + 1, 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device().flashData(image.data(), image.size(), 0), kestrin::Result::failed);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(elapsed.count(), 5000);
  EXPECT_LT(elapsed.count(), 8000);
  EXPECT_EQ(requestsOf(box(), kestrin_protocol::kFlashFirmwareArea).size(), 1u);
  EXPECT_EQ(transferCommands(box()).back(), kestrin_protocol::kFlashFirmwareArea);
}

}  // namespace

// A status query from another thread (a script asking getState during an
// update) may hold the transport when a piece is due: the update's thread
// waits the query out instead of failing the transfer.
TEST_F(FlashTest, TransferOutlastsAStatusQueryOfAnotherThread) {
  plug(sim::Program::BootLoader);
  device().setPriorityThread(true);
  sim::Faults slowStatus;
  slowStatus.delayCommand = kestrin_protocol::kStatus;
  slowStatus.delayMs = 300;
  box().fault(slowStatus);
  const std::vector<uint8_t> image = pattern(100, 9);
  kestrin::Result query = kestrin::Result::collided;
  std::thread querying([&] {
    bool busy = false;
    query = device().isBusy(busy);
  });
  systemSleep(50);  // the query is on the wire now
  const kestrin::Result flashed = device().flashData(image.data(), image.size(), 0);
  querying.join();
  EXPECT_NE(query, kestrin::Result::collided);
  EXPECT_EQ(flashed, kestrin::Result::ok);
  const sim::BoxState state = box().state();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), state.firmwareArea.begin()));
}

// A box that is slow but within the transport's limits: it takes a request
// only after 1 s (the longest a write may block) and answers 1.9 s later
// (inside the 2 s read time-out). The update's thread waits out such an
// exchange of another thread; once the update is marked, that thread's next
// exchanges are refused instead of holding the transport again and again.
TEST_F(FlashTest, TransferOutlastsSlowExchangesOfAnotherThread) {
  for (const bool updating : {false, true}) {
    SCOPED_TRACE(updating ? "update marked, back to back" : "one exchange");
    plug(sim::Program::BootLoader, updating ? "KSTRFLASH003" : "KSTRFLASH002");
    device().setPriorityThread(true);
    sim::Faults slow;
    slow.writeDelayCommand = kestrin_protocol::kGetBootMode;
    slow.writeDelayMs = 1000;
    slow.delayCommand = kestrin_protocol::kGetBootMode;
    slow.delayMs = 1900;
    box().fault(slow);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread other([&] {
      do {
        if (device().getBootMode() >= 0) ++answered;
      } while (updating && !done);
    });
    systemSleep(50);  // its first request is on the wire now
    device().setUpdating(updating);
    const std::vector<uint8_t> image = pattern(100, 9);
    const kestrin::Result flashed = device().flashData(image.data(), image.size(), 0);
    done = true;
    other.join();
    device().setUpdating(false);
    EXPECT_EQ(flashed, kestrin::Result::ok);
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(requestsOf(box(), kestrin_protocol::kGetBootMode).size(), 1u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), box().state().firmwareArea.begin()));
  }
}

// A busy poll after a commit that met another thread's exchange learned
// nothing about the block being written: it counts as busy, so the next
// block waits for a real answer instead of running into that exchange.
TEST_F(FlashTest, BusyPollThatMeetsAnotherExchangeCountsAsBusy) {
  plug(sim::Program::BootLoader);
  std::thread querying;
  kestrin::Result query = kestrin::Result::collided;
  onProgress = [&](unsigned int) {
    if (querying.joinable()) return;
    sim::Faults slowStatus;
    slowStatus.delayCommand = kestrin_protocol::kStatus;
    slowStatus.delayMs = 300;
    box().fault(slowStatus);
    querying = std::thread([&] {
      bool busy = false;
      query = device().isBusy(busy);
    });
    systemSleep(50);  // the query is on the wire when the busy poll comes
  };
  const std::vector<uint8_t> image = pattern(kBlock + 1, 4);
  const kestrin::Result flashed = device().flashData(image.data(), image.size(), 0);
  querying.join();
  EXPECT_NE(query, kestrin::Result::collided);
  EXPECT_EQ(flashed, kestrin::Result::ok);
  EXPECT_EQ(requestsOf(box(), kestrin_protocol::kFlashFirmwareArea).size(), 2u);
  const sim::BoxState state = box().state();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), state.firmwareArea.begin()));
}
