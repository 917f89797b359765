// The app's entry in the desktop's menus, the nearest thing a Linux desktop
// has to an app lying in the Applications folder:
// $XDG_DATA_HOME/applications/com.parvel.app.desktop ("Parvel Desktop APP",
// Exec the installed app), with the bundle's icon copied into the user's
// icon theme ($XDG_DATA_HOME/icons/hicolor/scalable/apps/com.parvel.app.svg).
//
// Both belong to the installed app, not to any launch agent: the app puts
// back whichever is missing each time it starts from its installed place,
// and only the uninstall removes them. An entry that is there is left as it
// is, so a menu editor's change to it stays. Files are written crash-safely,
// 0644 in 0755 folders, as the desktop's tools expect.
//
// Not thread-safe; holds no state between calls beyond its options.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_DESKTOP_MENU_ENTRY_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_DESKTOP_MENU_ENTRY_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::platform::linux_os {

inline constexpr std::string_view kApplicationEntryFileName = "com.parvel.app.desktop";
// The name the desktop knows the app's icon by, in the icon theme.
inline constexpr std::string_view kAppIconName = "com.parvel.app";
// The largest icon file copied out of the bundle.
inline constexpr size_t kMaxAppIconBytes = 1 << 20;

struct DesktopMenuEntryOptions {
  // The desktop's applications folder and the icon theme's folder of
  // scalable app icons.
  std::string applications_dir;
  std::string icon_dir;
  std::string app_name = "Parvel Desktop APP";
  std::string app_executable = "Contents/MacOS/Parvel";
  // The app's icon inside the bundle; a bundle without it gets an entry
  // whose icon the desktop does not find.
  std::string app_icon = "Contents/Resources/com.parvel.app.svg";
};

class DesktopMenuEntry {
 public:
  explicit DesktopMenuEntry(DesktopMenuEntryOptions options) : options_(std::move(options)) {}

  // The folders of the user running this process (XDG_DATA_HOME, else
  // ~/.local/share); nullptr without a home folder.
  static std::unique_ptr<DesktopMenuEntry> ForCurrentUser();

  // Writes the icon, then the entry for bundle, each only when nothing is
  // at its path. The entry is written even when the icon fails; the first
  // failure is returned.
  base::Status WriteMissing(const std::string& bundle) const;
  // Removes the entry, then the icon; absent files are no failure.
  base::Status Remove() const;

  std::string EntryPath() const;
  std::string IconPath() const;

 private:
  DesktopMenuEntryOptions options_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_DESKTOP_MENU_ENTRY_H_
