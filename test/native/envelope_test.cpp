// Envelopes opened and sealed with the key a box hands out.
#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

using testing_support::bytesOf;
using testing_support::fromHex;

namespace {

// NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt.
const char* const kNistKey = "2b7e151628aed2a6abf7158809cf4f3c";
// Four blocks of sixteen bytes, hence the 64 used as length and capacity below. Its first three
// bytes, 6bc1be, are what the three-byte envelope opens to.
const char* const kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710";
// base64(counter || ciphertext) of the example above: counter
// f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff (its first increment carries), ciphertext
// 874d6191b620e3261bef6864990db6ce 9806f66b7970fdff8617187bb9fffdff
// 5ae4df3edbd5d35e5b4f09020db03eab 1e031dda2fbe03d1792170a0f3009cee.
const std::string kNistEnvelope =
    "8PHy8/T19vf4+fr7/P3+/4dNYZG2IOMmG+9oZJkNts6YBvZreXD9/4YXGHu5//3/WuTfPtvV"
    "015bTwkCDbA+qx4DHdovvgPReSFwoPMAnO4=";
// The counter block with the first three ciphertext bytes (ends in "==").
const std::string kThreeByteEnvelope = "8PHy8/T19vf4+fr7/P3+/4dNYQ==";
// The counter block alone.
const std::string kCounterOnlyEnvelope = "8PHy8/T19vf4+fr7/P3+/w==";
// 15 bytes: one short of a counter block.
const std::string kFifteenBytes = "8PHy8/T19vf4+fr7/P3+";

// Connects one box whose key is the published example key, so fixed envelopes can be opened with
// the key the device fetched. The tests go through open(), whose fill pattern tells a buffer that
// was zeroed from one that was never written.
class EnvelopeTest : public fixture::ConnectedBoxTest {
 protected:
  void SetUp() override {
    // The base registers AES and has to run first, since the tests seal and open through
    // LibTomCrypt's cipher table.
    ConnectedBoxTest::SetUp();
    sim::BoxOptions options;
    options.serial = "KSTRENVELOPE";
    // With a random key the fixed envelopes would not open to the example's plaintext.
    options.randomKey = false;
    std::vector<uint8_t> key = fromHex(kNistKey);
    std::copy(key.begin(), key.end(), options.key.begin());
    connect(options);
  }

  // Opens `text` into a buffer of `capacity` bytes pre-filled with 0xAA.
  bool open(const std::string& text, unsigned int capacity, std::vector<uint8_t>* buffer,
            unsigned int* length) {
    // 0xAA is neither zero nor left from an earlier call, so both clearing and leaving alone can
    // be seen afterwards.
    buffer->assign(capacity, 0xAA);
    *length = capacity;
    // The length goes in as the capacity and comes back as the plaintext's length when opening
    // succeeds.
    return device().aesDecrypt(text, buffer->data(), length);
  }
};

TEST_F(EnvelopeTest, OpensTheNistExampleWithTheKeyFromTheBox) {
  std::vector<uint8_t> buffer;
  unsigned int length = 0;
  ASSERT_TRUE(open(kNistEnvelope, 64, &buffer, &length));
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(buffer, fromHex(kNistPlain));
}

// Each text against a capacity of 128: either it opens to the expected
// plaintext with zeros after it, or it fails with the buffer zeroed and the
// length untouched.
TEST_F(EnvelopeTest, Base64Rules) {
  const std::string nist = kNistEnvelope;
  // The envelope is 80 bytes, which is 26 groups of three and two left over, so it ends in exactly
  // one fill character. Dropping it leaves an incomplete last group.
  const std::string noFill = nist.substr(0, nist.size() - 1);
  std::string wrapped;
  // The 108 characters become five lines of 20 and one of 8, each ended by a carriage return and
  // line feed.
  for (std::size_t i = 0; i < nist.size(); i += 20) {
    wrapped += nist.substr(i, 20) + "\r\n";
  }
  struct Case {
    const char* what;
    std::string text;
    bool opens;
    // Read only for texts that open; an empty value there means an envelope with no plaintext,
    // which is a success.
    std::string plainHex;
  };
  // Characters outside the alphabet are skipped, fill must complete the last group with no letter
  // after it, and at least 16 bytes must come out. The fifteen-byte text is 20 valid characters
  // and fails only on that last rule. The final case has 200108 characters but 108 symbols, and
  // must still fit the capacity of 128.
  const std::vector<Case> cases = {
      {"plain", nist, true, kNistPlain},
      {"line breaks", wrapped, true, kNistPlain},
      {"blanks, tabs, foreign signs", " \t" + nist.substr(0, 30) + "-_*" + nist.substr(30) + " ",
       true, kNistPlain},
      {"line break after the fill", nist + "\n", true, kNistPlain},
      {"two fill characters", kThreeByteEnvelope, true, "6bc1be"},
      {"counter block only", kCounterOnlyEnvelope, true, ""},
      {"empty", "", false, ""},
      {"one character", "8", false, ""},
      {"two characters", "8P", false, ""},
      {"three characters", "8PH", false, ""},
      {"only fill", "====", false, ""},
      {"fill missing", noFill, false, ""},
      {"too much fill", nist + "====", false, ""},
      {"letter after fill",
       kThreeByteEnvelope.substr(0, kThreeByteEnvelope.size() - 2) + "=A=", false, ""},
      {"letter after fill, groups of four", nist + "AAA=", false, ""},
      {"decodes to 15 bytes", kFifteenBytes, false, ""},
      {"one letter and three fill", kCounterOnlyEnvelope + "A===", false, ""},
      {"far more skipped characters than symbols",
       std::string(100000, '\n') + nist + std::string(100000, ' '), true, kNistPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The length counted from the text agrees with what opening gives.
    uint64_t counted = 0;
    // The count takes no key and no buffer, so a caller can learn the size, or that the text is
    // malformed, before opening.
    ASSERT_EQ(kestrin::envelopePlainLength(c.text, &counted), c.opens);
    if (c.opens) {
      EXPECT_EQ(counted, fromHex(c.plainHex).size());
    }
    std::vector<uint8_t> buffer;
    unsigned int length = 0;
    bool opened = open(c.text, 128, &buffer, &length);
    ASSERT_EQ(opened, c.opens);
    if (c.opens) {
      std::vector<uint8_t> expected = fromHex(c.plainHex);
      ASSERT_EQ(length, expected.size());
      // Padding the expected bytes to the full capacity checks the tail too: 6bc1be must be
      // followed by 125 zeros.
      expected.resize(128, 0);
      EXPECT_EQ(buffer, expected);
    } else {
      EXPECT_EQ(length, 128u);
      EXPECT_EQ(buffer, std::vector<uint8_t>(128, 0));
    }
  }
}

TEST_F(EnvelopeTest, CapacityAroundThePlaintextLength) {
  std::vector<uint8_t> buffer;
  unsigned int length = 0;

  ASSERT_TRUE(open(kNistEnvelope, 64, &buffer, &length));
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(buffer, fromHex(kNistPlain));

  // One byte too few fails the whole operation: no shortened plaintext, and the 63 bytes are
  // zeroed.
  EXPECT_FALSE(open(kNistEnvelope, 63, &buffer, &length));
  EXPECT_EQ(length, 63u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(63, 0));

  // What the callers allocate is always enough.
  const unsigned int estimate =
      static_cast<unsigned int>(kestrin::estimatedSize(kNistEnvelope.size()));
  // For 108 characters the estimate is 4 * 72 = 288, well above the 64 needed.
  ASSERT_TRUE(open(kNistEnvelope, estimate, &buffer, &length));
  EXPECT_EQ(length, 64u);
}

TEST_F(EnvelopeTest, SealedEnvelopesOpenAgain) {
  std::string allBytes;
  // The cast wraps every 256 steps, so the text holds each byte value, zero bytes included, and
  // nothing may treat it as a terminated string.
  for (int i = 0; i < 1000; ++i) allBytes.push_back(static_cast<char>(i));
  for (const std::string& plain : {std::string(), std::string("abc"), allBytes}) {
    SCOPED_TRACE(plain.size());
    std::string envelope;
    ASSERT_TRUE(device().aesEncryptToString(plain, envelope));
    // Sixteen counter bytes plus the text, rounded up to groups of three, at four characters each.
    // Empty text gives 24, "abc" 28 and a thousand bytes 1356.
    EXPECT_EQ(envelope.size(), 4 * ((plain.size() + 16 + 2) / 3));

    std::vector<uint8_t> buffer;
    unsigned int length = 0;
    const unsigned int capacity =
        static_cast<unsigned int>(kestrin::estimatedSize(envelope.size()));
    ASSERT_TRUE(open(envelope, capacity, &buffer, &length));
    // Must stop the test on a mismatch, because the length bounds the range copied out of the
    // buffer next.
    ASSERT_EQ(length, plain.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), bytesOf(plain));
  }
}

// The seal's key stream must be AES under the box's key of the counter
// block it carries, then of that block plus one.
TEST_F(EnvelopeTest, SealUsesTheKeyAndTheCounterItCarries) {
  const std::vector<uint8_t> plain = fromHex(kNistPlain);
  std::string envelope;
  ASSERT_TRUE(device().aesEncryptToString(std::string(plain.begin(), plain.end()), envelope));

  // Room for the 16-byte counter block and 64 bytes of ciphertext, with nothing spare.
  std::vector<uint8_t> sealed(80);
  unsigned long sealedLength = sealed.size();
  ASSERT_EQ(base64_decode(reinterpret_cast<const unsigned char*>(envelope.data()), envelope.size(),
                          sealed.data(), &sealedLength),
            CRYPT_OK);
  ASSERT_EQ(sealedLength, 80u);

  // The expected stream is built from single-block AES calls rather than the library's counter
  // mode, so a wrong counter setup can't cancel out on both sides.
  symmetric_key schedule;
  const std::vector<uint8_t> key = fromHex(kNistKey);
  ASSERT_EQ(aes_setup(key.data(), 16, 0, &schedule), CRYPT_OK);
  uint8_t counter[16];
  // A copy, because the counter is stepped below while the sealed bytes are still being compared.
  std::copy(sealed.begin(), sealed.begin() + 16, counter);
  for (int block = 0; block < 2; ++block) {
    uint8_t stream[16];
    ASSERT_EQ(aes_ecb_encrypt(counter, stream, &schedule), CRYPT_OK);
    for (int i = 0; i < 16; ++i) {
      // Counter mode XORs the text with the key stream, so ciphertext XOR plaintext gives the
      // stream back. Block 1 starts at sealed byte 32 and plaintext byte 16.
      EXPECT_EQ(sealed[16 + block * 16 + i] ^ plain[block * 16 + i], stream[i])
          << "block " << block << " byte " << i;
    }
    // Adds one to the counter as a big-endian number: the loop moves to the byte on the left only
    // while a byte wraps to zero, so an ending of 00 ff becomes 01 00.
    for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
    }
  }
}

TEST_F(EnvelopeTest, TwoSealsOfTheSameTextDiffer) {
  std::string first, second;
  ASSERT_TRUE(device().aesEncryptToString("abc", first));
  ASSERT_TRUE(device().aesEncryptToString("abc", second));
  EXPECT_EQ(first.size(), 28u);
  // Sixteen bytes are 128 bits and 22 characters carry 132, so this prefix covers the counter
  // block. A repeated counter under one key would repeat the key stream.
  EXPECT_NE(first.substr(0, 22), second.substr(0, 22));
}

TEST_F(EnvelopeTest, NothingIsTouchedOnceTheBoxIsGone) {
  connection.box->unplug();
  // Checked first so that the device object already counts as disconnected when the envelope calls
  // are made.
  ASSERT_FALSE(device().isConnected());

  std::vector<uint8_t> buffer;
  unsigned int length = 0;
  EXPECT_FALSE(open(kNistEnvelope, 64, &buffer, &length));
  EXPECT_EQ(length, 64u);
  // Unlike a malformed text, which zeroes the buffer, a lost connection leaves it as it was.
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xAA));

  std::string envelope = "keep";
  EXPECT_FALSE(device().aesEncryptToString("abc", envelope));
  EXPECT_EQ(envelope, "keep");
}

TEST_F(EnvelopeTest, WithoutTheCipherNothingOpensOrSeals) {
  // The cipher table is shared by the whole process, so later tests depend on AES being registered
  // again. The results are therefore kept in variables and judged only after that.
  ASSERT_EQ(unregister_cipher(&aes_desc), CRYPT_OK);
  std::vector<uint8_t> buffer;
  unsigned int length = 0;
  bool opened = open(kNistEnvelope, 64, &buffer, &length);
  std::string envelope = "keep";
  bool sealed = device().aesEncryptToString("abc", envelope);
  testing_support::registerAes();

  EXPECT_FALSE(opened);
  EXPECT_EQ(length, 64u);
  // The connection is still there, so the buffer is cleared as on other failed openings, while the
  // sealing output keeps its old text.
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0));
  EXPECT_FALSE(sealed);
  EXPECT_EQ(envelope, "keep");
}

TEST(EnvelopeSize, EstimateIsFourTimesTwoThirdsRoundedDown) {
  // Rounding comes before the multiplication: 1000 gives 666 and then 2664, not the 2666 of 8000 /
  // 3. The last pair lies far beyond 32 bits, so the arithmetic has to be done in 64.
  const std::vector<std::pair<uint64_t, uint64_t>> cases = {
      {0, 0}, {1, 0},  {2, 4},       {3, 8},
      {4, 8}, {5, 12}, {1000, 2664}, {uint64_t{3} << 40, uint64_t{8} << 40}};
  for (const auto& c : cases) {
    EXPECT_EQ(kestrin::estimatedSize(c.first), c.second) << c.first;
  }
}

}  // namespace
