// A device object connected to a fresh virtual box, with the key fetched.
#ifndef KESTRIN_TEST_CONNECTED_BOX_H
#define KESTRIN_TEST_CONNECTED_BOX_H

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "kestrin/kestrin.h"
#include "sim.h"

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
    bytes.push_back(
        static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace testing_support

#endif  // KESTRIN_TEST_CONNECTED_BOX_H
