// DiskImages over FUSE: squashfs images mounted by squashfuse, detached with
// fusermount3, listed from the mount table.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_SQUASHFUSE_DISK_IMAGES_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_SQUASHFUSE_DISK_IMAGES_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/disk_images.h"

namespace parvel::platform::linux_os {

struct SquashfuseOptions {
  std::string squashfuse = "/usr/bin/squashfuse";
  std::string fusermount = "/usr/bin/fusermount3";
  std::chrono::steady_clock::duration attach_limit = kAttachLimit;
  std::chrono::steady_clock::duration detach_limit = kDetachLimit;
  std::string mountinfo = "/proc/self/mountinfo";
};

class SquashfuseDiskImages final : public DiskImages {
 public:
  explicit SquashfuseDiskImages(SquashfuseOptions options = {});

  base::Status Attach(const base::Context& ctx, const std::string& image,
                      const std::string& mount) override;
  base::Status Detach(const base::Context& ctx, const std::string& mount, bool force) override;
  base::Result<std::vector<AttachedImage>> List() override;

 private:
  SquashfuseOptions options_;
};

// The FUSE images of a mountinfo text (its escapes undone).
std::vector<AttachedImage> ParseFuseMountInfo(std::string_view text);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_SQUASHFUSE_DISK_IMAGES_H_
