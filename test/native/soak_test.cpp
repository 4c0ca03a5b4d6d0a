// A soak of several boxes driven from several threads at once: random device
// operations on each box's device object from three threads, a chaos thread
// unplugging and replugging boxes at random, for KESTRIN_NATIVE_SOAK_SECONDS
// (1 s in the ordinary suite; `make soak-tsan` runs it for long under TSan).
// Every outcome must be a documented one, and at the end every box, replugged,
// runs a procedure through its device object to the right output, with
// nothing left claimed.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace {
using namespace kestrin_protocol;

constexpr int kBoxes = 4;
constexpr int kThreadsPerBox = 3;

double soakSeconds() {
  const char* text = std::getenv("KESTRIN_NATIVE_SOAK_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 1.0;
  return seconds > 0 ? seconds : 1.0;
}

struct Unit {
  std::shared_ptr<sim::Box> box;
  std::unique_ptr<kestrin> device;
  fixture::Key key{};
};

class Soak : public fixture::BoxTest {};

uint64_t nextRandom(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// One random operation; every result checked against what it documents.
void randomOperation(Unit& u, uint64_t& rng, std::atomic<int>& violations) {
  kestrin& d = *u.device;
  auto expect = [&](bool ok) {
    if (!ok) ++violations;
  };
  bool busy = false;
  switch (nextRandom(rng) % 9) {
    case 0: d.isBusy(busy); break;
    case 1: {
      const int m = d.getBootMode();
      expect(m >= -1 && m <= 255);
      break;
    }
    case 2: {
      const int v = d.getFirmwareVersion();
      expect(v >= -3 && v <= 255);
      break;
    }
    case 3: d.isConnected(); break;
    case 4: {
      // Its answer is one of the results by type; what counts is that the
      // buffers stay whole under the other threads.
      d.fetchStdOut(nextRandom(rng) & 1);
      d.returnLiveBuffer();
      break;
    }
    case 5:
      d.processProcedure(fixture::seal(u.key, "for i = 1, 5 do print(i) end"), nextRandom(rng) & 1);
      break;
    case 6:
      if (nextRandom(rng) % 4 == 0) d.terminateLua();
      break;
    case 7: {
      const int code = d.reconnect();
      expect(code >= 0 && code <= 3);
      break;
    }
    default:
      d.getInfos();
      d.statusCache();
      break;
  }
}

TEST_F(Soak, BoxesDrivenFromSeveralThreadsWithRandomUnplugs) {
  std::vector<Unit> units(kBoxes);
  for (int i = 0; i < kBoxes; ++i) {
    sim::BoxOptions o = options("SOAK0000000" + std::to_string(i));
    o.randomKey = false;
    for (int k = 0; k < 16; ++k) o.key[k] = static_cast<uint8_t>(i * 16 + k);
    o.outputCapacity = 64;
    o.rebootMs = 20;
    units[i].key = o.key;
    units[i].box = sim::plug(o);
    units[i].device = std::make_unique<kestrin>(o.serial.c_str());
    ASSERT_EQ(units[i].device->connectBox(), 0);
    ASSERT_TRUE(units[i].device->initCryptKey());
  }

  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<long> operations{0};
  long unplugs = 0;  // the chaos thread's own
  std::vector<std::thread> threads;
  for (int i = 0; i < kBoxes; ++i) {
    for (int t = 0; t < kThreadsPerBox; ++t) {
      threads.emplace_back([&, i, t] {
        uint64_t rng = 1000 * i + t + 1;
        while (!stop) {
          randomOperation(units[i], rng, violations);
          ++operations;
        }
      });
    }
  }
  threads.emplace_back([&] {
    uint64_t rng = 77;
    while (!stop) {
      Unit& u = units[nextRandom(rng) % kBoxes];
      if (nextRandom(rng) % 3 == 0) {
        u.box->unplug();
        ++unplugs;
        std::this_thread::sleep_for(std::chrono::milliseconds(nextRandom(rng) % 30));
        u.box->replug();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + nextRandom(rng) % 80));
    }
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(soakSeconds()));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations.load(), 0);
  std::printf(
      "[ figures  ] %ld operations on %d boxes from %d threads, %ld unplugs, "
      "%d undocumented results\n",
      operations.load(), kBoxes, kBoxes * kThreadsPerBox, unplugs, violations.load());

  for (Unit& u : units) {
    if (!u.box->state().present) u.box->replug();
    bool busy = false;
    EXPECT_NE(u.device->isBusy(busy), kestrin::Result::collided)
        << u.box->serial() << ": the transport guard stayed taken";
    u.device.reset(new kestrin(u.box->serial().c_str()));
    ASSERT_EQ(u.device->connectBox(), 0) << u.box->serial();
    ASSERT_TRUE(u.device->initCryptKey()) << u.box->serial();
    ASSERT_EQ(u.device->processProcedure(fixture::seal(u.key, "print('end')"), false),
              kestrin::Result::ok);
    for (int poll = 0; poll < 100 && fixture::answeredBusy(*u.device); ++poll)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(u.device->fetchStdOut(false), kestrin::Result::ok);
    EXPECT_EQ(fixture::open(u.key, u.device->returnBuffer()), "end\n") << u.box->serial();
  }
}

}  // namespace
