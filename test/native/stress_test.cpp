// Device operations racing on one device object, as the workers and the
// script thread do: output fetches and hand-overs, status queries,
// termination with a pending result fetch, handle hand-over and release.
// Built under TSan by `make test-sanitizers`; every run also checks that
// each output byte the box printed is handed over exactly once, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {

constexpr int kLines = 400;

std::string numberedLines(int count) {
  std::string text;
  char line[32];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(line, sizeof line, "line %04d\n", i);
    text += line;
  }
  return text;
}

const std::string kPrintLines =
    "for i = 1, " + std::to_string(kLines) + " do print(string.format('line %04d', i)) end";

class StressTest : public fixture::ConnectedBoxTest {
 protected:
  void SetUp() override {
    ConnectedBoxTest::SetUp();
    sim::BoxOptions options;
    options.serial = "KSTRSTRESS01";
    options.outputCapacity = 256;  // the script waits on us: more fetches race
    connect(options);
  }

  std::string seal(const std::string& plain) {
    std::string envelope;
    EXPECT_TRUE(device().aesEncryptToString(plain, envelope));
    return envelope;
  }

  std::string open(const std::string& envelope) {
    std::vector<unsigned char> plain(kestrin::estimatedSize(envelope.size()));
    unsigned int length = static_cast<unsigned int>(plain.size());
    EXPECT_TRUE(device().aesDecrypt(envelope, plain.data(), &length));
    return std::string(plain.begin(), plain.begin() + length);
  }

  bool scriptDone() {
    const sim::BoxState state = box().state();
    return !state.scriptRunning && !state.outputPending;
  }

  // Runs `work` on `threads` threads until `done` holds for the main loop,
  // meanwhile hammering the status operations on the calling thread.
  void race(int threads, const std::function<void()>& work, const std::function<bool()>& done) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&] {
        while (!stop) work();
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      bool busy = false;
      device().isBusy(busy);
      device().isConnected();
      device().isInBootLoader();
      device().getBootLoaderVersion();
      device().getFirmwareVersion();
      device().getInfos();
      device().statusCache();
    }
    stop = true;
    for (std::thread& thread : pool) thread.join();
    ASSERT_TRUE(done()) << "the race did not finish within a minute";
  }
};

TEST_F(StressTest, LiveOutputArrivesOnceAndInOrderUnderRacingPollers) {
  ASSERT_EQ(device().processProcedure(seal(kPrintLines), true), kestrin::Result::ok);
  std::mutex order;
  std::string collected;
  auto poll = [&] {
    bool busy = false;
    device().isBusy(busy);
    device().fetchStdOut(false);
    std::lock_guard<std::mutex> lock(order);
    collected += device().returnLiveBuffer();
  };
  race(3, poll, [&] { return scriptDone(); });
  for (bool more = true; more;) {
    if (device().fetchStdOut(false, &more) != kestrin::Result::ok) break;
  }
  collected += device().returnLiveBuffer();
  EXPECT_EQ(collected, numberedLines(kLines));
}

TEST_F(StressTest, ResultOutputArrivesOnceAndInOrderUnderRacingFetches) {
  ASSERT_EQ(device().processProcedure(seal(kPrintLines), false), kestrin::Result::ok);
  std::mutex order;
  std::vector<std::string> envelopes;
  auto fetch = [&] {
    device().fetchStdOut(false);
    // Hand-overs race with the fetches of the other threads.
    std::lock_guard<std::mutex> lock(order);
    envelopes.push_back(device().returnBuffer());
  };
  race(3, fetch, [&] { return scriptDone(); });
  for (bool more = true; more;) {
    if (device().fetchStdOut(false, &more) != kestrin::Result::ok) break;
  }
  envelopes.push_back(device().returnBuffer());
  std::string collected;
  for (const std::string& envelope : envelopes) {
    ASSERT_FALSE(envelope.empty());
    collected += open(envelope);
  }
  EXPECT_EQ(collected, numberedLines(kLines));
}

TEST_F(StressTest, TerminationCancelsThePendingFetchWhilePollsRace) {
  ASSERT_EQ(device().processProcedure(seal("while true do print('tick') sleep(1) end"), false),
            kestrin::Result::ok);
  device().setLocked(true);
  const kestrin::FetchTicket fetch = device().registerPendingFetch();

  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 2; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        bool busy = false;
        device().isBusy(busy);
        device().fetchStdOut(false);
        device().returnBuffer();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Pollers keep colliding with it; the termination retries and polls.
  bool stopped = false;
  for (int attempt = 0; attempt < 5 && !stopped; ++attempt) {
    stopped = device().terminateLua();
  }
  stop = true;
  for (std::thread& thread : pollers) thread.join();

  EXPECT_TRUE(stopped);
  EXPECT_FALSE(box().state().scriptRunning);
  EXPECT_FALSE(device().isLocked());
  EXPECT_FALSE(device().isTerminating());
  EXPECT_TRUE(device().withdrawPendingFetch(fetch));
}

// Status queries that meet a hand-over find no handle for a moment; once the
// new handle is in, the device must count as connected again.
TEST_F(StressTest, HandleHandOverWhileExchangesRace) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 2; ++i) {
    users.emplace_back([&] {
      while (!stop) {
        bool busy = false;
        device().isBusy(busy);
        device().getSerialNumber();
        device().fetchStdOut(false);
      }
    });
  }
  int failed = 0;
  for (int i = 0; i < 100; ++i) failed += device().reconnect() != 0;
  stop = true;
  for (std::thread& thread : users) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(device().connectedFlag());
  EXPECT_TRUE(device().isConnected());
  EXPECT_EQ(device().getSerialNumber(), "KSTRSTRESS01");
}

TEST_F(StressTest, ReleaseWhileExchangesRaceLeavesTheBoxFree) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&] {
      while (!stop) {
        bool busy = false;
        device().isBusy(busy);
        device().isConnected();
        device().getSerialNumber();
        device().fetchStdOut(false);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  device().release();
  const double releasedAt = sim::nowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  for (std::thread& thread : users) thread.join();

  int requestsAfterRelease = 0;
  for (const sim::Request& request : box().requests()) {
    if (request.at > releasedAt) ++requestsAfterRelease;
  }
  EXPECT_EQ(requestsAfterRelease, 0);
  EXPECT_FALSE(device().isConnected());
  EXPECT_EQ(device().reconnect(), 2);
  kestrin next("KSTRSTRESS01");
  EXPECT_EQ(next.connectBox(), 0);
}

}  // namespace
