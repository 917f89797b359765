// Machine facts on Linux.
//
// The hardware UUID is derived from the machine identifier (/etc/machine-id)
// by HMAC-SHA-256 keyed with that identifier over the service's own name,
// so the value is stable for the machine, differs from what other programs
// derive, and does not reveal the machine identifier itself. It has the
// UUID version 4 and variant bits set and is written in upper case.
//
// The system information: "linux"; the version from os-release VERSION_ID;
// the build from os-release BUILD_ID, else the kernel release; the
// architecture in Go's naming ("amd64", "arm64", else the kernel's machine
// name); the model from the firmware's product name, else "unknown".
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_MACHINE_SYSTEM_INFO_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_MACHINE_SYSTEM_INFO_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/system_info.h"

namespace parvel::platform::linux_os {

struct MachineSources {
  std::string machine_id = "/etc/machine-id";
  // The first that exists is read.
  std::vector<std::string> os_release = {"/etc/os-release", "/usr/lib/os-release"};
  std::string dmi_product_name = "/sys/class/dmi/id/product_name";
  // Taken from uname() when not set.
  std::optional<std::string> machine;
  std::optional<std::string> kernel_release;
};

class MachineSystemInfo final : public SystemInfo {
 public:
  explicit MachineSystemInfo(MachineSources sources = {}) : sources_(std::move(sources)) {}

  base::Result<std::string> ReadHardwareUUID(const base::Context& ctx) override;
  base::Result<MacSystemInfo> ReadSystemInfo(const base::Context& ctx) override;

 private:
  MachineSources sources_;
};

// "x86_64" -> "amd64", "aarch64" -> "arm64", others unchanged.
std::string ArchitectureName(std::string_view machine);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_MACHINE_SYSTEM_INFO_H_
