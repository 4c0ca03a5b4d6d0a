// The fixture of the virtual box's own tests: the box model driven through
// the hidapi C API, as the addon reaches it (open, exchange, upload, fetch,
// flash), and the listing as hidapi shows it.
#ifndef KESTRIN_SIM_TEST_SIM_TEST_H
#define KESTRIN_SIM_TEST_SIM_TEST_H

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim.h"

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

#endif  // KESTRIN_SIM_TEST_SIM_TEST_H
