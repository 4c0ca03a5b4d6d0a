// The one fixture header of the native tests. A test names the behaviour it
// checks and takes what it needs from here:
//   fixture::BoxTest        fresh virtual boxes per test (AES registered), a
//                           device object connected to one (connectTo)
//   fixture::ConnectedBoxTest  one box connected with its key fetched
//                           (connect(options)), device() and box(), torn down after
//   fixture::...            the request log by command, envelopes under a known
//                           key (seal, open), an exchange held in flight, a fault
//                           armed after a count of requests
//   fixture::VirtualTime    the device code and the boxes on one virtual clock
//   testing_support::...    connectToNewBox, registerAes, bytesOf, fromHex
// The virtual box's own tests have theirs in sim/test/sim_test.h.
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
