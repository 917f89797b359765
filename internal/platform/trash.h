// The user's Trash: moving an item there instead of deleting it, so a
// person can still take it back.
//
// Errors: a failed move leaves the item where it was and reports why (no
// usable trash on the item's file system, no permission to move it, ...).
// Implementations are safe from any thread.
#ifndef PARVEL_INTERNAL_PLATFORM_TRASH_H_
#define PARVEL_INTERNAL_PLATFORM_TRASH_H_

#include <string>

#include "internal/base/error.h"

namespace parvel::platform {

class Trash {
 public:
  virtual ~Trash() = default;
  // Moves the file or folder at path (absolute) to the Trash, whole; never
  // copies and deletes.
  virtual base::Status MoveToTrash(const std::string& path) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_TRASH_H_
