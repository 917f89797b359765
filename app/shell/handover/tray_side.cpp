/*
 * Answers the tray's questions about a background update by binding a fresh transaction through
 * CurrentTransaction on every call and asking it about tokens, builds and the worker's exit offer.
 * RelaunchBuild derives a build string from the installed app and checks it against the
 * transaction. AcknowledgeTray takes that same build and checks the same token and build pair
 * again before it records this process's pid. BlocksTrayOpening and AcceptTrayExit look at the
 * background channel, the other channel and the defaults first, so a missing setting or
 * transaction ends in a closed tray or a refusal.
 */
#include "app/shell/handover/tray_side.h"

#include <unistd.h>

#include <chrono>

#include "app/shell/background_updates.h"
#include "app/shell/update_go_ahead.h"
#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "internal/platform/linux/plist.h"
#include "update-transaction/records.h"

namespace parvel::app::shell {

std::optional<std::string> RelaunchBuild(const UpdateBinding& binding, std::string_view token) {
  auto transaction = CurrentTransaction(binding);
  // Without a bound transaction or a hash function there is nothing to check a build against, so
  // no build is named.
  if (!transaction || !binding.code_hash) return std::nullopt;
  const std::string& installed = binding.places.installed;
  auto hash = binding.code_hash(installed);
  if (!hash) return std::nullopt;
  auto info = platform::linux_os::ReadPlist(base::JoinPath(installed, "Contents/Info.plist"));
  if (!info || info->AsDictionary() == nullptr) return std::nullopt;
  auto version = updates::Version(*info);
  if (!version) return std::nullopt;
  // For example, short version 1.0.5 and hash H give "1.0.5|H", the form the transaction compares
  // with the journal's builds.
  std::string build = *version + "|" + *hash;
  // The token is checked together with the build, so a journal that permits some other build, such
  // as a rolled-back one, yields nothing even with the right token.
  if (!transaction->PermitsTrayLaunch(token, build)) return std::nullopt;
  return build;
}

bool AcknowledgeTray(const UpdateBinding& binding, std::string_view token,
                     const std::string& build) {
  auto transaction = CurrentTransaction(binding);
  // Checked again rather than trusting the caller's build: a build the journal does not permit for
  // this token writes nothing.
  if (!transaction || !transaction->PermitsTrayLaunch(token, build)) return false;
  update_transaction::TrayReady ready;
  ready.token = std::string(token);
  ready.build = build;
  ready.pid = static_cast<int32_t>(::getpid());
  return transaction->AcknowledgeTray(ready).has_value();
}

bool BlocksTrayOpening(const UpdateBinding& binding) {
  auto channel = BackgroundUpdateService::Channel(binding.bundle);
  // A build with no background channel, such as a prod build, always blocks.
  if (!channel) return true;
  if (OtherEnvironmentBlocksReplacement(binding.places, *channel)) return true;
  auto transaction = CurrentTransaction(binding);
  if (!transaction) return true;
  return transaction->BlocksTrayOpening();
}

update_transaction::TrayExitStep AcceptTrayExit(const UpdateBinding& binding,
                                                const std::function<bool()>& idle) {
  using update_transaction::TrayExitStep;
  auto transaction = CurrentTransaction(binding);
  if (!transaction) return TrayExitStep::kRefused;
  if (!binding.defaults || !BackgroundUpdateService::IsEnabled(*binding.defaults)) {
    return TrayExitStep::kRefused;
  }
  // This is checked before idle() is consulted, so without an open journal the tray is never
  // asked.
  if (!transaction->HasPendingTransaction()) return TrayExitStep::kRefused;
  const std::string worker = binding.places.worker;
  const std::string candidate = transaction->candidate();
  // Asked under the state folder's lock, in this order: the tray's own
  // test first, the process table last.
  auto allowed = [&](int32_t offering) {
    if (!idle()) return false;
    if (!binding.is_newer_candidate || !binding.is_newer_candidate(candidate)) return false;
    // The hash is taken of Worker.app on disk; is_trusted_process then requires the offering pid
    // to run that very code.
    auto hash = binding.code_hash ? binding.code_hash(worker) : std::nullopt;
    if (!hash) return false;
    return binding.is_trusted_process && binding.is_trusted_process(offering, worker, *hash);
  };
  // An accept that fails outright (no value) reads as a refusal, like every other failure.
  return transaction->AcceptTrayExit(std::chrono::system_clock::now(), allowed)
      .value_or(TrayExitStep::kRefused);
}

}  // namespace parvel::app::shell
