// SHA-256 of a byte string, raw or as the lower-case hexadecimal text the
// service's records and comparisons use. Pure and thread-safe.
#ifndef PARVEL_INTERNAL_BASE_DIGEST_H_
#define PARVEL_INTERNAL_BASE_DIGEST_H_

#include <array>
#include <string>
#include <string_view>

namespace parvel::base {

using SHA256Digest = std::array<unsigned char, 32>;

SHA256Digest SHA256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_DIGEST_H_
