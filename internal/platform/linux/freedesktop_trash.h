// The freedesktop.org Trash: an item moves into "files" of a trash folder
// and a ".trashinfo" record in "info" keeps its original place and the
// deletion time, so file managers can list and restore it.
//
// An item on the home trash's file system goes to the home trash; an item
// on another file system goes to that file system's own trash
// ("$topdir/.Trash/$uid" when the administrator provides a sticky ".Trash",
// else "$topdir/.Trash-$uid"). Nothing is ever copied across file systems:
// without a usable trash there, the move fails and the item stays.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_FREEDESKTOP_TRASH_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_FREEDESKTOP_TRASH_H_

#include <string>

#include "internal/platform/trash.h"

namespace parvel::platform::linux_os {

class FreedesktopTrash final : public Trash {
 public:
  // home_trash: the user's home trash, "$XDG_DATA_HOME/Trash"; created
  // (0700) on first use.
  explicit FreedesktopTrash(std::string home_trash);

  base::Status MoveToTrash(const std::string& path) override;

 private:
  std::string home_trash_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_FREEDESKTOP_TRASH_H_
