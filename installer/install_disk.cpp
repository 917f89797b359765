#include "installer/install_disk.h"

#include <climits>
#include <cstdlib>

#include "internal/base/context.h"

namespace parvel::installer {
namespace {

std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The volumes the installer detaches: a FUSE mount's device numbers, or the
// extracting stand-in's.
bool IsDetachable(const std::string& device) {
  return device.starts_with("fuse:") || device.starts_with("extract:");
}

// The volume names the layers give: those, or a loop device that the
// desktop's disk-image mounter set up.
bool IsImageDevice(const std::string& device) {
  return IsDetachable(device) || device.starts_with("/dev/loop");
}

}  // namespace

std::optional<InstallDisk> InstallDisk::At(platform::DiskImages& images,
                                           const std::string& folder) {
  auto path = Resolved(folder);
  if (!path) return std::nullopt;
  auto listed = images.List();
  if (!listed) return std::nullopt;
  for (const auto& attached : *listed) {
    if (!attached.image.starts_with("/") || !IsImageDevice(attached.device)) continue;
    // The layer answers: from the mount's flags, the daemon that serves it
    // or the loop device; the extracting stand-in for its trees.
    if (!attached.read_only) continue;
    if (Resolved(attached.mount) != path) continue;
    return InstallDisk{*path, attached.device, attached.image, attached.fsid};
  }
  return std::nullopt;
}

bool InstallDisk::Eject(platform::DiskImages& images) const {
  // A loop mount is the desktop's: the user ejects it there.
  if (!IsDetachable(device) || At(images, mount) != *this) return false;
  return images.Detach(base::Context::Background(), mount, /*force=*/false).has_value();
}

}  // namespace parvel::installer
