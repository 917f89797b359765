// The one place that picks the DiskImages realisation, fixed when the build
// is configured (no run-time switch can turn checks into extraction).
#include <memory>

#include "app/updates/update_temp_dir.h"
#include "internal/base/files.h"
#include "internal/base/user_dirs.h"

#if PARVEL_DISK_IMAGES_EXTRACT
#include "internal/platform/fake/extracting_disk_images.h"
#else
#include "internal/platform/linux/squashfuse_disk_images.h"
#endif

namespace parvel::app::updates {

std::unique_ptr<platform::DiskImages> NewDiskImages() {
#if PARVEL_DISK_IMAGES_EXTRACT
  // The registry lives beside the work folders so every process of the
  // user sees the same attached images; without that folder every call fails.
  std::string registry;
  if (auto dir = UpdateTempDir()) registry = base::JoinPath(*dir, "extracted-images");
  return std::make_unique<platform::fake::ExtractingDiskImages>(
      platform::fake::ExtractingOptions{.registry = registry});
#else
  return std::make_unique<platform::linux_os::SquashfuseDiskImages>();
#endif
}

}  // namespace parvel::app::updates
