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

// The volume names the layers give: a FUSE mount's device numbers, or the
// extracting stand-in's.
bool IsImageDevice(const std::string& device) {
  return device.starts_with("fuse:") || device.starts_with("extract:");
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
    // The FUSE layer reads this from the mount (ST_RDONLY); the extracting
    // stand-in, which has no mount of its own, answers for its trees.
    if (!attached.read_only) continue;
    if (Resolved(attached.mount) != path) continue;
    return InstallDisk{*path, attached.device, attached.image, attached.fsid};
  }
  return std::nullopt;
}

bool InstallDisk::Eject(platform::DiskImages& images) const {
  if (At(images, mount) != *this) return false;
  return images.Detach(base::Context::Background(), mount, /*force=*/false).has_value();
}

}  // namespace parvel::installer
