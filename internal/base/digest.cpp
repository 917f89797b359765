#include "internal/base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "internal/base/encoding.h"

namespace parvel::base {
namespace {

// Fetched once: an implicit fetch on every init costs more than hashing a
// short text.
const EVP_MD* Algorithm() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) std::abort();  // a libcrypto without SHA-256 is not one we run on
    return fetched;
  }();
  return md;
}

void Check(int ok) {
  // Only an allocation failure makes these fail.
  if (ok != 1) std::abort();
}

}  // namespace

SHA256Hasher::SHA256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) std::abort();
  Check(EVP_DigestInit_ex2(ctx_, Algorithm(), nullptr));
}

SHA256Hasher::~SHA256Hasher() { EVP_MD_CTX_free(ctx_); }

void SHA256Hasher::Update(const void* data, size_t size) {
  Check(EVP_DigestUpdate(ctx_, data, size));
}

SHA256Digest SHA256Hasher::Final() {
  SHA256Digest out;
  Check(EVP_DigestFinal_ex(ctx_, out.data(), nullptr));
  return out;
}

SHA256Digest SHA256(std::string_view bytes) {
  SHA256Digest out;
  Check(EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, Algorithm(), nullptr));
  return out;
}

std::string SHA256Hex(std::string_view bytes) {
  const SHA256Digest d = SHA256(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace parvel::base
