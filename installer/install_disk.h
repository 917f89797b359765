// The release image the installer runs from: one attached read-only image
// and the folder it is mounted on, named so that any remount, another image
// file or another mount point makes two values unequal.
#ifndef PARVEL_INSTALLER_INSTALL_DISK_H_
#define PARVEL_INSTALLER_INSTALL_DISK_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/platform/disk_images.h"

namespace parvel::installer {

struct InstallDisk {
  std::string mount;       // mount folder, links resolved
  std::string device;      // the layer's volume name, e.g. "fuse:0:41" or "/dev/loop0"
  std::string image;       // absolute path of the image file
  uint64_t filesystem = 0;  // the mount's id; a remount gets another

  bool operator==(const InstallDisk&) const = default;

  // The attached read-only image mounted exactly at folder (links
  // resolved); nothing for any other folder or on any failure.
  static std::optional<InstallDisk> At(platform::DiskImages& images, const std::string& folder);

  // Detaches the image when it is still this very one (bounded by the
  // layer's detach limit); false when it is not, the detach failed, or it
  // lies on a loop device, which the desktop mounted and ejects.
  bool Eject(platform::DiskImages& images) const;
};

}  // namespace parvel::installer

#endif  // PARVEL_INSTALLER_INSTALL_DISK_H_
