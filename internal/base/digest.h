// SHA-256 of a byte string, raw or as the lower-case hexadecimal text the
// service's records and comparisons use, and of a stream fed in pieces (the
// files of a bundle, an image). OpenSSL's implementation: it uses the CPU's
// SHA instructions, several times faster than a portable one over the
// hundreds of megabytes an identity check reads. Pure and thread-safe.
#ifndef PARVEL_INTERNAL_BASE_DIGEST_H_
#define PARVEL_INTERNAL_BASE_DIGEST_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // libcrypto's digest context

namespace parvel::base {

using SHA256Digest = std::array<unsigned char, 32>;

SHA256Digest SHA256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

// One digest over bytes given in pieces. Final ends it; a finished hasher
// takes nothing more.
class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(const SHA256Hasher&) = delete;
  SHA256Hasher& operator=(const SHA256Hasher&) = delete;

  void Update(const void* data, size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  SHA256Digest Final();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_DIGEST_H_
