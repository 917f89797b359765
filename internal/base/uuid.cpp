/*
 * Makes a version 4 UUID: sixteen bytes from getrandom, the version and variant bits set, then
 * lower-case hex with dashes.
 */
#include "internal/base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace parvel::base {

Result<std::string> RandomUUID() {
  std::array<unsigned char, 16> b{};
  size_t filled = 0;
  while (filled < b.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted, so it is called until all
    // sixteen bytes are filled.
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", errno));
    }
    filled += static_cast<size_t>(n);
  }
  // The high nibble of byte 6 becomes 4, the version; the top two bits of byte 8 become 10, the
  // variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(36, '-');
  char* o = text.data();
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // past a dash
    *o++ = kDigits[b[i] >> 4];
    *o++ = kDigits[b[i] & 15];
  }
  return text;
}

}  // namespace parvel::base
