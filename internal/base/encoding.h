// Byte encodings: base64 (standard padded, URL-safe unpadded) and hex.
//
// The base64 decoders are strict: they refuse characters outside the
// alphabet, wrong padding, and non-canonical trailing bits, so that one byte
// string has one text. Hex is written in lower case and read in either.
#ifndef PARVEL_INTERNAL_BASE_ENCODING_H_
#define PARVEL_INTERNAL_BASE_ENCODING_H_

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::base {

std::string Base64Encode(std::string_view bytes);
void AppendBase64(std::string& out, std::string_view bytes);  // Base64Encode, appended
Result<std::string> Base64Decode(std::string_view text);

std::string Base64URLEncode(std::string_view bytes);  // unpadded
Result<std::string> Base64URLDecode(std::string_view text);

std::string HexEncode(std::string_view bytes);  // lower case
Result<std::string> HexDecode(std::string_view text);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_ENCODING_H_
