/*
 * Turns update results and errors into per-channel stored state, log lines and sentences for the
 * user. RecordOutcome stores an outcome string under the channel's lastOutcome key and logs the
 * text that matches it in a fixed table. RecordResult maps each transaction result to a log line,
 * a recorded outcome or nothing, and returns false only for a deferral or an unlisted value.
 * LastCheckDate and LogNextCheck read and report the check schedule. FailureReason picks one
 * sentence for an error by testing error kinds in a fixed order.
 */
#include "app/updates/update_outcomes.h"

#include <fmt/format.h>

#include <array>

#include "app/updates/in_app_update_error.h"
#include "app/updates/worker_places.h"
#include "internal/base/context.h"
#include "internal/base/json_indent.h"
#include "internal/base/json_read.h"
#include "internal/base/json_rules.h"
#include "internal/httpclient/client.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

using platform::LogLevel;
using service_client::ChannelText;
using service_client::InAppUpdateChannel;

// One table row: an outcome string, the level it is logged at, and the text logged for it.
struct OutcomeLine {
  std::string_view outcome;
  LogLevel level;
  std::string_view text;
};

// Lookup is by exact string match, and "failed" has no row here, so it reaches kFailedLine like
// any other outcome missing from this table.
constexpr std::array kOutcomeLines = {
    OutcomeLine{"staged", LogLevel::kDefault,
                "Update downloaded and verified; ready to install when Parvel is idle or closed"},
    OutcomeLine{"committed", LogLevel::kDefault,
                "Update installed successfully; Parvel is ready to use"},
    OutcomeLine{"rolledBack", LogLevel::kError,
                "Update could not start successfully; the previous version has been restored"},
    OutcomeLine{"deferred", LogLevel::kDefault,
                "Installation postponed; the current application was kept"},
    OutcomeLine{"manualRequired", LogLevel::kDefault,
                "Automatic installation is unavailable at this location; please download and "
                "install the update manually"},
    OutcomeLine{"needsRepair", LogLevel::kError,
                "Update recovery could not finish; manual repair is required"},
};
// Used for "failed" and for every outcome string that no row matches, so an unmatched outcome is
// always logged at error level.
constexpr OutcomeLine kFailedLine{
    "failed", LogLevel::kError,
    "Automatic update failed; another attempt will run at a later scheduled wake"};

// CURLE_OPERATION_TIMEDOUT: the client reports its own time limit apart.
constexpr int kTransferTimedOut = 28;

}  // namespace

// The channel text ends the key, so each channel keeps its own last outcome and one channel's
// result never overwrites another's.
std::string LastOutcomeKey(InAppUpdateChannel channel) {
  return fmt::format("Parvel.backgroundUpdates.lastOutcome.{}", ChannelText(channel));
}

std::string LastCheckKey(InAppUpdateChannel channel) {
  return fmt::format("Parvel.backgroundUpdates.lastCheck.{}", ChannelText(channel));
}

void RecordOutcome(platform::Defaults& defaults, std::string_view outcome,
                   InAppUpdateChannel channel) {
  // The run's result stands whether or not the defaults could be written.
  (void)defaults.Set(LastOutcomeKey(channel), std::string(outcome));
  // The loop never breaks, so if two rows shared an outcome string the later row would be used.
  const OutcomeLine* line = &kFailedLine;
  for (const OutcomeLine& known : kOutcomeLines) {
    if (known.outcome == outcome) line = &known;
  }
  UpdateLog::Write(line->level, line->text);
}

bool RecordResult(platform::Defaults& defaults, update_transaction::Result result,
                  InAppUpdateChannel channel) {
  using update_transaction::Result;
  // kIdle, kSuppressed, kBusy and kStaged record no outcome, so the stored last outcome keeps
  // whatever an earlier run wrote.
  switch (result) {
    case Result::kIdle:
    case Result::kSuppressed:
      return true;
    case Result::kBusy:
      UpdateLog::Default("Installation is waiting for another update operation to finish");
      return true;
    case Result::kStaged:
      UpdateLog::Default(
          "Installation is waiting for its safety checks; the downloaded update is still "
          "prepared");
      return true;
    case Result::kCommitted:
      RecordOutcome(defaults, "committed", channel);
      return true;
    case Result::kRolledBack:
      RecordOutcome(defaults, "rolledBack", channel);
      return true;
    case Result::kDeferred:
      RecordOutcome(defaults, "deferred", channel);
      return false;
  }
  // Reached only by a value outside the listed enumerators, which gets the same false as kDeferred
  // and no log line.
  return false;
}

std::optional<base::Time> LastCheckDate(platform::Defaults& defaults,
                                        InAppUpdateChannel channel) {
  return defaults.Date(LastCheckKey(channel));
}

// Ignores the channel and both times, so every call decides to check.
bool ShouldCheck(InAppUpdateChannel, std::optional<base::Time>, base::Time) { return true; }

void LogNextCheck(InAppUpdateChannel, base::Time last_check) {
  // A stored date near the end of the range saturates instead of wrapping.
  const base::Time next = last_check > base::Time::max() - kCheckInterval
                              ? base::Time::max()
                              : last_check + kCheckInterval;
  UpdateLog::Default(fmt::format(
      "Next scheduled version check at or after {}; the system timer controls the exact wake "
      "time",
      base::FormatSecondsTime(next)));
}

// Order matters: cancellation is tested before any transport code, and a client timeout with no
// transport code is reported as "network error 28", the same text a transport-level timeout would
// give.
std::string FailureReason(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "The update was cancelled.";
  if (auto code = httpclient::TransportCode(err)) {
    return fmt::format("The download request failed (network error {}).", *code);
  }
  if (base::Is(err, httpclient::ErrTimeout)) {
    return fmt::format("The download request failed (network error {}).", kTransferTimedOut);
  }
  // Each listed InAppUpdateError has a fixed sentence; any other value falls through to the checks
  // below.
  if (auto image = InAppUpdateErrorOf(err)) {
    switch (*image) {
      case InAppUpdateError::kInvalidResponse:
        return "The download response or file size was invalid.";
      case InAppUpdateError::kUnverifiedArchive:
        return "The downloaded update could not be verified.";
      case InAppUpdateError::kInvalidApplication:
        return "The application did not pass update validation.";
      case InAppUpdateError::kDiskImage:
        return "The update disk image could not be opened or verified.";
      case InAppUpdateError::kInstaller:
        return "The update installer could not complete.";
    }
  }
  // For transaction errors the sentence carries the matching kind's own text, so the user sees
  // which validation failed.
  for (const base::Error* kind :
       {&update_transaction::ErrUnsafeLocation, &update_transaction::ErrUnexpectedBuild,
        &update_transaction::ErrInvalidJournal, &update_transaction::ErrIo,
        &update_transaction::ErrRecoveryRequired}) {
    if (base::Is(err, *kind)) {
      return fmt::format("Installation or recovery validation failed ({}).", kind->Text());
    }
  }
  for (const base::Error* kind :
       {&base::ErrJSONSyntax, &base::ErrTrailingJSON, &base::ErrJSONNumberRange,
        &base::ErrJSONNotOneValue, &base::ErrJSONUnknownMember, &base::ErrJSONType,
        &base::ErrJSONMissingMember}) {
    if (base::Is(err, *kind)) return "The update checker returned invalid release metadata.";
  }
  // Tested after every named kind, so an error that matches one of those earlier kinds gets that
  // kind's sentence instead.
  if (base::IsSysError(err)) return "The update files could not be read, prepared or replaced.";
  // Fallback for any error that matches none of the kinds above.
  return "The update check or installation prerequisites could not be verified.";
}

}  // namespace parvel::app::updates
