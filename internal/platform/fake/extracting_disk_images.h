// DiskImages for machines where FUSE cannot mount: the image is unpacked by
// unsquashfs into the mount folder with every write bit removed, detaching
// removes the tree again, and a registry file (shared by every process that
// names it) answers List. Whatever checks the content runs unchanged.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_EXTRACTING_DISK_IMAGES_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_EXTRACTING_DISK_IMAGES_H_

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/disk_images.h"

namespace parvel::platform::fake {

struct ExtractingOptions {
  std::string registry;  // file listing the attached images (created on need)
  std::string unsquashfs = "/usr/bin/unsquashfs";
  std::chrono::steady_clock::duration attach_limit = kAttachLimit;
};

class ExtractingDiskImages final : public DiskImages {
 public:
  explicit ExtractingDiskImages(ExtractingOptions options);

  base::Status Attach(const base::Context& ctx, const std::string& image,
                      const std::string& mount) override;
  base::Status Detach(const base::Context& ctx, const std::string& mount, bool force) override;
  base::Result<std::vector<AttachedImage>> List() override;

 private:
  ExtractingOptions options_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_EXTRACTING_DISK_IMAGES_H_
