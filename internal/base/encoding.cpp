/*
 * Implements the base64 and hex codecs. Encoding goes through EncodeTo, which sizes the output
 * once and writes each three-byte group as two look-ups in a compile-time table of symbol pairs.
 * Decode builds a reverse index of the alphabet on each call and gathers six bits per symbol,
 * writing a byte whenever eight are ready. The public functions only pick the alphabet and whether
 * padding is written or required.
 */
#include "internal/base/encoding.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace parvel::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The two symbols of every 12 bits: a group of three bytes is two look-ups.
using SymbolPairs = std::array<std::array<char, 2>, 4096>;

// Index v is a 12-bit value: its high six bits pick the first symbol, its low six the second; for
// example v = 65 gives alphabet[1] twice.
constexpr SymbolPairs PairsOf(std::string_view alphabet) {
  SymbolPairs pairs{};
  for (size_t v = 0; v < pairs.size(); ++v) pairs[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return pairs;
}

constexpr SymbolPairs kStdPairs = PairsOf(kStd);
constexpr SymbolPairs kURLPairs = PairsOf(kURL);

// Appends the encoding of in to out.
void EncodeTo(std::string& out, std::string_view in, std::string_view alphabet, bool pad) {
  const size_t whole = in.size() / 3;
  const size_t rest = in.size() - whole * 3;
  const size_t at = out.size();
  // Four symbols per whole group, plus, for a tail of one or two bytes, four padded symbols or
  // rest + 1 bare ones; 5 bytes give 8 padded or 7 unpadded.
  out.resize(at + whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + at;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  // Only kStd and kURL are passed in; comparing contents picks the matching pair table, while the
  // tail below indexes alphabet directly.
  const SymbolPairs& pairs = alphabet == kStd ? kStdPairs : kURLPairs;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // v holds 24 bits; v >> 12 and v & 0xFFF are its two 12-bit halves, each written as two
    // symbols.
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  if (rest == 1) {
    // A lone tail byte is 8 bits: the two symbols carry them, the second with four zero bits below
    // its two data bits.
    uint32_t v = byte(i) << 16;
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (rest == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    *o++ = alphabet[v >> 18 & 63];
    *o++ = alphabet[v >> 12 & 63];
    *o++ = alphabet[v >> 6 & 63];
    if (pad) *o++ = '=';
  }
}

std::string Encode(std::string_view in, std::string_view alphabet, bool pad) {
  std::string out;
  EncodeTo(out, in, alphabet, pad);
  return out;
}

Result<std::string> Decode(std::string_view in, std::string_view alphabet, bool padded) {
  std::array<int8_t, 256> index;
  index.fill(-1);
  // Symbols outside the alphabet, '=' included, keep -1 and are refused in the loop.
  for (size_t k = 0; k < alphabet.size(); ++k) index[static_cast<unsigned char>(alphabet[k])] = k;

  size_t data_len = in.size();
  if (padded) {
    if (in.size() % 4 != 0) return Fail("illegal base64 data: length");
    // At most two trailing '=' are stripped; a third, or one in the middle, is then an unknown
    // symbol.
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
    if (data_len > 0 && in[data_len - 1] == '=') --data_len;
  } else if (in.size() % 4 == 1) {
    return Fail("illegal base64 data: length");
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t k = 0; k < data_len; ++k) {
    int8_t v = index[static_cast<unsigned char>(in[k])];
    if (v < 0) return Fail("illegal base64 data at input byte " + std::to_string(k));
    // acc is shifted without clearing; high bits fall off the 32-bit value and only the low bits +
    // 8 are ever read.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero, and a group cannot end after one symbol.
  if (data_len % 4 == 1) return Fail("illegal base64 data: length");
  // With "Zm9vYh==" the last group leaves bits = 4, and 'h' sets one of those four low bits, so it
  // is refused; 'g' leaves them zero and is accepted.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: trailing bits");
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }
void AppendBase64(std::string& out, std::string_view bytes) { EncodeTo(out, bytes, kStd, true); }
Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64URLEncode(std::string_view bytes) { return Encode(bytes, kURL, false); }
Result<std::string> Base64URLDecode(std::string_view text) { return Decode(text, kURL, false); }

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char c : bytes) {
    *o++ = kDigits[c >> 4];
    *o++ = kDigits[c & 15];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // Odd lengths are refused first, so text[i + 1] below is always in range.
  if (text.size() % 2 != 0) return Fail("invalid hex: odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail("invalid hex digit");
    // The first digit of each pair is the high nibble, so "AB" becomes 0xab.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace parvel::base
