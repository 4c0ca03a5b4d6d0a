// Shared helpers of the device tests: a fresh set of virtual boxes per test,
// the box's request log by command, envelopes made under a known key, and an
// exchange kept in flight on another thread.
#ifndef KESTRIN_TEST_BOX_FIXTURE_H
#define KESTRIN_TEST_BOX_FIXTURE_H

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrin/kestrin.h"
#include "sim.h"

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
  EXPECT_EQ(ctr_start(find_cipher("aes"), sealed.data(), key.data(), 16, 0,
                      CTR_COUNTER_BIG_ENDIAN, &ctr),
            CRYPT_OK);
  if (!plain.empty())
    ctr_encrypt(reinterpret_cast<const unsigned char*>(plain.data()),
                sealed.data() + 16, plain.size(), &ctr);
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
  EXPECT_EQ(base64_decode(reinterpret_cast<const unsigned char*>(envelope.data()),
                          envelope.size(), raw.data(), &length),
            CRYPT_OK);
  EXPECT_GE(length, 16u);
  if (length < 16) return std::string();
  std::string plain(length - 16, '\0');
  symmetric_CTR ctr;
  ctr_start(find_cipher("aes"), raw.data(), key.data(), 16, 0,
            CTR_COUNTER_BIG_ENDIAN, &ctr);
  if (!plain.empty())
    ctr_decrypt(raw.data() + 16, reinterpret_cast<unsigned char*>(&plain[0]),
                plain.size(), &ctr);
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
      bool busy = false;
      result_ = device.lowLevelCommunication(out.data(), in, &busy);
      collided_ = busy;
    });
    inFlight_ = awaitRequests(box, before + 1);
  }
  ~HeldExchange() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool inFlight() const { return inFlight_; }
  bool result() { join(); return result_; }
  bool collided() { join(); return collided_; }

 private:
  std::thread thread_;
  bool inFlight_ = false;
  bool result_ = false;
  bool collided_ = false;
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

#endif  // KESTRIN_TEST_BOX_FIXTURE_H
