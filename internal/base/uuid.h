// Random (version 4) UUIDs in their text form.
#ifndef PARVEL_INTERNAL_BASE_UUID_H_
#define PARVEL_INTERNAL_BASE_UUID_H_

#include <string>

#include "internal/base/error.h"

namespace parvel::base {

// A fresh random UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower
// case; fails only when the system has no randomness to give.
Result<std::string> RandomUUID();

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_UUID_H_
