/*
 * Installs the app's desktop menu entry and its icon into the user's data folders, and removes
 * them again. ForCurrentUser derives both folders from the user data folder. EntryPath and
 * IconPath join fixed file names onto those folders, and both WriteMissing and Remove act on those
 * two paths. WriteMissing builds the entry text with ApplicationEntry, then copies the bundle's
 * icon and writes the entry through WriteUnlessPresent, which leaves an existing file as it is.
 */
#include "internal/platform/linux/desktop_menu_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "internal/platform/linux/launch_agent_units.h"

namespace parvel::platform::linux_os {
namespace {

// What the desktop reads, not a secret.
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kPublicDirMode = 0755;

// Writes text at path unless something (a link included) is there.
base::Status WriteUnlessPresent(const std::string& path, std::string_view text) {
  // If the existence check itself fails, the write fails instead of treating the file as absent; a
  // present file leaves its folders untouched as well.
  PARVEL_ASSIGN_OR_RETURN(const bool present, base::Exists(path));
  if (present) return base::Ok();
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(path), kPublicDirMode));
  return base::WriteFileAtomic(path, text, {.mode = kPublicFileMode});
}

}  // namespace

std::unique_ptr<DesktopMenuEntry> DesktopMenuEntry::ForCurrentUser() {
  auto data = base::UserDataDir();
  // Without a user data folder there is no place for the entry, so callers get nullptr.
  if (!data) return nullptr;
  return std::make_unique<DesktopMenuEntry>(DesktopMenuEntryOptions{
      .applications_dir = base::JoinPath(*data, "applications"),
      .icon_dir = base::JoinPath(*data, "icons/hicolor/scalable/apps"),
  });
}

std::string DesktopMenuEntry::EntryPath() const {
  return base::JoinPath(options_.applications_dir, kApplicationEntryFileName);
}

std::string DesktopMenuEntry::IconPath() const {
  return base::JoinPath(options_.icon_dir, std::string(kAppIconName) + ".svg");
}

base::Status DesktopMenuEntry::WriteMissing(const std::string& bundle) const {
  auto entry = ApplicationEntry(options_.app_name, base::JoinPath(bundle, options_.app_executable),
                                kAppIconName);
  if (!entry) return base::Fail(base::Wrap(entry.error(), "the app's menu entry cannot be made"));
  // The icon first, so the entry that names it finds it; an entry without
  // its icon is still worth having.
  base::Status icon_written = base::Ok();
  // An icon that cannot be read from the bundle is skipped without any failure, and icon_written
  // stays Ok.
  if (auto icon = base::ReadRegularFile(base::JoinPath(bundle, options_.app_icon),
                                        kMaxAppIconBytes)) {
    if (auto written = WriteUnlessPresent(IconPath(), *icon); !written) {
      icon_written = base::Fail(base::Wrap(written.error(), "writing the app's icon"));
    }
  }
  // A failure to write the entry outranks an icon failure. Otherwise the icon's failure, if there
  // was one, is returned after the entry has been written.
  if (auto written = WriteUnlessPresent(EntryPath(), *entry); !written) {
    return base::Fail(base::Wrap(written.error(), "writing the app's menu entry"));
  }
  return icon_written;
}

base::Status DesktopMenuEntry::Remove() const {
  for (const std::string& path : {EntryPath(), IconPath()}) {
    // ENOENT counts as already removed, so Remove can run twice. Any other errno, such as ENOTDIR
    // when the applications folder is a file, stops the loop before it reaches the icon.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::SysError("unlink", path, errno));
    }
  }
  return base::Ok();
}

}  // namespace parvel::platform::linux_os
