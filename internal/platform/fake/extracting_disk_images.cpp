/*
 * Attaches a disk image by unpacking it into its mount folder with unsquashfs and removing every
 * write bit, and detaches it by emptying that folder again. A Registry file lists fsid, image and
 * mount per line, and each Registry object holds an exclusive flock on it until it closes the
 * file. Attach, Detach and List each open the registry, so their calls are serialized across
 * processes. Attach requires that no entry already names the mount before it unpacks. Detach
 * clears the tree before dropping the entry, so a failed clear leaves the image registered.
 */
#include "internal/platform/fake/extracting_disk_images.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::fake {
namespace {

// realpath resolves links and relative parts so the same folder always compares equal in the
// registry; it fails when path does not exist.
base::Result<std::string> Absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return base::Fail(base::SysError("realpath", path, errno));
  }
  return std::string(buf);
}

// The registry: one line per attached image, "fsid\timage\tmount", read and
// rewritten under an exclusive lock on the file itself.
class Registry {
 public:
  static base::Result<Registry> Open(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the registry's last element is a symbolic link.
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return base::Fail(base::SysError("open", path, errno));
    // Retried while a signal interrupts the wait; Read runs only once the lock is held, so it
    // never sees another process's half-written file.
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Fail(base::SysError("flock", path, errno));
    }
    Registry r(path, std::move(fd));
    PARVEL_RETURN_IF_ERROR(r.Read());
    return r;
  }

  std::vector<AttachedImage>& images() { return images_; }

  base::Status Write() {
    std::string text;
    for (const auto& i : images_) text += fmt::format("{}\t{}\t{}\n", i.fsid, i.image, i.mount);
    // Truncates and rewinds before writing, because Read left the file offset at the end of the
    // old text.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
      return base::Fail(base::SysError("truncate", path_, errno));
    }
    return base::WriteAll(fd_.get(), text, path_);
  }

 private:
  Registry(std::string path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  base::Status Read() {
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::SysError("read", path_, errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t a = line.find('\t');
      size_t b = a == std::string_view::npos ? a : line.find('\t', a + 1);
      // A line without two tabs is skipped; an unparsable fsid reads as 0 through strtoull.
      if (b == std::string_view::npos) continue;
      AttachedImage image;
      image.fsid = std::strtoull(std::string(line.substr(0, a)).c_str(), nullptr, 10);
      image.image = std::string(line.substr(a + 1, b - a - 1));
      image.mount = std::string(line.substr(b + 1));
      // The device is not stored but rebuilt from the fsid, e.g. fsid 42 gives "extract:42".
      image.device = fmt::format("extract:{}", image.fsid);
      image.read_only = true;
      images_.push_back(std::move(image));
    }
    return base::Ok();
  }

  std::string path_;
  base::UniqueFd fd_;
  std::vector<AttachedImage> images_;
};

int DropWriteBits(const char* path, const struct stat* st, int type, FTW*) {
  // Links are skipped because chmod would change the file they point to.
  if (type == FTW_SL) return 0;
  // The mask 07555 keeps set-id, sticky, read and execute bits and drops every write bit, e.g.
  // 0755 becomes 0555.
  return ::chmod(path, st->st_mode & 07555) == 0 ? 0 : -1;
}

int AddOwnerWrite(const char* path, const struct stat* st, int type, FTW*) {
  // The walk is pre-order, so each folder gets owner rwx before nftw reads into it and before its
  // entries are removed; files can be unlinked whatever their own mode.
  if (type != FTW_D) return 0;
  return ::chmod(path, (st->st_mode & 07777) | 0700) == 0 ? 0 : -1;
}

// Empties mount (whose tree has no write bits) and leaves the folder 0700.
base::Status ClearTree(const std::string& mount) {
  if (::nftw(mount.c_str(), AddOwnerWrite, 32, FTW_PHYS) != 0) {
    return base::Fail(base::SysError("chmod", mount, errno));
  }
  DIR* dir = ::opendir(mount.c_str());
  if (dir == nullptr) return base::Fail(base::SysError("opendir", mount, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // Only the entries are removed, so the mount folder itself stays for a later attach.
  for (const auto& name : names) PARVEL_RETURN_IF_ERROR(base::RemoveAll(base::JoinPath(mount, name)));
  return base::Chmod(mount, 0700);
}

}  // namespace

ExtractingDiskImages::ExtractingDiskImages(ExtractingOptions options)
    : options_(std::move(options)) {}

base::Status ExtractingDiskImages::Attach(const base::Context& ctx, const std::string& image,
                                          const std::string& mount) {
  PARVEL_ASSIGN_OR_RETURN(std::string image_path, Absolute(image));
  PARVEL_ASSIGN_OR_RETURN(std::string mount_path, Absolute(mount));
  // A tab or newline in either path would break the registry's line format.
  if (image_path.find_first_of("\t\n") != std::string::npos ||
      mount_path.find_first_of("\t\n") != std::string::npos) {
    return base::Fail("attach " + image_path + ": unsupported path");
  }
  PARVEL_ASSIGN_OR_RETURN(Registry registry, Registry::Open(options_.registry));
  auto& images = registry.images();
  // This check runs under the registry lock, which stays held through the unpack, so a second
  // attach to the same mount waits and then fails.
  if (std::any_of(images.begin(), images.end(),
                  [&](const AttachedImage& i) { return i.mount == mount_path; })) {
    return base::Fail("attach " + image_path + ": " + mount_path + " is in use");
  }
  base::ProcessOptions options;
  options.timeout = options_.attach_limit;
  options.max_stderr = 4096;
  auto run = base::RunCommand(ctx, options_.unsquashfs,
                              {"-no-progress", "-no-xattrs", "-f", "-d", mount_path, image_path},
                              options);
  // FTW_DEPTH visits a folder's contents before the folder, so each folder keeps its write bit
  // until its entries are done. On failure, why is the tool's error or the chmod errno, and the
  // clear's own result is dropped so that this error is reported.
  if (!run || ::nftw(mount_path.c_str(), DropWriteBits, 32, FTW_PHYS | FTW_DEPTH) != 0) {
    base::Error why = run ? base::SysError("chmod", mount_path, errno) : run.error();
    (void)ClearTree(mount_path);
    return base::Fail(base::Wrap(why, "attach " + image_path));
  }
  // A fresh identity per attach, as a remount gets.
  std::random_device random;
  // random_device yields unsigned int, so two draws are combined to fill the 64 bits.
  uint64_t fsid = (uint64_t{random()} << 32) | random();
  images.push_back({image_path, mount_path, fmt::format("extract:{}", fsid), fsid, true});
  // The entry is added only after a successful unpack and chmod.
  return registry.Write();
}

base::Status ExtractingDiskImages::Detach(const base::Context&, const std::string& mount, bool) {
  PARVEL_ASSIGN_OR_RETURN(std::string mount_path, Absolute(mount));
  PARVEL_ASSIGN_OR_RETURN(Registry registry, Registry::Open(options_.registry));
  auto& images = registry.images();
  auto it = std::find_if(images.begin(), images.end(),
                         [&](const AttachedImage& i) { return i.mount == mount_path; });
  // A mount that is not in the registry fails, and nothing on disk is touched.
  if (it == images.end()) return base::Fail("detach " + mount_path + ": not attached");
  PARVEL_RETURN_IF_ERROR(ClearTree(mount_path));
  images.erase(it);
  return registry.Write();
}

base::Result<std::vector<AttachedImage>> ExtractingDiskImages::List() {
  PARVEL_ASSIGN_OR_RETURN(Registry registry, Registry::Open(options_.registry));
  // The images are moved out before the registry goes out of scope and its lock is released.
  return std::move(registry.images());
}

}  // namespace parvel::platform::fake
