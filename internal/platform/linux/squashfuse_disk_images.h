// DiskImages over FUSE: squashfs images mounted by squashfuse, detached with
// fusermount3, listed from the mount table.
//
// List names the images mounted the usual ways, each read-only:
// - the mounts this layer makes: a FUSE mount whose source (fsname) is the
//   absolute image path, read-only by its mount flags;
// - a plain `squashfuse IMAGE DIR` (source "squashfuse", flags "rw"): named
//   by its FUSE daemon, the one process of the user that holds the mount's
//   FUSE connection (its /dev/fuse descriptor's "fuse_connection" in
//   fdinfo), runs the squashfuse program and was started by this user;
//   the image is the file it holds open that its archive operand names.
//   Such a mount is read-only because squashfuse serves no writes. A
//   kernel that does not show the connection leaves it unnamed;
// - a squashfs on a read-only loop device (the desktop's disk-image
//   mounter, `udisksctl loop-setup -r`): the image is the loop's backing
//   file, while it has not been removed.
// Nothing on the mounted file systems is asked: a hung daemon never blocks
// a listing.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_SQUASHFUSE_DISK_IMAGES_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_SQUASHFUSE_DISK_IMAGES_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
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
  std::string sys_block = "/sys/block";
  // The user whose plain FUSE mounts count; the effective user when unset.
  std::optional<uid_t> user = std::nullopt;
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

// The FUSE images of a mountinfo text (its escapes undone) whose source
// names the image: the fsname form.
std::vector<AttachedImage> ParseFuseMountInfo(std::string_view text);

// The archive operand of a squashfuse command line (argv[0] first): its
// first operand that is no option; nothing without one.
std::optional<std::string> SquashfuseArchive(const std::vector<std::string>& argv);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_SQUASHFUSE_DISK_IMAGES_H_
