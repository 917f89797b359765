// Byte encodings: base64 of either alphabet has one text per byte string,
// so a decoded text encodes back to itself; hex reads either letter case
// and writes lower case; every byte string survives encoding and decoding.
#include "fuzz/replay.h"
#include "internal/base/encoding.h"

namespace {

using namespace parvel::base;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto bytes = Base64Decode(input)) PARVEL_FUZZ_CHECK(Base64Encode(*bytes) == input);
  if (auto bytes = Base64URLDecode(input)) PARVEL_FUZZ_CHECK(Base64URLEncode(*bytes) == input);
  if (auto bytes = HexDecode(input)) PARVEL_FUZZ_CHECK(HexEncode(*bytes) == Lower(input));

  PARVEL_FUZZ_CHECK(Base64Decode(Base64Encode(input)).value() == input);
  PARVEL_FUZZ_CHECK(Base64URLDecode(Base64URLEncode(input)).value() == input);
  PARVEL_FUZZ_CHECK(HexDecode(HexEncode(input)).value() == input);
  return 0;
}
