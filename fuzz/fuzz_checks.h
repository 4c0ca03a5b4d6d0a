// Checks and envelope helpers shared by the fuzz harnesses. The helpers use
// the cipher library directly, so that what the device seals and opens is
// judged apart from its own code.
#ifndef KESTRIN_FUZZ_FUZZ_CHECKS_H
#define KESTRIN_FUZZ_FUZZ_CHECKS_H

#include <tomcrypt.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define CHECK(condition)                                                                 \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz_checks {

using Key = std::array<uint8_t, 16>;

inline std::string keyStream(const Key& key, const unsigned char* counter, const std::string& in) {
  symmetric_CTR ctr;
  std::string out(in.size(), '\0');
  CHECK(ctr_start(find_cipher("aes"), counter, key.data(), 16, 0, CTR_COUNTER_BIG_ENDIAN, &ctr) ==
        CRYPT_OK);
  if (!in.empty()) {
    CHECK(ctr_encrypt(reinterpret_cast<const unsigned char*>(in.data()),
                      reinterpret_cast<unsigned char*>(&out[0]), in.size(), &ctr) == CRYPT_OK);
  }
  ctr_done(&ctr);
  return out;
}

// The envelope of `plain` under `key` with the given counter block.
inline std::string seal(const Key& key, const std::string& counter, const std::string& plain) {
  const std::string sealed =
      counter + keyStream(key, reinterpret_cast<const unsigned char*>(counter.data()), plain);
  std::vector<unsigned char> text(4 * (sealed.size() + 2) / 3 + 4);
  unsigned long length = text.size();
  CHECK(base64_encode(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
                      text.data(), &length) == CRYPT_OK);
  return std::string(reinterpret_cast<const char*>(text.data()), length);
}

// Opens a canonical envelope; false when it is not one.
inline bool open(const Key& key, const std::string& envelope, std::string* plain) {
  std::vector<unsigned char> sealed(envelope.size());
  unsigned long length = sealed.size();
  if (base64_strict_decode(reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size(),
                           sealed.data(), &length) != CRYPT_OK ||
      length < 16) {
    return false;
  }
  const std::string body(reinterpret_cast<const char*>(sealed.data()) + 16, length - 16);
  *plain = keyStream(key, sealed.data(), body);
  return true;
}

}  // namespace fuzz_checks

#endif  // KESTRIN_FUZZ_FUZZ_CHECKS_H
