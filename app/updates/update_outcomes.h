// What a background update did, kept per channel in the user's defaults
// and told in the log, when the next version check comes, and one short
// sentence for any error of the update pipeline. Nothing here fails.
#ifndef PARVEL_APP_UPDATES_UPDATE_OUTCOMES_H_
#define PARVEL_APP_UPDATES_UPDATE_OUTCOMES_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/platform/defaults.h"
#include "update-transaction/transaction.h"

namespace parvel::app::updates {

// The wake interval of the updater timer.
inline constexpr std::chrono::seconds kCheckInterval{900};

std::string LastOutcomeKey(service_client::InAppUpdateChannel channel);
std::string LastCheckKey(service_client::InAppUpdateChannel channel);

// Stores outcome as the channel's last one and logs its line (any text
// that is not a known outcome gets the failed line).
void RecordOutcome(platform::Defaults& defaults, std::string_view outcome,
                   service_client::InAppUpdateChannel channel);

// What an installation result means for the run: logs or records it and
// answers the run's result (false only for a deferred installation).
bool RecordResult(platform::Defaults& defaults, update_transaction::Result result,
                  service_client::InAppUpdateChannel channel);

// The channel's last completed version check; nothing when none is stored
// as a date.
std::optional<base::Time> LastCheckDate(platform::Defaults& defaults,
                                        service_client::InAppUpdateChannel channel);

// Whether a wake checks for a version: every wake of a background channel.
bool ShouldCheck(service_client::InAppUpdateChannel channel, std::optional<base::Time> last_check,
                 base::Time now);

// Logs when the next check will run at the earliest.
void LogNextCheck(service_client::InAppUpdateChannel channel, base::Time last_check);

// One English sentence for the log that says what kind of error err is.
std::string FailureReason(const base::Error& err);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_UPDATE_OUTCOMES_H_
