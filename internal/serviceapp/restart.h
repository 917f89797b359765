// Restart preparation: when the app carries a newer service, the running
// one fences its requests, closes its runtime within 5 s and lets its
// process live at most 15 s more, so that the new service can take over.
#ifndef PARVEL_INTERNAL_SERVICEAPP_RESTART_H_
#define PARVEL_INTERNAL_SERVICEAPP_RESTART_H_

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::serviceapp {

inline const base::Error ErrRestartIncompatible("incompatible restart request");

inline constexpr std::chrono::seconds kRestartCloseLimit{5};
inline constexpr std::chrono::seconds kRestartTerminationWait{15};

// True when offered is strictly newer than current. Versions are any number
// of "."-separated non-negative decimal parts (a sign is accepted), the
// shorter padded with zeros. An offered version that does not parse is
// never newer; a current one that does not parse ("dev") is older than any
// that does.
bool compatibleNewerVersion(std::string_view current, std::string_view offered);

using CloseFunc = std::function<base::Status(const base::Context&)>;

// Runs close on a task of its own under ctx limited to kRestartCloseLimit:
// its result when it ends in time, otherwise the limited context's error.
// A close that overruns keeps running on its task, which then touches
// nothing of the caller's; an absent close succeeds at once.
base::Status closeBounded(const base::Context& ctx, CloseFunc close);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_RESTART_H_
