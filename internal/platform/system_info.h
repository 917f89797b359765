// Facts about the machine the service runs on: the hardware UUID that serves
// as the device identifier, and the system description sent at enrollment.
//
// Both readers are stateless (every call reads again) and safe from any
// thread. A UUID read fails with the source's own error, with
// ErrHardwareUUIDNotFound when the source holds no identifier, or with
// ErrInvalidMacHardwareUUID; any failure of the system-information read is
// ErrInvalidMacSystemInfo, whatever its cause.
#ifndef PARVEL_INTERNAL_PLATFORM_SYSTEM_INFO_H_
#define PARVEL_INTERNAL_PLATFORM_SYSTEM_INFO_H_

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::platform {

inline const base::Error ErrInvalidMacHardwareUUID("invalid macOS IOPlatformUUID");
inline const base::Error ErrInvalidMacSystemInfo("invalid macOS system information");
inline const base::Error ErrHardwareUUIDNotFound("IOPlatformUUID not found");

struct MacSystemInfo {
  std::string OperatingSystem;
  std::string OperatingSystemVersion;
  std::string OperatingSystemBuild;
  std::string Architecture;
  std::string ModelIdentifier;

  bool operator==(const MacSystemInfo&) const = default;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The upper-case 8-4-4-4-12 hexadecimal UUID of this machine.
  virtual base::Result<std::string> ReadHardwareUUID(const base::Context& ctx) = 0;
  virtual base::Result<MacSystemInfo> ReadSystemInfo(const base::Context& ctx) = 0;
};

// Trims white space, upper-cases, and requires the 8-4-4-4-12 hexadecimal
// form; otherwise ErrInvalidMacHardwareUUID.
base::Result<std::string> ValidateHardwareUUID(std::string_view text);

// A system value as sent at enrollment: trimmed, 1 to max_bytes bytes;
// otherwise ErrInvalidMacSystemInfo.
base::Result<std::string> SystemValue(std::string_view text, size_t max_bytes = 64);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_SYSTEM_INFO_H_
