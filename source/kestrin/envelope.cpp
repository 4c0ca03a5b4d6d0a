// Envelopes: base64 of a 16-byte initial counter block followed by the
// AES-128-CTR ciphertext under the box's key. No padding, no length field,
// no tag: a wrong key or a changed byte simply yields other bytes.
//
// The key is used where it lies in the object and never copied; cipher
// state (which holds the key schedule) is wiped after every use.
#include "kestrin/envelope.h"

#include <tomcrypt.h>

#ifdef _WIN32
#include <windows.h>

// After windows.h, whose types it uses.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCounterBlockSize = 16;
constexpr int kKeySize = 16;

bool isBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The library's relaxed decoder skips foreign characters but also accepts
// letters after "=", any number of "=" and groups cut short; its strict one
// refuses line breaks. So the text is checked here against our rules, and
// the relaxed decoder (which then only has to skip) does the decoding:
// foreign characters are ignored, after the first "=" only "=" may follow,
// at most three of them, and letters plus "=" come in groups of four.
// Counting alone tells how many bytes the text decodes to, so sizes are
// checked before anything is allocated or decoded.
bool decodedLengthOf(const std::string& text, uint64_t* decoded) {
  uint64_t symbols = 0;
  unsigned int fill = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      if (++fill > 3) return false;
      ++symbols;
    } else if (isBase64Letter(c)) {
      if (fill > 0) return false;
      ++symbols;
    }
  }
  // A last group of one letter and three "=" holds no whole byte; the
  // decoder refuses it.
  if (symbols % 4 != 0 || fill == 3) return false;
  *decoded = symbols / 4 * 3 - fill;
  return true;
}

// A fresh counter block per seal. getrandom(2) reads the kernel's CSPRNG and
// is safe from any thread; it only returns short or fails on a signal.
// Windows: the system's preferred generator, thread-safe as well.
bool drawCounterBlock(unsigned char* block) {
#ifdef _WIN32
  return BCryptGenRandom(nullptr, block, kCounterBlockSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
  std::size_t got = 0;
  while (got < kCounterBlockSize) {
    ssize_t n = getrandom(block + got, kCounterBlockSize - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
#endif
}

// Runs AES-128-CTR (whole-block big-endian counter) over `length` bytes.
// Encryption and decryption are the same operation in counter mode.
bool applyKeyStream(const unsigned char* key, const unsigned char* counter, const unsigned char* in,
                    unsigned char* out, unsigned long length) {
  int cipher = find_cipher("aes");
  if (cipher < 0) return false;
  symmetric_CTR ctr;
  bool ok = ctr_start(cipher, counter, key, kKeySize, 0, CTR_COUNTER_BIG_ENDIAN, &ctr) == CRYPT_OK;
  if (ok && length > 0) ok = ctr_encrypt(in, out, length, &ctr) == CRYPT_OK;
  if (ok) ctr_done(&ctr);
  zeromem(&ctr, sizeof ctr);
  return ok;
}

}  // namespace

namespace kestrin_device {
namespace envelope {

uint64_t estimatedSize(uint64_t n) { return 4 * ((2 * n) / 3); }

bool plainLength(const std::string& envelope, uint64_t* length) {
  uint64_t decoded = 0;
  if (!decodedLengthOf(envelope, &decoded) || decoded < kCounterBlockSize) {
    return false;
  }
  *length = decoded - kCounterBlockSize;
  return true;
}

bool open(const Transport& transport, const BoxState& state, const std::string& envelope,
          unsigned char* out, unsigned int* length) {
  // Only the box's own key opens an envelope: one sealed under the all-zero
  // key a failed fetch leaves would otherwise run as a procedure or flash as
  // an image.
  if (!transport.connected() || !state.hasKey()) return false;
  if (length == nullptr) return false;
  const unsigned int capacity = *length;
  if (out == nullptr && capacity > 0) return false;
  if (capacity > 0) std::memset(out, 0, capacity);

  // Sized from the text before anything is decoded: a text too long for the
  // capacity costs no memory, and characters the decoder skips cost none.
  uint64_t plainSize = 0;
  if (!plainLength(envelope, &plainSize) || plainSize > capacity) {
    return false;
  }
  std::vector<unsigned char> decoded(plainSize + kCounterBlockSize);
  unsigned long decodedLength = decoded.size();
  if (base64_decode(reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size(),
                    decoded.data(), &decodedLength) != CRYPT_OK ||
      decodedLength != decoded.size()) {
    return false;
  }

  if (!applyKeyStream(state.key(), decoded.data(), decoded.data() + kCounterBlockSize, out,
                      plainSize)) {
    // Never hand back a half-processed buffer.
    if (capacity > 0) zeromem(out, capacity);
    return false;
  }
  *length = static_cast<unsigned int>(plainSize);
  return true;
}

bool seal(const Transport& transport, const BoxState& state, const std::string& plain,
          std::string& envelope) {
  // Sealed under the all-zero key, output would be readable by anyone.
  if (!transport.connected() || !state.hasKey()) return false;

  std::vector<unsigned char> sealed(kCounterBlockSize + plain.size());
  if (!drawCounterBlock(sealed.data())) return false;
  if (!applyKeyStream(state.key(), sealed.data(),
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      sealed.data() + kCounterBlockSize, plain.size())) {
    return false;
  }

  std::vector<unsigned char> text(estimatedSize(plain.size() + 32));
  unsigned long textLength = text.size();
  if (base64_encode(sealed.data(), sealed.size(), text.data(), &textLength) != CRYPT_OK) {
    envelope.clear();
    return false;
  }
  envelope.assign(reinterpret_cast<const char*>(text.data()), textLength);
  return true;
}

}  // namespace envelope
}  // namespace kestrin_device
