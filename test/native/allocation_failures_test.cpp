// Memory that cannot be had, inside the device code: the binary's operator
// new refuses the Nth allocation of the calling thread while a plan is armed
// (armed only around the device operation under test), first at every
// allocation of each operation in turn, then at random from seeds. That
// covers the envelope's decode and encode buffers, the output buffers and
// every string the device code builds: all of them come from new.
//
// The binary's one replacement of new and delete lives here; the wipe test
// watches freed blocks through heap_hooks.h.
//
// The device code lets std::bad_alloc out of the operation (the binding's
// workers and methods turn it into their failure results) or answers as it
// documents; nothing else. Afterwards nothing may stay claimed (the transport
// guard, the fetch lock, the terminating flag), no text may hold the key, no
// output the box handed over may be lost, and the box works again. The
// virtual box's own allocations (its hidapi drop-in, the virtual clock) are
// left alone: a real hidapi does not throw, and the box model is no part of
// what is tested here.
#include <dlfcn.h>
#include <execinfo.h>
#include <hidapi/hidapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "heap_hooks.h"
#include "kestrin/clock.h"
#include "kestrin/hid_calls.h"
#include "sim.h"
#include "virtual_clock.h"

namespace {

// ---- the injector: per thread, plain data only (no allocation of its own) ----
constexpr int kFrames = 24;
struct Plan {
  bool armed;
  int paused;   // inside the box model or the test's own bookkeeping
  long failAt;  // the allocation numbered so (0: the first) fails
  unsigned perMillion;
  uint64_t random;   // splitmix64 state
  long allocations;  // counted while armed
  long failed;
  int frameCount;  // the stack of the last refused allocation
  void* frames[kFrames];
  void* caller;  // where that allocation's operator new returns to
};
thread_local Plan plan;

uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool refuses(void* caller) {
  if (!plan.armed || plan.paused > 0) return false;
  const long index = plan.allocations++;
  bool fail = index == plan.failAt;
  if (plan.perMillion > 0 && nextRandom(plan.random) % 1000000 < plan.perMillion) fail = true;
  if (!fail) return false;
  ++plan.failed;
  ++plan.paused;  // the unwinder's own needs are not the device code's
  plan.frameCount = backtrace(plan.frames, kFrames);
  plan.caller = caller;
  --plan.paused;
  return true;
}

void* allocate(std::size_t size, void* caller) {
  if (refuses(caller)) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateNoThrow(std::size_t size, void* caller) noexcept {
  if (refuses(caller)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

std::atomic<heap_hooks::FreeObserver> freeObserver{nullptr};

void release(void* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  const heap_hooks::FreeObserver observer = freeObserver.load();
  if (observer != nullptr) observer(p, size);
  std::free(p);
}

struct Paused {
  Paused() { ++plan.paused; }
  ~Paused() { --plan.paused; }
};

// backtrace loads its unwinder on first use: before any plan is armed.
const bool unwinderLoaded = [] {
  void* frames[2];
  return backtrace(frames, 2) >= 0;
}();

}  // namespace

void* operator new(std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return allocate(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { release(p, 0); }
void operator delete[](void* p) noexcept { release(p, 0); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p, std::size_t size) noexcept { release(p, size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, 0); }

void heap_hooks::observeFrees(FreeObserver observer) { freeObserver.store(observer); }

// ---- the box model's hidapi calls, with the injector paused ----
// The calls the native tests attach the device code to: the virtual box's,
// each with the injector paused.
namespace {

const kestrin_io::HidCalls& boxCalls() { return *sim::attachment().hid; }

#define KESTRIN_HID_ENTRY(ret, name, params, args) \
  ret paused_##name params {                       \
    Paused paused;                                 \
    return boxCalls().name args;                   \
  }

KESTRIN_HID_ENTRY(int, init, (void), ())
KESTRIN_HID_ENTRY(struct hid_device_info*, enumerate, (unsigned short v, unsigned short p), (v, p))
KESTRIN_HID_ENTRY(void, freeEnumeration, (struct hid_device_info * d), (d))
KESTRIN_HID_ENTRY(hid_device*, openPath, (const char* path), (path))
KESTRIN_HID_ENTRY(void, close, (hid_device * d), (d))
KESTRIN_HID_ENTRY(int, write, (hid_device * d, const unsigned char* data, size_t n), (d, data, n))
KESTRIN_HID_ENTRY(int, readTimeout, (hid_device * d, unsigned char* data, size_t n, int ms),
                  (d, data, n, ms))
KESTRIN_HID_ENTRY(int, serialNumber, (hid_device * d, wchar_t* s, size_t n), (d, s, n))
#undef KESTRIN_HID_ENTRY

const kestrin_io::HidCalls kPausedCalls{
    paused_init,  paused_enumerate, paused_freeEnumeration, paused_openPath,
    paused_close, paused_write,     paused_readTimeout,     paused_serialNumber,
};

kestrin_io::Attachment pausedBoxes() {
  kestrin_io::Attachment boxes = sim::attachment();
  boxes.hid = &kPausedCalls;
  return boxes;
}
const kestrin_io::Attachment kPausedBoxes = pausedBoxes();
const bool attached = kestrin_io::attach(&kPausedBoxes);

}  // namespace

namespace {

// The virtual clock, with the injector paused in each of its calls.
class PausedClock final : public kestrin_clock::Source {
 public:
  explicit PausedClock(kestrin_clock::Source& inner) : inner_(inner) {}
  kestrin_clock::TimePoint now() override {
    Paused p;
    return inner_.now();
  }
  void sleepFor(kestrin_clock::Duration d) override {
    Paused p;
    inner_.sleepFor(d);
  }
  void waitUntil(std::unique_lock<std::mutex>& l, std::condition_variable& cv,
                 kestrin_clock::TimePoint deadline) override {
    Paused p;
    inner_.waitUntil(l, cv, deadline);
  }
  void wait(std::unique_lock<std::mutex>& l, std::condition_variable& cv) override {
    Paused p;
    inner_.wait(l, cv);
  }
  void notifyAll(std::condition_variable& cv) override {
    Paused p;
    inner_.notifyAll(cv);
  }
  void enter() override {
    Paused p;
    inner_.enter();
  }
  void leave() override {
    Paused p;
    inner_.leave();
  }
  void reserve() override {
    Paused p;
    inner_.reserve();
  }
  void adopt() override {
    Paused p;
    inner_.adopt();
  }
  kestrin_clock::Duration workCost() const override { return inner_.workCost(); }

 private:
  kestrin_clock::Source& inner_;
};

// The tests' virtual time, with the device code reading it through the
// paused clock above.
class VirtualTime {
 public:
  VirtualTime() { kestrin_clock::install(&paused_); }
  // The device code goes back to the clock itself before the wrapper goes.
  ~VirtualTime() { kestrin_clock::install(&time_.clock()); }
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

 private:
  fixture::VirtualTime time_;
  PausedClock paused_{time_.clock()};
};

void armAt(long n) {
  plan = Plan{};
  plan.failAt = n;
  plan.armed = true;
}

void armRandom(unsigned perMillion, uint64_t seed) {
  plan = Plan{};
  plan.failAt = -1;
  plan.perMillion = perMillion;
  plan.random = seed;
  plan.armed = true;
}

void disarm() { plan.armed = false; }

// The call site of the last refused allocation: the innermost return address
// in this binary's own code (the device code), from the operator's caller on
// (the library's string code lies between them for a string that grows).
void* lastFailureSite() {
  static void* const binaryBase = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&lastFailureSite), &info);
    return info.dli_fbase;
  }();
  int first = 0;
  while (first < plan.frameCount && plan.frames[first] != plan.caller) ++first;
  for (int i = first; i < plan.frameCount; ++i) {
    Dl_info info{};
    if (dladdr(plan.frames[i], &info) != 0 && info.dli_fbase == binaryBase) return plan.frames[i];
  }
  return nullptr;
}

using fixture::Key;

const char kSerial[] = "ALLOCFAIL001";

struct Rig {
  std::shared_ptr<sim::Box> box;
  std::unique_ptr<kestrin> device;
  Key key{};
  // Texts the operation handed out, and what the operation's result must be.
  std::vector<std::string> texts;
  std::string expected;  // the output a fetch or poll must deliver whole
  std::string collected;
  std::string sealed;
  std::map<std::string, std::string> map;
};

// Runs `f` with the injector paused: the test's own bookkeeping inside an
// armed operation.
template <typename F>
void quietly(F f) {
  Paused p;
  f();
}

Rig freshRig(bool connect = true, bool fetchKey = true) {
  Rig r;
  sim::BoxOptions o;
  o.serial = kSerial;
  o.randomKey = false;
  for (int i = 0; i < 16; ++i) o.key[i] = static_cast<uint8_t>(0x30 + i);
  r.key = o.key;
  r.box = sim::plug(o);
  r.device = std::make_unique<kestrin>(kSerial);
  if (connect) {
    EXPECT_EQ(r.device->connectBox(), 0);
  }
  if (connect && fetchKey) {
    EXPECT_TRUE(r.device->initCryptKey());
  }
  return r;
}

// The result worker's loop: polls until the box is idle, fetches the rest
// and seals it.
std::string collectResult(kestrin& d) {
  for (int poll = 0; poll < 400; ++poll) {
    bool busy = false;
    if (d.isBusy(busy) != kestrin::Result::collided && !busy) break;
    systemSleep(250);
    d.fetchStdOut(false);
  }
  bool more = true;
  for (int round = 0; more && round < 100; ++round) {
    if (d.fetchStdOut(false, &more) != kestrin::Result::ok) break;
  }
  return d.returnBuffer();
}

// The live worker's loop: busy, fetch, hand over without a cut character,
// until the box is idle; each part handed over is added to `collected`.
void pollLive(kestrin& d, std::string& collected) {
  for (int poll = 0; poll < 400; ++poll) {
    const bool busy = fixture::answeredBusy(d);
    d.fetchStdOut(false);
    std::string part = d.returnLiveBuffer(busy);
    quietly([&] { collected += part; });
    if (!busy) break;
    systemSleep(100);
  }
}

// A text of `lines` lines, each holding a character of two, three and four
// bytes so that fetches and polls cut characters.
std::string printedText(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 " +
            std::string(20 + i % 17, 'x') + "\n";
  return text;
}

std::string luaPrinting(int lines) {
  return "for i = 0, " + std::to_string(lines - 1) +
         " do print('line ' .. i .. ' \\195\\169\\226\\130\\172\\240\\159\\152\\128 ' .. "
         "string.rep('x', 20 + i % 17)) end";
}

// What a fetch or the polls delivered against what the script printed (told
// by where they part, not in full: the texts are long).
void expectWhole(const std::string& got, const std::string& printed) {
  if (got == printed) return;
  const auto parted = std::mismatch(got.begin(), got.end(), printed.begin(), printed.end());
  ADD_FAILURE() << "delivered " << got.size() << " of " << printed.size()
                << " bytes printed, parting at byte " << (parted.first - got.begin());
}

struct Operation {
  const char* name;
  std::function<void(Rig&)> setup;                // disarmed
  std::function<void(Rig&)> run;                  // armed: device calls only
  std::function<void(Rig&, bool refused)> after;  // disarmed: the outcome
};

std::vector<Operation> operations() {
  const auto none = [](Rig&) {};
  return {
      {"listBoxes", [](Rig& r) { r.expected = kestrin::listBoxes(); },
       [](Rig& r) {
         std::string list = kestrin::listBoxes();
         const unsigned count = kestrin::availableBoxes();
         quietly([&] {
           r.texts.push_back(list);
           r.collected = std::to_string(count);
         });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.texts.at(0), r.expected);
         }
       }},
      {"connectBox", [](Rig& r) { r.device.reset(new kestrin(kSerial)); },
       [](Rig& r) {
         const int code = r.device->connectBox();
         quietly([&] { r.collected = std::to_string(code); });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "0");
         }
       }},
      {"connectBox to a box running a script",
       [](Rig& r) {
         r.device.reset(new kestrin(kSerial));
         r.box->startScript("while true do print('busy') sleep(20) end");
       },
       [](Rig& r) {
         const int code = r.device->connectBox();
         quietly([&] { r.collected = std::to_string(code); });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "0");
           EXPECT_FALSE(r.box->state().scriptRunning);
         }
       }},
      {"a device object for a serial no box has", none,
       [](Rig& r) {
         // Longer than a string keeps in itself: the object and the
         // connection both copy it.
         kestrin other("KSTR-A-SERIAL-NO-BOX-HAS");
         const int code = other.connectBox();
         quietly([&] { r.collected = std::to_string(code); });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "3");
         }
       }},
      {"editMap",
       [](Rig& r) {
         r.map["a key longer than a short string"] = "the old value";
         r.expected = "a key longer than a short string";
         r.sealed = "a value longer than a short string";
         r.collected = "another key longer than a short string";
       },
       [](Rig& r) {
         // One entry replaced, one added.
         kestrin::editMap(&r.map, std::move(r.expected), std::move(r.sealed));
         kestrin::editMap(&r.map, std::move(r.collected), "a new value");
       },
       [](Rig& r, bool refused) {
         // An edit that could not be made leaves the entry as it was.
         const auto kept = r.map.find("a key longer than a short string");
         ASSERT_NE(kept, r.map.end()) << "the entry was lost";
         if (!refused) {
           EXPECT_EQ(kept->second, "a value longer than a short string");
           EXPECT_EQ(r.map.at("another key longer than a short string"), "a new value");
         } else {
           EXPECT_TRUE(kept->second == "the old value" ||
                       kept->second == "a value longer than a short string")
               << kept->second;
         }
       }},
      {"getSerialNumber", none,
       [](Rig& r) {
         std::string serial = r.device->getSerialNumber();
         quietly([&] { r.texts.push_back(serial); });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.texts.at(0), kSerial);
         }
       }},
      {"status queries with output pending",
       [](Rig& r) {
         r.box->startScript("print(string.rep('p', 300))");
         while (r.box->state().scriptRunning) systemSleep(10);
       },
       [](Rig& r) {
         const bool connected = r.device->isConnected();
         const bool busy = fixture::answeredBusy(*r.device);
         const int mode = r.device->getBootMode();
         const int firmware = r.device->getFirmwareVersion();
         const int bootLoader = r.device->getBootLoaderVersion();
         std::string infos = r.device->getInfos();
         quietly([&] {
           r.texts.push_back(infos);
           r.collected = std::to_string(connected) + std::to_string(busy) + " " +
                         std::to_string(mode) + " " + std::to_string(firmware) + " " +
                         std::to_string(bootLoader);
         });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "10 0 12 3");
           EXPECT_NE(r.texts.at(0).find("\"fw\" : 12"), std::string::npos) << r.texts.at(0);
         }
       }},
      {"initCryptKey from a busy box",
       [](Rig& r) {
         r.device.reset(new kestrin(kSerial));
         ASSERT_EQ(r.device->connectBox(), 0);
         r.box->startScript("while true do print('busy') sleep(20) end");
       },
       [](Rig& r) {
         const bool ok = r.device->initCryptKey();
         quietly([&] { r.collected = ok ? "key" : "no key"; });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "key");
         }
       }},
      {"seal and open",
       [](Rig& r) {
         r.sealed = fixture::seal(r.key, "the plain text of a procedure");
         r.expected = "what the script printed";
       },
       [](Rig& r) {
         std::string envelope;
         const bool sealed = r.device->aesEncryptToString(r.expected, envelope);
         unsigned char plain[64];
         unsigned int length = sizeof plain;
         const bool opened = r.device->aesDecrypt(r.sealed, plain, &length);
         quietly([&] {
           r.texts.push_back(envelope);
           r.texts.emplace_back(reinterpret_cast<char*>(plain), opened ? length : 0);
           r.collected = std::to_string(sealed) + std::to_string(opened);
         });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "11");
           EXPECT_EQ(fixture::open(r.key, r.texts.at(0)), "what the script printed");
           EXPECT_EQ(r.texts.at(1), "the plain text of a procedure");
         }
       }},
      {"procedure upload", [](Rig& r) { r.sealed = fixture::seal(r.key, "print('uploaded')"); },
       [](Rig& r) {
         const bool ok = r.device->processProcedure(r.sealed, false) == kestrin::Result::ok;
         quietly([&] { r.collected = ok ? "uploaded" : "refused"; });
       },
       [](Rig& r, bool refused) {
         if (refused) {
           // The memory was wanted before the first chunk: the box ran nothing.
           EXPECT_EQ(r.box->requests().size(), 0u);
         } else {
           EXPECT_EQ(r.collected, "uploaded");
           EXPECT_EQ(fixture::open(r.key, collectResult(*r.device)), "uploaded\n");
         }
       }},
      {"result fetch",
       [](Rig& r) {
         r.expected = printedText(120);
         ASSERT_EQ(r.device->processProcedure(fixture::seal(r.key, luaPrinting(120)), false),
                   kestrin::Result::ok);
       },
       [](Rig& r) {
         std::string envelope = collectResult(*r.device);
         quietly([&] { r.texts.push_back(envelope); });
       },
       [](Rig& r, bool refused) {
         // The worker ended with its failure result; a later fetch still
         // gets everything the script printed, once.
         std::string envelope = refused || r.texts.empty() ? collectResult(*r.device) : r.texts[0];
         r.texts.push_back(envelope);
         ASSERT_FALSE(envelope.empty());
         expectWhole(fixture::open(r.key, envelope), r.expected);
       }},
      {"live polls",
       [](Rig& r) {
         r.expected = printedText(120);
         ASSERT_EQ(r.device->processProcedure(fixture::seal(r.key, luaPrinting(120)), true),
                   kestrin::Result::ok);
       },
       [](Rig& r) { pollLive(*r.device, r.collected); },
       [](Rig& r, bool refused) {
         if (refused) pollLive(*r.device, r.collected);
         r.texts.push_back(r.collected);
         expectWhole(r.collected, r.expected);
       }},
      {"terminateLua",
       [](Rig& r) {
         r.box->startScript("while true do print('spin') sleep(5) end");
         r.device->setLocked(true);
       },
       [](Rig& r) {
         const bool stopped = r.device->terminateLua();
         quietly([&] { r.collected = stopped ? "stopped" : "not stopped"; });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "stopped");
           EXPECT_FALSE(r.device->isLocked());
         }
         EXPECT_FALSE(r.box->state().scriptRunning);
       }},
      {"hardReconnect", none,
       [](Rig& r) {
         const bool ok = r.device->hardReconnect();
         quietly([&] { r.collected = ok ? "back" : "gone"; });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "back");
         }
       }},
      {"updateFirmware",
       [](Rig& r) {
         const std::vector<uint8_t> image = sim::image(14, 3000);
         r.sealed = fixture::seal(r.key, std::string(image.begin(), image.end()));
       },
       [](Rig& r) {
         const kestrin::Result code = r.device->updateFirmware(r.sealed, 3000);
         quietly([&] { r.collected = kestrin_device::resultName(code); });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "ok");
           EXPECT_EQ(r.box->state().firmwareVersion, 14);
         }
       }},
      {"updateBootLoader",
       [](Rig& r) {
         const std::vector<uint8_t> image = sim::image(5, 2100);
         r.sealed = fixture::seal(r.key, std::string(image.begin(), image.end()));
       },
       [](Rig& r) {
         const kestrin::Result code = r.device->updateBootLoader(r.sealed, 2100, true);
         quietly([&] { r.collected = kestrin_device::resultName(code); });
       },
       [](Rig& r, bool refused) {
         if (!refused) {
           EXPECT_EQ(r.collected, "ok");
           EXPECT_EQ(r.box->state().bootLoaderVersion, 5);
         }
       }},
  };
}

bool holdsKey(const std::string& text, const Key& key) {
  return std::search(text.begin(), text.end(), key.begin(), key.end()) != text.end();
}

class AllocationFailures : public fixture::BoxTest {
 protected:
  void TearDown() override {
    disarm();
    fixture::BoxTest::TearDown();
  }

  // Runs `op` armed as `arm` says; true when an allocation was refused.
  // Every outcome is checked here.
  static bool runOnce(const Operation& op, const std::function<void()>& arm,
                      const std::string& what, std::set<void*>* sites) {
    SCOPED_TRACE(what);
    sim::reset();
    Rig r = freshRig();
    op.setup(r);
    r.box->clearRequests();
    bool escaped = false;
    bool other = false;
    arm();
    try {
      op.run(r);
    } catch (const std::bad_alloc&) {
      escaped = true;
    } catch (...) {
      other = true;
    }
    disarm();
    const bool refused = plan.failed > 0;
    if (refused && sites != nullptr) sites->insert(lastFailureSite());
    EXPECT_FALSE(other) << what << ": an exception other than std::bad_alloc";
    // A refusal that did not end the operation was handled inside it.
    op.after(r, escaped);

    bool busy = false;
    EXPECT_NE(r.device->isBusy(busy), kestrin::Result::collided)
        << what << ": the transport guard stayed taken";
    EXPECT_NE(r.device->fetchStdOut(true), kestrin::Result::collided)
        << what << ": the fetch lock stayed taken";
    EXPECT_FALSE(r.device->isTerminating()) << what;
    for (const std::string& text : r.texts)
      EXPECT_FALSE(holdsKey(text, r.key)) << what << ": the key in a text";

    // Usable again: the same object seals and opens, and a new object (what
    // connectBox from JavaScript makes) connects and runs a procedure.
    r.device.reset(new kestrin(kSerial));
    if (r.box->state().program != sim::Program::Firmware) {
      EXPECT_EQ(r.device->connectBox(), 0) << what;
      EXPECT_TRUE(r.device->switchToFirmware()) << what;
    }
    r.device.reset(new kestrin(kSerial));
    EXPECT_EQ(r.device->connectBox(), 0) << what;
    EXPECT_TRUE(r.device->initCryptKey()) << what;
    EXPECT_EQ(r.device->processProcedure(fixture::seal(r.key, "print('again')"), false),
              kestrin::Result::ok)
        << what;
    EXPECT_EQ(fixture::open(r.key, collectResult(*r.device)), "again\n") << what;
    return refused;
  }
};

TEST_F(AllocationFailures, EachAllocationOfEveryOperationFailsInTurn) {
  VirtualTime virtualTime;
  std::set<void*> sites;
  int failed = 0;
  std::vector<std::string> perOperation;
  for (const Operation& op : operations()) {
    long n = 0;
    for (;; ++n) {
      const std::string what = std::string(op.name) + ", allocation #" + std::to_string(n);
      if (!runOnce(
              op, [n] { armAt(n); }, what, &sites))
        break;
      ++failed;
      if (HasFailure()) return;
      ASSERT_LT(n, 20000) << what;
    }
    perOperation.push_back(std::string(op.name) + " " + std::to_string(n));
  }
  // Each refused allocation was traced to a call in the device code.
  EXPECT_EQ(sites.count(nullptr), 0u);
  if (std::getenv("KESTRIN_ALLOCATION_SITES") != nullptr) {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&lastFailureSite), &info);
    for (void* site : sites)
      std::printf("site +0x%lx\n", static_cast<unsigned long>(static_cast<char*>(site) -
                                                              static_cast<char*>(info.dli_fbase)));
  }
  std::printf(
      "[ figures  ] %d allocations failed one at a time across %zu operations, at %zu "
      "distinct call sites of the device code; each ended with std::bad_alloc or its "
      "documented result, nothing held, the box usable again\n",
      failed, perOperation.size(), sites.size());
  for (const std::string& line : perOperation) std::printf("[ figures  ]   %s\n", line.c_str());
}

TEST_F(AllocationFailures, SeededRandomAllocationFailures) {
  VirtualTime virtualTime;
  const std::vector<Operation> ops = operations();
  long failed = 0;
  std::set<void*> sites;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    for (const Operation& op : ops) {
      const std::string what = std::string(op.name) + ", seed " + std::to_string(seed);
      // One allocation in four refused: most operations meet one or more.
      long refusedHere = 0;
      runOnce(
          op,
          [seed, &op] { armRandom(250000, seed * 1000003 + std::hash<std::string>()(op.name)); },
          what, &sites);
      refusedHere = plan.failed;
      failed += refusedHere;
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(sites.count(nullptr), 0u);
  std::printf("[ figures  ] %ld allocations refused at random over 8 seeds (%zu call sites)\n",
              failed, sites.size());
  EXPECT_GT(failed, 0);
}

}  // namespace
