/*
 * Normalises text read from the system: a hardware UUID is trimmed, checked against the 8-4-4-4-12
 * hexadecimal layout and upper-cased, and a system value is trimmed and held to a byte limit; any
 * failure gives this file's single error for that kind of value.
 */
#include "internal/platform/system_info.h"

#include <cctype>

namespace parvel::platform {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> ValidateHardwareUUID(std::string_view text) {
  std::string uuid(Trim(text));
  if (uuid.size() != 36) return base::Fail(ErrInvalidMacHardwareUUID);
  for (size_t i = 0; i < uuid.size(); ++i) {
    char& c = uuid[i];
    // Offsets 8, 13, 18 and 23 are the four hyphens of the 36 characters: 8 digits, hyphen, 4,
    // hyphen, 4, hyphen, 4, hyphen, 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return base::Fail(ErrInvalidMacHardwareUUID);
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return base::Fail(ErrInvalidMacHardwareUUID);
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return uuid;
}

base::Result<std::string> SystemValue(std::string_view text, size_t max_bytes) {
  std::string_view value = Trim(text);
  // The limit applies after trimming, so "  12\n" passes a limit of 2.
  if (value.empty() || value.size() > max_bytes) return base::Fail(ErrInvalidMacSystemInfo);
  return std::string(value);
}

}  // namespace parvel::platform
