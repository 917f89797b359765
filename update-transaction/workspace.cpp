/*
 * Guards the per-user update workspace with path look-ups that tell a missing entry from a failed
 * one, and with checks that a folder lies under no symbolic link and is private to the effective
 * user. TrashWorkspaceAfterUninstall chains these checks in order. It checks the root without
 * following links, then confirms the caller's descriptor is that very Schedule.lock and still
 * holds its lock. It then requires the installed app, the worker copy and every channel journal to
 * be gone. Only after all of that does it hand root to the injected mover, which does the actual
 * removal.
 */
#include "update-transaction/workspace.h"

#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/base/files.h"

namespace parvel::update_transaction {
namespace {

// Octal mask of every group and other permission bit; any of them set makes an entry non-private.
constexpr mode_t kGroupOrOther = 077;

bool OwnedPrivate(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & kGroupOrOther) == 0;
}

// realpath of path, or nothing when it cannot be resolved.
std::optional<std::string> RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so free is its deleter.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

base::Error Unsafe(std::string_view what) { return base::Wrap(ErrUnsafeLocation, what); }
base::Error Recovery(std::string_view what) { return base::Wrap(ErrRecoveryRequired, what); }

}  // namespace

std::string WorkspaceIn(std::string_view config_dir) {
  return base::JoinPath(base::JoinPath(config_dir, "Parvel"), "Background Updates");
}

base::Result<std::optional<struct stat>> Metadata(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return base::Fail(base::WrapKind(ErrIo, base::SysError("lstat", path, errno)));
}

bool ResolvesToItself(const std::string& raw) {
  if (raw.empty() || raw.front() != '/') return false;
  const std::string path = base::CleanPath(raw);
  // A missing entry resolves through its nearest existing ancestor; the
  // entry itself must then not be a dangling link.
  std::string existing = path;
  while (true) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    // Any error other than "no such entry", or running out of ancestors, counts as not resolving.
    if (errno != ENOENT || existing == "/") return false;
    existing = base::ParentDir(existing);
  }
  const auto resolved = RealPath(existing);
  // realpath fails on a dangling final link, so such an entry yields false.
  return resolved && *resolved == existing;
}

base::Result<std::optional<struct stat>> SafeWorkspaceMetadata(const std::string& folder) {
  // The link check runs first, so a link along the path is refused before its target is ever
  // looked at.
  if (!ResolvesToItself(folder)) return base::Fail(Unsafe(folder + " does not resolve to itself"));
  auto st = Metadata(folder);
  // Passes a look-up failure or a missing folder through unchanged.
  if (!st || !*st) return st;
  if (!S_ISDIR((*st)->st_mode) || !OwnedPrivate(**st)) {
    return base::Fail(Unsafe(folder + " is not a private folder of this user"));
  }
  return st;
}

base::Status CheckNoJournalInChannels(const std::string& root) {
  for (const std::string& folder :
       {root, base::JoinPath(root, "dev"), base::JoinPath(root, "uat")}) {
    auto st = SafeWorkspaceMetadata(folder);
    // Unsafe or uninspectable folders are reported as needing recovery rather than as unsafe.
    if (!st) return base::Fail(base::WrapKind(ErrRecoveryRequired, st.error()));
    if (!*st) continue;
    auto journal = Metadata(base::JoinPath(folder, "transaction.json"));
    // Metadata uses lstat, so even a dangling link named transaction.json counts as a journal, and
    // so does a failed look-up.
    if (!journal || *journal) return base::Fail(Recovery(folder + " holds an update journal"));
  }
  return base::Ok();
}

base::Status TrashWorkspaceAfterUninstall(const std::string& root, const std::string& installed,
                                          int holding, const MoveToTrash& move_to_trash) {
  auto root_st = Metadata(root);
  if (!root_st) return base::Fail(root_st.error());
  if (!*root_st) return base::Ok();

  // The superuser is refused only after a missing root has already returned success.
  if (::geteuid() == 0) return base::Fail(Unsafe("the update workspace is not removed as root"));
  if (!S_ISDIR((*root_st)->st_mode) || !OwnedPrivate(**root_st) || !ResolvesToItself(root)) {
    return base::Fail(Unsafe(root + " is not a private folder of this user"));
  }

  const std::string lock_path = base::JoinPath(root, "Schedule.lock");
  auto lock_st = Metadata(lock_path);
  if (!lock_st) return base::Fail(lock_st.error());
  if (!*lock_st) return base::Fail(Unsafe(lock_path + " is missing"));
  struct stat held {};
  // The descriptor must be a private regular file with one link, and its device and inode must
  // match both the root's device and the entry now named Schedule.lock.
  if (::fstat(holding, &held) != 0 || !S_ISREG(held.st_mode) || !OwnedPrivate(held) ||
      held.st_nlink != 1 || held.st_dev != (*root_st)->st_dev ||
      held.st_dev != (*lock_st)->st_dev || held.st_ino != (*lock_st)->st_ino) {
    return base::Fail(Unsafe("the held descriptor is not the workspace's Schedule.lock"));
  }
  // Non-blocking, so it fails at once when another open file holds the lock instead of waiting.
  if (::flock(holding, LOCK_EX | LOCK_NB) != 0) {
    return base::Fail(Unsafe("the workspace's Schedule.lock is not held"));
  }

  auto app = Metadata(installed);
  if (!app) return base::Fail(app.error());
  if (*app) return base::Fail(Recovery(installed + " still exists"));
  auto worker = Metadata(base::JoinPath(root, "Worker.app"));
  if (!worker) return base::Fail(worker.error());
  if (*worker) return base::Fail(Recovery("the update worker's copy still exists"));

  // Runs only after the app and worker checks pass, and its errors already carry
  // ErrRecoveryRequired.
  if (auto clear = CheckNoJournalInChannels(root); !clear) return clear;

  // The mover's status is returned as it is.
  return move_to_trash(root);
}

}  // namespace parvel::update_transaction
