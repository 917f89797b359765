// The tray's side of a background update: whether a tray the worker
// relaunched after a switch may open and on which build, its
// acknowledgement, whether an ordinary launch must stay closed, and the
// acceptance of the worker's exit offer.
//
// Every answer is read afresh from the state folder through the binding's
// current transaction; nothing is kept between calls. None reports an
// error: every failure answers nothing or false, which keeps a tray closed
// (or, for the exit offer, running). All run on the calling thread (the
// tray's main thread).
#ifndef PARVEL_APP_SHELL_HANDOVER_TRAY_SIDE_H_
#define PARVEL_APP_SHELL_HANDOVER_TRAY_SIDE_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/handover/update_binding.h"
#include "update-transaction/transaction.h"

namespace parvel::app::shell {

// The build a tray relaunched with token stands for ("<version>|<code
// hash>" of the installed app), when the current transaction permits that
// build to open with token; nothing otherwise.
std::optional<std::string> RelaunchBuild(const UpdateBinding& binding, std::string_view token);

// Records that this process is the tray relaunched with token on build
// ("tray-ready.json" in the state folder, written crash-safely); false
// when the transaction does not permit it or the write fails.
bool AcknowledgeTray(const UpdateBinding& binding, std::string_view token,
                     const std::string& build);

// An ordinary launch must not open: the running build has no background
// channel, the other channel's journal forbids replacing the app, no
// transaction can be bound, or the transaction's journal blocks the tray.
bool BlocksTrayOpening(const UpdateBinding& binding);

// Accepts the worker's open exit offer: done only when background updates
// are on, a journal is open, and the offer is accepted for a worker that is
// the trusted Worker.app, offering a candidate newer than the installed
// app, while idle() says the tray may go. The tray quits after done; busy
// (the state folder's lock is held for a moment) asks it to look again
// soon; every failure is a refusal.
update_transaction::TrayExitStep AcceptTrayExit(const UpdateBinding& binding,
                                                const std::function<bool()>& idle);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_HANDOVER_TRAY_SIDE_H_
