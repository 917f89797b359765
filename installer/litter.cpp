/*
 * Finds and removes work folders that installer runs leave behind. HoldFolder locks a folder
 * through its own descriptor. SweepStaleFolders lists candidate names, filters them by name, type,
 * owner and age, holds each one, and checks that the held descriptor is still the folder it judged
 * before calling RemoveTree. RemoveTree first makes unwritable folders writable so their contents
 * can be deleted.
 */
#include "installer/litter.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "internal/base/files.h"

namespace parvel::installer {
namespace {

// nftw callback: gives the owner rwx on each directory lacking owner write, so entries inside it
// can be unlinked. chmod failures are ignored, and returning 0 keeps the walk going.
int AddOwnerWrite(const char* path, const struct stat* st, int type, FTW*) {
  if (type == FTW_D && (st->st_mode & S_IWUSR) == 0) (void)::chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

}  // namespace

std::optional<base::UniqueFd> HoldFolder(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // With LOCK_NB, a folder held by another process fails at once and nothing is returned; only an
  // interrupted call is retried.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return fd;
}

base::Status RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A path that is already gone counts as removed.
    return errno == ENOENT ? base::Ok() : base::Fail(base::SysError("lstat", path, errno));
  }
  // FTW_PHYS keeps the walk off symlinks; 32 bounds how many directories nftw keeps open at once.
  if (S_ISDIR(st.st_mode)) (void)::nftw(path.c_str(), AddOwnerWrite, 32, FTW_PHYS);
  return base::RemoveAll(path);
}

bool IsUuidText(std::string_view text, bool upper_only) {
  // The text must be 36 characters: dashes at indexes 8, 13, 18 and 23 and hex digits everywhere
  // else. The c >= 'a' test rejects a-f after isxdigit has passed them.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) || (upper_only && c >= 'a')) {
      return false;
    }
  }
  return true;
}

void SweepStaleFolders(const std::string& dir, std::string_view prefix,
                       std::chrono::seconds min_age) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Names are collected first and the directory is closed before any removal, so deletions never
  // interleave with readdir.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && IsUuidText(name.substr(prefix.size()), true)) {
      names.emplace_back(name);
    }
  }
  ::closedir(d);
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : names) {
    const std::string path = base::JoinPath(dir, name);
    struct stat st {};
    // lstat makes a link with a matching name get skipped, not followed; only real folders owned
    // by this user go on.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Only folders older than min_age go: with the 60 s default, an age of exactly 60 s stays
    // while 60.5 s is removed.
    if (now - modified <= min_age) continue;
    // A folder locked by a live run cannot be held and is skipped.
    auto held = HoldFolder(path);
    if (!held) continue;
    struct stat opened {};
    // The name must still show the folder that was judged.
    if (::fstat(held->get(), &opened) != 0 || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      continue;
    }
    (void)RemoveTree(path);
  }
}

}  // namespace parvel::installer
