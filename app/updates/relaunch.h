// The relaunch of the app after an in-app installation: the installer asks
// for it while the app still runs, and the app's exit path carries it out
// once the run loop has returned and the single-instance lock is closed, so
// the new tray never meets the old one.
#ifndef PARVEL_APP_UPDATES_RELAUNCH_H_
#define PARVEL_APP_UPDATES_RELAUNCH_H_

#include <optional>
#include <string>

#include "internal/base/error.h"

namespace parvel::app::updates {

// Asks that executable be started when the app exits. Thread-safe; the
// last request counts.
void RequestRelaunchAtExit(std::string executable);
// The request, if any, which is then forgotten.
std::optional<std::string> TakeRelaunchRequest();

// Starts executable with no arguments in a session of its own, standard
// input, output and error on /dev/null, this process's environment, and
// does not wait for it.
base::Status StartDetached(const std::string& executable);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_RELAUNCH_H_
