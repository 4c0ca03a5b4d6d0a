// Null and empty arguments to the device class get their fixed answers:
// nothing is dereferenced, nothing is written where no room was given, and
// no box is opened for want of a serial.
#include <cstring>
#include <map>
#include <string>

#include "fixture.h"

namespace {

class NullArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::registerAes();
    sim::reset();
  }
  void TearDown() override { sim::reset(); }
};

TEST_F(NullArguments, NoSerialMatchesNoBox) {
  sim::BoxOptions options;
  options.serial = "KSTRNULLARG1";
  auto box = sim::plug(options);

  kestrin unnamed(nullptr);
  EXPECT_EQ(unnamed.serialNumberText(), "");
  // 3: no box with that serial (the empty one) is plugged.
  EXPECT_EQ(unnamed.connectBox(), 3);
  kestrin named("KSTRNULLARG1");
  EXPECT_EQ(named.connectBox(nullptr), 3);
  EXPECT_FALSE(named.connectedFlag());
  EXPECT_TRUE(box->requests().empty());

  // A box without a serial string among them: 1, as for any unmatched serial.
  sim::BoxOptions bare;
  bare.serial = "KSTRNULLARG2";
  bare.hasSerial = false;
  sim::plug(bare);
  EXPECT_EQ(unnamed.connectBox(nullptr), 1);

  // Nothing to open and no identifiers to read: no handle, type 0.
  EXPECT_EQ(named.connectPath(nullptr), nullptr);
  EXPECT_FALSE(named.connectedFlag());
  EXPECT_EQ(kestrin::getBoxType(nullptr), 0);
  // The box is still there for the right serial.
  EXPECT_EQ(named.connectBox(), 0);
}

TEST_F(NullArguments, OpeningAnEnvelopeNeedsRoomAndALength) {
  sim::BoxOptions options;
  options.serial = "KSTRNULLARG3";
  testing_support::ConnectedBox c = testing_support::connectToNewBox(options);
  const fixture::Key key = c.box->key();
  const std::string envelope = fixture::seal(key, "print(1)");
  const std::string empty = fixture::seal(key, "");

  unsigned char out[16];
  std::memset(out, 0x77, sizeof out);
  EXPECT_FALSE(c.device->aesDecrypt(envelope, out, nullptr));
  EXPECT_EQ(out[0], 0x77) << "written without a length";
  unsigned int length = 8;
  EXPECT_FALSE(c.device->aesDecrypt(envelope, nullptr, &length));
  EXPECT_EQ(length, 8u);
  // No room and nothing to put there: an envelope of no plaintext opens.
  length = 0;
  EXPECT_TRUE(c.device->aesDecrypt(empty, nullptr, &length));
  EXPECT_EQ(length, 0u);
  length = 0;
  EXPECT_FALSE(c.device->aesDecrypt(envelope, nullptr, &length));

  // A script of no bytes sends nothing and is no failure; a missing script
  // of some length is one.
  c.box->clearRequests();
  EXPECT_EQ(c.device->runLua(nullptr, 0), kestrin::Result::ok);
  EXPECT_EQ(c.device->runLua(nullptr, 5), kestrin::Result::badLength);
  EXPECT_TRUE(c.box->requests().empty());
}

TEST_F(NullArguments, TextHelpersIgnoreNull) {
  kestrin::trim(nullptr);
  kestrin::editMap(nullptr, "key", "value");
  std::map<std::string, std::string> map{{"key", "old"}};
  kestrin::editMap(&map, "key", "new");
  EXPECT_EQ(map.at("key"), "new");
  char text[] = "  \t padded \n";
  kestrin::trim(text);
  EXPECT_STREQ(text, "padded");
}

}  // namespace
