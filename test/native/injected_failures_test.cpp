// Failures inside the process: each hidapi call the device code makes
// (enumerate, open, write, read, serial string) fails in turn at every call
// of an operation, then at random from a seed, and the box's Lua allocator
// refuses at every allocation of a script. Each outcome must be one the
// device class documents, nothing may stay claimed (the transport guard, the
// fetch lock), and once the failure clears the same device object and box
// work again. Under virtual time, so the reconnection waits cost nothing.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace {
using namespace kestrin_protocol;
using Result = kestrin::Result;

const std::vector<sim::Call> kHidCalls = {sim::Call::Enumerate, sim::Call::Open, sim::Call::Write,
                                          sim::Call::Read, sim::Call::SerialString};

const char* nameOf(sim::Call call) {
  switch (call) {
    case sim::Call::Enumerate: return "enumerate";
    case sim::Call::Open: return "open";
    case sim::Call::Write: return "write";
    case sim::Call::Read: return "read";
    case sim::Call::SerialString: return "serial string";
    default: return "lua alloc";
  }
}

class InjectedFailures : public fixture::BoxTest {
 protected:
  void TearDown() override {
    sim::clearInjections();
    fixture::BoxTest::TearDown();
  }

  struct Setup {
    std::shared_ptr<sim::Box> box;
    std::unique_ptr<kestrin> device;
    fixture::Key key;
  };

  static Setup freshBox(const std::string& serial) {
    Setup s;
    sim::BoxOptions o = options(serial);
    o.randomKey = false;
    for (int i = 0; i < 16; ++i) o.key[i] = static_cast<uint8_t>(0x30 + i);
    s.key = o.key;
    s.box = sim::plug(o);
    s.device = std::make_unique<kestrin>(serial.c_str());
    EXPECT_EQ(s.device->connectBox(), 0);
    EXPECT_TRUE(s.device->initCryptKey());
    return s;
  }

  // Collects the result of a procedure that prints `expected`, polling as the
  // result worker does (bounded).
  static std::string runProcedure(Setup& s, const std::string& script) {
    if (s.device->processProcedure(fixture::seal(s.key, script), false) != Result::ok)
      return "<upload failed>";
    for (int poll = 0; poll < 40; ++poll) {
      bool busy = false;
      if (s.device->isBusy(busy) != Result::collided && !busy) break;
      systemSleep(250);
    }
    if (s.device->fetchStdOut(false) != Result::ok) return "<fetch failed>";
    const std::string envelope = s.device->returnBuffer();
    return envelope.empty() ? std::string() : fixture::open(s.key, envelope);
  }

  // Nothing stayed claimed, and once the failure clears a new device object
  // (what connectBox from JavaScript makes) and the box work again.
  static void expectUsable(Setup& s, const std::string& what) {
    sim::clearInjections();
    bool busy = false;
    EXPECT_NE(s.device->isBusy(busy), Result::collided)
        << what << ": the transport guard stayed taken";
    EXPECT_NE(s.device->fetchStdOut(true), Result::collided)
        << what << ": the fetch lock stayed taken";
    // The old object lets go of the box (a held handle would keep it claimed).
    s.device.reset(new kestrin(s.box->serial().c_str()));
    if (!s.box->state().present) s.box->replug();
    const sim::BoxState state = s.box->state();
    if (state.program != sim::Program::Firmware) {
      // A failed update may leave the box in its bootloader: reachable, and
      // it answers, which is all a box there can do.
      ASSERT_EQ(s.device->connectBox(), 0) << what;
      EXPECT_EQ(s.device->getBootMode(), 1) << what;
      return;
    }
    ASSERT_EQ(s.device->connectBox(), 0) << what;
    ASSERT_TRUE(s.device->initCryptKey()) << what;
    EXPECT_EQ(runProcedure(s, "print('again')"), "again\n") << what;
    EXPECT_FALSE(s.device->isTerminating()) << what;
  }
};

// One device operation and the outcomes it documents.
struct Operation {
  const char* name;
  std::function<void(InjectedFailures&, kestrin&, sim::Box&, const fixture::Key&)> run;
};

std::vector<Operation> operations() {
  return {
      {"connectBox",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key&) {
         const int code = d.connectBox();
         EXPECT_TRUE(code == 0 || code == 1 || code == 2 || code == 3) << code;
       }},
      {"listBoxes",
       [](InjectedFailures&, kestrin&, sim::Box&, const fixture::Key&) {
         const std::string list = kestrin::listBoxes();
         EXPECT_TRUE(list.empty() || list.find("INJF") != std::string::npos) << list;
         EXPECT_LE(kestrin::availableBoxes(), 1u);
       }},
      {"getSerialNumber",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key&) {
         const std::string serial = d.getSerialNumber();
         EXPECT_LE(serial.size(), 12u);
       }},
      {"status",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key&) {
         d.isConnected();
         bool busy = false;
         EXPECT_NE(d.isBusy(busy), Result::collided);
         const int mode = d.getBootMode();
         EXPECT_TRUE(mode >= -1 && mode <= 255) << mode;
         const int firmware = d.getFirmwareVersion();
         EXPECT_TRUE(firmware >= -3 && firmware <= 255) << firmware;
       }},
      {"initCryptKey",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key&) { d.initCryptKey(); }},
      {"procedure",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key& key) {
         if (d.processProcedure(fixture::seal(key, "print('ok')"), false) != Result::ok) return;
         for (int poll = 0; poll < 20; ++poll) {
           bool busy = false;
           if (d.isBusy(busy) != Result::collided && !busy) break;
           systemSleep(250);
         }
         // Alone on the device, a fetch meets nothing to collide with.
         EXPECT_NE(d.fetchStdOut(false), Result::collided);
         const std::string envelope = d.returnBuffer();
         if (!envelope.empty()) {
           const std::string plain = fixture::open(key, envelope);
           EXPECT_TRUE(std::string("ok\n").compare(0, plain.size(), plain) == 0) << plain;
         }
       }},
      {"terminateLua",
       [](InjectedFailures&, kestrin& d, sim::Box& box, const fixture::Key&) {
         box.startScript("while true do sleep(5) end");
         d.setLocked(true);
         if (d.terminateLua()) {
           EXPECT_FALSE(d.isLocked());
         }
         EXPECT_FALSE(d.isTerminating());
         d.setLocked(false);
       }},
      {"hardReconnect",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key&) { d.hardReconnect(); }},
      {"updateFirmware",
       [](InjectedFailures&, kestrin& d, sim::Box&, const fixture::Key& key) {
         const std::vector<uint8_t> image = sim::image(14, 1500);
         const std::string plain(image.begin(), image.end());
         const Result code = d.updateFirmware(fixture::seal(key, plain), 1500);
         EXPECT_TRUE(code == Result::ok || code == Result::badEnvelope || code == Result::failed ||
                     code == Result::notConnected || code == Result::badLength)
             << kestrin_device::resultName(code);
       }},
  };
}

TEST_F(InjectedFailures, EachHidCallFailsAtEveryCallOfEveryOperation) {
  fixture::VirtualTime virtualTime;
  int failedCalls = 0;
  std::set<std::string> sites;
  for (const Operation& op : operations()) {
    for (sim::Call call : kHidCalls) {
      for (long n = 0;; ++n) {
        const std::string what =
            std::string(op.name) + ", " + nameOf(call) + " #" + std::to_string(n);
        sim::reset();
        Setup s = freshBox("INJF00000001");
        sim::inject(sim::Injection{call, n});
        op.run(*this, *s.device, *s.box, s.key);
        const bool hit = sim::injectionCounts(call).failed > 0;
        sim::clearInjections();
        if (!hit) break;
        ++failedCalls;
        sites.insert(std::string(op.name) + "/" + nameOf(call));
        expectUsable(s, what);
        if (HasFailure()) return;
        ASSERT_LT(n, 10000) << what;
      }
    }
  }
  std::printf("[ figures  ] %d hidapi calls failed one at a time across %zu operation/call pairs\n",
              failedCalls, sites.size());
  EXPECT_GE(sites.size(), 20u);
}

TEST_F(InjectedFailures, SeededRandomHidFailuresAcrossRandomOperations) {
  fixture::VirtualTime virtualTime;
  const std::vector<Operation> ops = operations();
  uint64_t failed = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    sim::reset();
    Setup s = freshBox("INJF00000002");
    for (sim::Call call : kHidCalls)
      sim::inject(sim::Injection{call, -1, 50000, seed * 31 + int(call)});
    uint64_t pick = seed;
    for (int i = 0; i < 40; ++i) {
      pick = pick * 6364136223846793005ULL + 1442695040888963407ULL;
      const Operation& op = ops[(pick >> 33) % ops.size()];
      op.run(*this, *s.device, *s.box, s.key);
    }
    for (sim::Call call : kHidCalls) failed += sim::injectionCounts(call).failed;
    expectUsable(s, "seed " + std::to_string(seed));
    if (HasFailure()) return;
  }
  std::printf("[ figures  ] %llu hidapi calls failed at random over 8 seeds\n",
              static_cast<unsigned long long>(failed));
  EXPECT_GT(failed, 0u);
}

TEST_F(InjectedFailures, BoxRunningOutOfMemoryAtEveryAllocationOfAScript) {
  fixture::VirtualTime virtualTime;
  const std::string script =
      "local t = {} for i = 1, 20 do t[i] = string.rep('x', i * 10) end print(#t)";
  int failedAllocations = 0;
  for (long n = 0;; ++n) {
    sim::reset();
    Setup s = freshBox("INJF00000003");
    sim::inject(sim::Injection{sim::Call::LuaAlloc, n});
    const std::string out = runProcedure(s, script);
    const bool hit = sim::injectionCounts(sim::Call::LuaAlloc).failed > 0;
    sim::clearInjections();
    if (!hit) {
      EXPECT_EQ(out, "20\n");
      break;
    }
    ++failedAllocations;
    // The state could not be made (nothing printed), the script stopped with
    // Lua's own message, or Lua's emergency collection made room and the
    // script ended as usual; never anything else.
    EXPECT_TRUE(out.empty() || out == "20\n" || out.find("not enough memory") != std::string::npos)
        << "allocation #" << n << ": " << out;
    EXPECT_FALSE(s.box->state().scriptRunning);
    EXPECT_EQ(runProcedure(s, "print('again')"), "again\n") << "allocation #" << n;
    if (HasFailure()) return;
    ASSERT_LT(n, 5000);
  }
  std::printf("[ figures  ] the box's Lua allocator failed at each of %d allocations\n",
              failedAllocations);
  EXPECT_GT(failedAllocations, 50);
}

}  // namespace
