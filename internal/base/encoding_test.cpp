/*
 * Tests the codecs by round trips over inputs whose lengths cover every tail of a three-byte
 * group, by fixed expected texts, and by texts the strict decoders must refuse. It also checks
 * that SHA-256 over one call and over uneven pieces agree.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include "internal/base/digest.h"

namespace parvel::base {
namespace {

TEST(EncodingTest, Base64RoundTrips) {
  // Lengths 0 to 6 give tails of zero, one and two bytes, with and without a whole group before
  // them; the three-byte string adds a NUL and high bytes.
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\xfe", 3)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
    EXPECT_EQ(*Base64URLDecode(Base64URLEncode(s)), s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // Bytes 0xfb 0xff reach symbols 62 and 63, the only two where the alphabets differ.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  // Every byte value, against Python's base64.
  std::string every(256, '\0');
  for (int b = 0; b < 256; ++b) every[b] = static_cast<char>(b);
  EXPECT_EQ(Base64Encode(every),
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7"
      "PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3"
      "eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKz"
      "tLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v"
      "8PHy8/T19vf4+fr7/P3+/w==");
  EXPECT_EQ(Base64URLEncode(every),
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7"
      "PD0-P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3"
      "eHl6e3x9fn-AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq-wsbKz"
      "tLW2t7i5uru8vb6_wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t_g4eLj5OXm5-jp6uvs7e7v"
      "8PHy8_T19vf4-fr7_P3-_w");
}

TEST(EncodingTest, Base64IsStrict) {
  // Each text breaks one rule: length, nonzero trailing bits, a newline, missing padding, '='
  // inside the data, a one-symbol group, and symbols of the URL alphabet.
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v\nYg==", "Zm9vYg", "Zm=vYg==", "Z===", "-_8="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  // The URL decoder refuses padding, nonzero trailing bits, a one-symbol group and symbols of the
  // standard alphabet.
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
  // In pieces that straddle the 64-byte blocks, the same digest.
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i % 26);
  SHA256Hasher hasher;
  // Pieces of 1, 3, 7, 15 and more bytes end at varied offsets inside the 64-byte blocks; substr
  // cuts the last piece short at the end of text.
  for (size_t at = 0, piece = 1; at < text.size(); at += piece, piece = piece * 2 + 1) {
    hasher.Update(std::string_view(text).substr(at, piece));
  }
  EXPECT_EQ(hasher.Final(), SHA256(text));
}

}  // namespace
}  // namespace parvel::base
