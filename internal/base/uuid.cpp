#include "internal/base/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "internal/base/encoding.h"

namespace parvel::base {

Result<std::string> RandomUUID() {
  std::array<unsigned char, 16> b{};
  size_t filled = 0;
  while (filled < b.size()) {
    const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("getrandom", errno));
    }
    filled += static_cast<size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  const std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace parvel::base
