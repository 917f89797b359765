#include "internal/base/digest.h"

#include <sodium.h>

#include "internal/base/encoding.h"

namespace parvel::base {

SHA256Digest SHA256(std::string_view bytes) {
  SHA256Digest out;
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

std::string SHA256Hex(std::string_view bytes) {
  const SHA256Digest d = SHA256(bytes);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace parvel::base
