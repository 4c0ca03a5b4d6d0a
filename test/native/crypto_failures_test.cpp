// LibTomCrypt's calls and the counter block's random source failing under
// the envelope operations: each call fails in turn, and the operation must
// fail whole (nothing sealed, an opened buffer all zeros, the key in
// neither), then work again once the failure clears. The sanitizer builds of
// the native tests (make test-sanitizers) link the device code with
// -Wl,--wrap for these calls and define KESTRIN_WRAPPED_CRYPTO; other builds
// skip this file.
#ifdef KESTRIN_WRAPPED_CRYPTO

#include <sys/random.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "fixture.h"

extern "C" {
int __real_ctr_start(int, const unsigned char*, const unsigned char*, int, int, int,
                     symmetric_CTR*);
int __real_ctr_encrypt(const unsigned char*, unsigned char*, unsigned long, symmetric_CTR*);
int __real_base64_encode(const unsigned char*, unsigned long, unsigned char*, unsigned long*);
int __real_base64_decode(const unsigned char*, unsigned long, unsigned char*, unsigned long*);
ssize_t __real_getrandom(void*, size_t, unsigned int);
}

namespace {

enum Site { kCtrStart, kCtrEncrypt, kBase64Encode, kBase64Decode, kGetRandom, kSites };
const char* const kSiteNames[] = {"ctr_start", "ctr_encrypt", "base64_encode", "base64_decode",
                                  "getrandom"};
long failAt[kSites] = {-1, -1, -1, -1, -1};
long calls[kSites] = {0, 0, 0, 0, 0};
bool failedOnce[kSites] = {false, false, false, false, false};
bool interruptOnly = false;  // getrandom's failure is a signal's interruption

// Every test of the binary goes through the wrappers, some from many
// threads at once (the soak): the plan is read and counted under a lock.
std::mutex planLock;

bool fails(Site site) {
  std::lock_guard<std::mutex> guard(planLock);
  const bool fail = calls[site]++ == failAt[site];
  if (fail) failedOnce[site] = true;
  return fail;
}

void arm(Site site, long n) {
  std::lock_guard<std::mutex> guard(planLock);
  for (int s = 0; s < kSites; ++s) {
    failAt[s] = -1;
    calls[s] = 0;
    failedOnce[s] = false;
  }
  failAt[site] = n;
}

void disarm() { arm(kCtrStart, -1); }

}  // namespace

extern "C" {
int __wrap_ctr_start(int cipher, const unsigned char* iv, const unsigned char* key, int keylen,
                     int rounds, int mode, symmetric_CTR* ctr) {
  if (fails(kCtrStart)) return CRYPT_INVALID_CIPHER;
  return __real_ctr_start(cipher, iv, key, keylen, rounds, mode, ctr);
}
int __wrap_ctr_encrypt(const unsigned char* pt, unsigned char* ct, unsigned long len,
                       symmetric_CTR* ctr) {
  if (fails(kCtrEncrypt)) {
    // A failing call may have written part of its output.
    if (len > 0) ct[0] = 0x5A;
    return CRYPT_ERROR;
  }
  return __real_ctr_encrypt(pt, ct, len, ctr);
}
int __wrap_base64_encode(const unsigned char* in, unsigned long len, unsigned char* out,
                         unsigned long* outlen) {
  if (fails(kBase64Encode)) return CRYPT_BUFFER_OVERFLOW;
  return __real_base64_encode(in, len, out, outlen);
}
int __wrap_base64_decode(const unsigned char* in, unsigned long len, unsigned char* out,
                         unsigned long* outlen) {
  if (fails(kBase64Decode)) return CRYPT_INVALID_PACKET;
  return __real_base64_decode(in, len, out, outlen);
}
ssize_t __wrap_getrandom(void* buffer, size_t length, unsigned int flags) {
  if (fails(kGetRandom)) {
    errno = interruptOnly ? EINTR : EIO;
    return -1;
  }
  return __real_getrandom(buffer, length, flags);
}
}

namespace {

class CryptoFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::registerAes();
    sim::reset();
    sim::BoxOptions options;
    options.serial = "KSTRCRYPTFA1";
    connection = testing_support::connectToNewBox(options);
    key = connection.box->key();
  }
  void TearDown() override {
    disarm();
    connection.device.reset();
    sim::reset();
  }
  bool containsKey(const std::string& text) const {
    return std::search(text.begin(), text.end(), key.begin(), key.end()) != text.end();
  }

  testing_support::ConnectedBox connection;
  std::array<uint8_t, 16> key{};
};

TEST_F(CryptoFailures, EachCallFailingInTurnFailsTheWholeOperation) {
  kestrin& device = *connection.device;
  const std::string plain = "print('the procedure text')";
  std::string good;
  ASSERT_TRUE(device.aesEncryptToString(plain, good));
  int failed = 0;
  for (int site = 0; site < kSites; ++site) {
    for (long n = 0; n < 8; ++n) {
      // Sealing.
      arm(static_cast<Site>(site), n);
      std::string envelope = "left over";
      const bool sealed = device.aesEncryptToString(plain, envelope);
      const bool hitSeal = failedOnce[site];
      if (hitSeal) {
        ++failed;
        EXPECT_FALSE(sealed) << kSiteNames[site] << " #" << n;
        EXPECT_FALSE(containsKey(envelope));
      }
      // Opening.
      arm(static_cast<Site>(site), n);
      std::vector<unsigned char> out(plain.size() + 8, 0xEE);
      unsigned int length = static_cast<unsigned int>(out.size());
      const bool opened = device.aesDecrypt(good, out.data(), &length);
      const bool hitOpen = failedOnce[site];
      if (hitOpen) {
        ++failed;
        EXPECT_FALSE(opened) << kSiteNames[site] << " #" << n;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](unsigned char b) { return b == 0; }))
            << kSiteNames[site] << " #" << n << ": a half-opened buffer was handed back";
      }
      disarm();
      if (!hitSeal && !hitOpen) break;
      // Cleared: both work again.
      std::string again;
      ASSERT_TRUE(device.aesEncryptToString(plain, again));
      length = static_cast<unsigned int>(out.size());
      ASSERT_TRUE(device.aesDecrypt(again, out.data(), &length));
      EXPECT_EQ(std::string(out.begin(), out.begin() + length), plain);
    }
  }
  std::printf("[ figures  ] %d cipher, encoder and random-source calls failed one at a time\n",
              failed);
  EXPECT_GE(failed, 5);
}

// A signal interrupting the draw of the counter block is no failure: the
// draw is made again and the seal opens as any other.
TEST_F(CryptoFailures, InterruptedRandomDrawIsRetried) {
  kestrin& device = *connection.device;
  interruptOnly = true;
  arm(kGetRandom, 0);
  std::string envelope;
  const bool sealed = device.aesEncryptToString("text", envelope);
  const bool hit = failedOnce[kGetRandom];
  interruptOnly = false;
  disarm();
  EXPECT_TRUE(hit);
  ASSERT_TRUE(sealed);
  std::vector<unsigned char> out(8);
  unsigned int length = static_cast<unsigned int>(out.size());
  ASSERT_TRUE(device.aesDecrypt(envelope, out.data(), &length));
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), "text");
}

}  // namespace

#endif  // KESTRIN_WRAPPED_CRYPTO
