// Read-only disk images: a release image attached at a mount folder of the
// caller's, detached again, and the attached ones listed.
//
// Every tool run is bounded: an attach that has not finished within
// kAttachLimit, or a detach within kDetachLimit, has its process group
// killed and fails (after an attach, a forced detach of the folder is tried
// first), so a hung tool never holds a caller's locks for good.
// Thread-safe: calls share no state beyond the system's mount table.
#ifndef PARVEL_INTERNAL_PLATFORM_DISK_IMAGES_H_
#define PARVEL_INTERNAL_PLATFORM_DISK_IMAGES_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::platform {

inline constexpr std::chrono::seconds kAttachLimit{120};
inline constexpr std::chrono::seconds kDetachLimit{30};

struct AttachedImage {
  std::string image;   // absolute path of the image file
  std::string mount;   // absolute path of the mount folder
  std::string device;  // the volume's device, e.g. "fuse:0:41"
  uint64_t fsid = 0;   // changes whenever the image is attached anew
  bool read_only = false;

  bool operator==(const AttachedImage&) const = default;
};

class DiskImages {
 public:
  virtual ~DiskImages() = default;

  // Attaches image read-only, without devices or set-id bits, at mount (an
  // existing empty folder). Fails when the tool fails or its time is up.
  virtual base::Status Attach(const base::Context& ctx, const std::string& image,
                              const std::string& mount) = 0;
  // Detaches the image at mount; force detaches it even while busy (lazily).
  virtual base::Status Detach(const base::Context& ctx, const std::string& mount,
                              bool force) = 0;
  // The images attached now, in mount order.
  virtual base::Result<std::vector<AttachedImage>> List() = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_DISK_IMAGES_H_
