// The one fixture header of the native tests. A test names the behaviour it
// checks and takes what it needs from here:
//   simtest::SimTest        the virtual box driven through the hidapi C API, as
//                           the addon reaches it (open, exchange, upload, fetch,
//                           flash), for the box model's own tests
//   fixture::BoxTest        fresh virtual boxes per test (AES registered), a
//                           device object connected to one (connectTo)
//   fixture::ConnectedBoxTest  one box connected with its key fetched
//                           (connect(options)), device() and box(), torn down after
//   fixture::...            the request log by command, envelopes under a known
//                           key (seal, open), an exchange held in flight, a fault
//                           armed after a count of requests
//   fixture::VirtualTime    the device code and the boxes on one virtual clock
//   testing_support::...    connectToNewBox, registerAes, bytesOf, fromHex
// box_fixture.h, connected_box.h, sim_test_host.h and virtual_time.h only
// include this file, for the tests that name them.
#ifndef KESTRIN_TEST_NATIVE_FIXTURE_H
#define KESTRIN_TEST_NATIVE_FIXTURE_H

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <tomcrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/clock.h"
#include "kestrin/kestrin.h"
#include "sim.h"
#include "virtual_clock.h"

// Failure messages name a device result.
namespace kestrin_device {
inline void PrintTo(Result result, std::ostream* os) { *os << resultName(result); }
}  // namespace kestrin_device

// ---- The box model through the hidapi C API ----

namespace simtest {

using Report = std::array<uint8_t, 64>;

constexpr int kTimeoutMs = 2000;

inline Report request(uint8_t command) {
  Report r{};
  r[0] = 1;
  r[1] = command;
  return r;
}

inline void putLe32(Report& r, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + i] = uint8_t(v >> (8 * i));
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override {
    for (hid_device* d : open_) hid_close(d);
    sim::reset();
  }

  hid_device* openBox(const sim::Box& box) {
    hid_device* d = hid_open_path(box.path().c_str());
    if (d) open_.push_back(d);
    return d;
  }
  void closeBox(hid_device* d) {
    hid_close(d);
    open_.erase(std::find(open_.begin(), open_.end(), d));
  }

  // One exchange; the answer's status byte, or -1 when no whole answer came.
  int exchange(hid_device* d, const Report& out, Report* in = nullptr, int timeoutMs = kTimeoutMs) {
    if (hid_write(d, out.data(), out.size()) != 64) return -1;
    Report answer{};
    if (hid_read_timeout(d, answer.data(), answer.size(), timeoutMs) != 64) return -1;
    if (in) *in = answer;
    return answer[1];
  }

  Report status(hid_device* d) {
    Report in{};
    EXPECT_EQ(exchange(d, request(27), &in), sim::kOk);
    return in;
  }

  // Uploads a script in chunks of 50 bytes as the host does.
  int upload(hid_device* d, const std::string& lua) {
    Report r = request(38);
    for (size_t i = 0, off = 0; off < lua.size(); ++i, off += 50) {
      size_t n = std::min<size_t>(50, lua.size() - off);
      r[3] = uint8_t((i == 0 ? 1 : 0) | (off + n == lua.size() ? 2 : 0));
      putLe32(r, 4, uint32_t(lua.size()));
      putLe32(r, 8, uint32_t(i));
      std::memcpy(&r[14], lua.data() + off, n);
      int st = exchange(d, r);
      if (st != sim::kOk) return st;
    }
    return sim::kOk;
  }

  // Fetches output with command 37 until the box reports no more.
  std::string fetchAll(hid_device* d) {
    std::string out;
    for (;;) {
      Report in{};
      EXPECT_EQ(exchange(d, request(37), &in), sim::kOk);
      EXPECT_LE(in[3], 50);
      out.append(reinterpret_cast<char*>(&in[14]), in[3]);
      if (!in[4]) return out;
    }
  }

  bool waitIdle(hid_device* d, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (!status(d)[14]) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Sends one 2048-byte block as 41 pieces and commits it with `commit`.
  int sendBlock(hid_device* d, const uint8_t* block, uint8_t number, uint8_t commit) {
    uint8_t staging[2200];
    std::memset(staging, 0x42, sizeof staging);
    std::memcpy(staging, block, 2048);
    for (uint32_t k = 0; k < 41; ++k) {
      Report r = request(26);
      putLe32(r, 4, k);
      std::memcpy(&r[14], staging + 50 * k, 50);
      int st = exchange(d, r);
      if (st != sim::kOk) return st;
    }
    Report c = request(commit);
    c[14] = number;
    return exchange(d, c);
  }

  int sendImage(hid_device* d, const std::vector<uint8_t>& img, uint8_t commit) {
    std::vector<uint8_t> buf = img;
    buf.resize(img.size() + 2048, 0);  // the last block always ends in zeros
    for (size_t i = 0; i < buf.size() / 2048; ++i) {
      while (status(d)[14]) {
      }
      int st = sendBlock(d, buf.data() + 2048 * i, uint8_t(i), commit);
      if (st != sim::kOk) return st;
    }
    return sim::kOk;
  }

  std::vector<hid_device*> open_;
};

inline std::string listedSerials(unsigned short vid, unsigned short pid) {
  std::string s;
  hid_device_info* list = hid_enumerate(vid, pid);
  for (hid_device_info* i = list; i; i = i->next) {
    if (!i->serial_number) {
      s += "(none);";
      continue;
    }
    for (const wchar_t* c = i->serial_number; *c; ++c) s += char(*c);
    s += ";";
  }
  hid_free_enumeration(list);
  return s;
}

// Polls the listing until the box is (or is no longer) listed; the time it took.
inline double waitListed(const sim::Box& box, bool listed, double limitMs = 3000) {
  double t0 = sim::nowMs();
  while (sim::nowMs() - t0 < limitMs) {
    bool found = false;
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* i = list; i; i = i->next) found |= box.path() == i->path;
    hid_free_enumeration(list);
    if (found == listed) return sim::nowMs() - t0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

}  // namespace simtest

// ---- Device tests: boxes, request logs, envelopes, held exchanges ----

namespace fixture {

using Key = std::array<uint8_t, 16>;

inline std::vector<sim::Request> requestsOf(const sim::Box& box, int command) {
  std::vector<sim::Request> picked;
  for (const sim::Request& r : box.requests())
    if (r.report[1] == command) picked.push_back(r);
  return picked;
}

// The command codes the box received, oldest first.
inline std::vector<int> commandsOf(const sim::Box& box) {
  std::vector<int> codes;
  for (const sim::Request& r : box.requests()) codes.push_back(r.report[1]);
  return codes;
}

// An envelope of `plain` under `key`, with a fixed counter block.
inline std::string seal(const Key& key, const std::string& plain) {
  std::vector<unsigned char> sealed(16 + plain.size());
  for (int i = 0; i < 16; ++i) sealed[i] = static_cast<unsigned char>(0xA0 + i);
  symmetric_CTR ctr;
  EXPECT_EQ(
      ctr_start(find_cipher("aes"), sealed.data(), key.data(), 16, 0, CTR_COUNTER_BIG_ENDIAN, &ctr),
      CRYPT_OK);
  if (!plain.empty())
    ctr_encrypt(reinterpret_cast<const unsigned char*>(plain.data()), sealed.data() + 16,
                plain.size(), &ctr);
  ctr_done(&ctr);
  std::vector<unsigned char> text(4 * (sealed.size() / 3 + 2) + 1);
  unsigned long length = text.size();
  EXPECT_EQ(base64_encode(sealed.data(), sealed.size(), text.data(), &length), CRYPT_OK);
  return std::string(reinterpret_cast<char*>(text.data()), length);
}

// The plain text of an envelope under `key`.
inline std::string open(const Key& key, const std::string& envelope) {
  std::vector<unsigned char> raw(envelope.size() + 4);
  unsigned long length = raw.size();
  EXPECT_EQ(base64_decode(reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size(),
                          raw.data(), &length),
            CRYPT_OK);
  EXPECT_GE(length, 16u);
  if (length < 16) return std::string();
  std::string plain(length - 16, '\0');
  symmetric_CTR ctr;
  ctr_start(find_cipher("aes"), raw.data(), key.data(), 16, 0, CTR_COUNTER_BIG_ENDIAN, &ctr);
  if (!plain.empty())
    ctr_decrypt(raw.data() + 16, reinterpret_cast<unsigned char*>(&plain[0]), plain.size(), &ctr);
  ctr_done(&ctr);
  return plain;
}

inline std::array<unsigned char, 64> request(int command) {
  std::array<unsigned char, 64> out{};
  out[0] = 1;
  out[1] = static_cast<unsigned char>(command);
  return out;
}

// Waits (bounded) until the box has logged `count` requests.
inline bool awaitRequests(const sim::Box& box, size_t count, unsigned int limitMs = 3000) {
  const double until = sim::nowMs() + limitMs;
  while (box.requests().size() < count) {
    if (sim::nowMs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One status exchange: true only when the box answered that it is busy.
inline bool answeredBusy(kestrin& device) {
  bool busy = false;
  return device.isBusy(busy) == kestrin::Result::ok && busy;
}

// One output fetch that moved everything the box held: ok, nothing more.
inline bool fetchedAll(kestrin& device, bool discard = false) {
  bool more = true;
  return device.fetchStdOut(discard, &more) == kestrin::Result::ok && !more;
}

// One status exchange running on another thread; the constructor returns
// once the box has received its request, so the exchange is in flight (the
// box must delay or withhold its answer to keep it there).
class HeldExchange {
 public:
  HeldExchange(kestrin& device, const sim::Box& box) {
    const size_t before = box.requests().size();
    thread_ = std::thread([this, &device] {
      auto out = request(kestrin_protocol::kStatus);
      unsigned char in[64];
      result_ = device.lowLevelCommunication(out.data(), in);
    });
    inFlight_ = awaitRequests(box, before + 1);
  }
  ~HeldExchange() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool inFlight() const { return inFlight_; }
  kestrin::Result result() {
    join();
    return result_;
  }

 private:
  std::thread thread_;
  bool inFlight_ = false;
  kestrin::Result result_ = kestrin::Result::noAnswer;
};

// Applies `faults` once the box has received `count` requests of `command`.
// The box needs some latency so that the fault lands before the next request.
class FaultAfter {
 public:
  FaultAfter(sim::Box& box, int command, size_t count, const sim::Faults& faults)
      : thread_([this, &box, command, count, faults] {
          while (!stop_) {
            if (requestsOf(box, command).size() >= count) {
              box.fault(faults);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~FaultAfter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_cipher(&aes_desc);
    sim::reset();
  }
  void TearDown() override { sim::reset(); }

  static sim::BoxOptions options(const std::string& serial) {
    sim::BoxOptions o;
    o.serial = serial;
    return o;
  }

  // A device object connected to `box` (its request log cleared afterwards).
  static std::unique_ptr<kestrin> connectTo(sim::Box& box, const std::string& serial) {
    auto device = std::make_unique<kestrin>(serial.c_str());
    EXPECT_EQ(device->connectBox(), 0);
    box.clearRequests();
    return device;
  }
};

}  // namespace fixture

// ---- Virtual time (sim/src/virtual_clock.h has the rule) ----

namespace fixture {

class VirtualTime {
 public:
  VirtualTime() {
    kestrin_clock::install(&clock_);
    sim::useClock(&clock_);
    clock_.enter();
  }
  ~VirtualTime() {
    // The boxes' script threads take part in the clock: they end first.
    sim::reset();
    clock_.leave();
    sim::useClock(nullptr);
    kestrin_clock::install(nullptr);
  }
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;

  sim::VirtualClock& clock() { return clock_; }
  double elapsedMs() { return std::chrono::duration<double, std::milli>(clock_.elapsed()).count(); }

 private:
  sim::VirtualClock clock_;
};

}  // namespace fixture

// ---- A device object connected to a fresh virtual box, key fetched ----

namespace testing_support {

using fixture::commandsOf;
using fixture::requestsOf;

struct ConnectedBox {
  std::shared_ptr<sim::Box> box;
  std::unique_ptr<kestrin> device;
};

// The module entry registers AES in the addon; the native tests do it here.
inline void registerAes() { ASSERT_NE(register_cipher(&aes_desc), -1); }

inline ConnectedBox connectToNewBox(const sim::BoxOptions& options) {
  ConnectedBox result;
  result.box = sim::plug(options);
  result.device.reset(new kestrin(options.serial.c_str()));
  EXPECT_EQ(result.device->connectBox(), 0);
  EXPECT_TRUE(result.device->initCryptKey());
  result.box->clearRequests();
  return result;
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace testing_support

namespace fixture {

// A test with one box connected and its key fetched: connect(options) in the
// test or its SetUp; the device goes before the boxes after each test.
class ConnectedBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::registerAes(); }
  void TearDown() override {
    connection.device.reset();
    sim::reset();
  }

  void connect(const sim::BoxOptions& options) {
    connection = testing_support::connectToNewBox(options);
  }
  kestrin& device() { return *connection.device; }
  sim::Box& box() { return *connection.box; }

  testing_support::ConnectedBox connection;
};

}  // namespace fixture

#endif  // KESTRIN_TEST_NATIVE_FIXTURE_H
