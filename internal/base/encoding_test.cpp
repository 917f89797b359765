#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include "internal/base/digest.h"

namespace parvel::base {
namespace {

TEST(EncodingTest, Base64RoundTrips) {
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
}

TEST(EncodingTest, Base64IsStrict) {
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v\nYg==", "Zm9vYg", "Zm=vYg==", "Z===", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"Zm9vYg==", "-_9", "Z", "+/8"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(EncodingTest, Hex) {
  EXPECT_EQ(HexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(HexDecode("0"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(EncodingTest, SHA256Hex) {
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace parvel::base
