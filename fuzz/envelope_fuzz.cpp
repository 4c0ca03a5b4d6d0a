// Envelopes: opening any text into a buffer of any capacity, and sealing any
// plaintext and opening it again.
//
// Input: 16 key bytes, 2 bytes of capacity, 1 flag byte, then the text (which
// is also the plaintext of the round trip).
#include <tomcrypt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include "healthy_box.h"
#include "kestrin/clock.h"
#include "kestrin/kestrin.h"
#include "virtual_clock.h"

namespace {

bool isBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// What a text that opens must decode to: six bits per letter, whole bytes.
size_t decodedLength(const std::string& text) {
  size_t letters = 0;
  for (unsigned char c : text) letters += isBase64Letter(c) ? 1 : 0;
  return letters * 6 / 8;
}

fuzz_box::HealthyBox box;

// One comparison per buffer, not one check per byte: buffers reach 64 KiB.
bool allZero(const unsigned char* bytes, size_t length) {
  static const std::vector<unsigned char> zeros(1 << 16, 0);
  return length == 0 || std::memcmp(bytes, zeros.data(), length) == 0;
}

std::unique_ptr<kestrin> connectWithKey(const uint8_t* key) {
  std::memcpy(box.key.data(), key, box.key.size());
  auto device = std::make_unique<kestrin>(fuzz_box::kSerialText);
  CHECK(device->connectBox() == 0);
  CHECK(device->initCryptKey());
  return device;
}

void openAnyText(kestrin& device, const fuzz_checks::Key& key, const std::string& text,
                 unsigned int capacity) {
  std::vector<unsigned char> buffer(capacity, 0xA5);
  unsigned int length = capacity;
  const bool opened = device.aesDecrypt(text, capacity ? buffer.data() : nullptr, &length);
  if (opened) {
    CHECK(length <= capacity);
    CHECK(decodedLength(text) == length + 16);
    CHECK(allZero(buffer.data() + length, capacity - length));
    // The same text without the characters a decoder skips, opened apart.
    std::string canonical;
    for (unsigned char c : text) {
      if (isBase64Letter(c) || c == '=') canonical += static_cast<char>(c);
    }
    std::string plain;
    CHECK(fuzz_checks::open(key, canonical, &plain));
    CHECK(plain.size() == length);
    CHECK(length == 0 || std::memcmp(plain.data(), buffer.data(), length) == 0);
  } else {
    CHECK(length == capacity);
    CHECK(allZero(buffer.data(), buffer.size()));
  }
}

void roundTrip(kestrin& device, const fuzz_checks::Key& key, const std::string& plain) {
  std::string envelope;
  CHECK(device.aesEncryptToString(plain, envelope));
  CHECK(envelope.size() == 4 * ((16 + plain.size() + 2) / 3));
  for (unsigned char c : envelope) CHECK(isBase64Letter(c) || c == '=');
  std::string opened;
  CHECK(fuzz_checks::open(key, envelope, &opened) && opened == plain);

  std::vector<unsigned char> buffer(plain.size() + 1);
  unsigned int length = static_cast<unsigned int>(plain.size());
  CHECK(device.aesDecrypt(envelope, buffer.data(), &length));
  CHECK(length == plain.size());
  CHECK(plain.empty() || std::memcmp(buffer.data(), plain.data(), plain.size()) == 0);

  // One byte short of room must fail rather than cut the plaintext.
  if (!plain.empty()) {
    length = static_cast<unsigned int>(plain.size() - 1);
    CHECK(!device.aesDecrypt(envelope, buffer.data(), &length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  register_cipher(&aes_desc);
  fuzz_box::install(&box);
  // Waits (none expected on this path) end at once.
  kestrin_clock::install(new sim::VirtualClock());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 19) return 0;
  fuzz_box::requestsWritten().clear();
  fuzz_box::answersRead().clear();
  const unsigned int capacity = data[16] | (data[17] << 8);
  const bool connected = (data[18] & 1) == 0;
  const std::string text(reinterpret_cast<const char*>(data + 19), size - 19);

  if (!connected) {
    // Without a box there is no key: nothing opens and nothing is sealed.
    kestrin device(fuzz_box::kSerialText);
    std::vector<unsigned char> buffer(capacity + 1);
    unsigned int length = capacity;
    CHECK(!device.aesDecrypt(text, buffer.data(), &length));
    std::string envelope;
    CHECK(!device.aesEncryptToString(text, envelope));
    return 0;
  }

  std::unique_ptr<kestrin> device = connectWithKey(data);
  fuzz_checks::Key key;
  std::memcpy(key.data(), data, key.size());
  openAnyText(*device, key, text, capacity);
  roundTrip(*device, key, text);
  device.reset();
  CHECK(fuzz_box::openHandles() == 0 && fuzz_box::liveListings() == 0);
  return 0;
}
