/*
 * Builds the Update Settings window's lines from a state snapshot, and runs the background-updates
 * toggle against the stored setting, the updater registration and the schedule lock. Every state
 * edit goes through Change, which copies the published state, edits the copy and publishes it
 * whole. SetEnabled stores the choice, marks the state as changing, and posts the registration
 * work to the executor. Each path of that work ends in Finish, which reloads the status, the
 * setting and the outcome through Refresh before clearing changing.
 */
#include "app/screens/update_settings.h"

#include "app/updates/update_outcomes.h"

namespace parvel::app::screens {
namespace {

constexpr std::string_view kEnabledKey = "Parvel.backgroundUpdates.enabled";

// A missing or non-Boolean value counts as enabled. For example, the string "yes" gives true.
bool IsEnabled(platform::Defaults& defaults) {
  return defaults.Boolean(kEnabledKey).value_or(true);
}

}  // namespace

// Matches the stored outcome exactly and case-sensitively. An unknown value such as "Committed",
// or no value at all, gives no message.
std::optional<std::string_view> OutcomeMessage(const std::optional<std::string>& outcome) {
  if (!outcome) return std::nullopt;
  if (*outcome == "failed") return "The last automatic update did not install.";
  if (*outcome == "deferred") {
    return "Parvel resumed the previous version and will retry the update later.";
  }
  if (*outcome == "rolledBack") {
    return "Parvel restored the previous version after the last update failed.";
  }
  if (*outcome == "needsRepair") {
    return "The last automatic update needs repair before Parvel can continue installing "
           "updates.";
  }
  if (*outcome == "manualRequired") {
    return "Automatic installation is unavailable. Use Check for updates to install manually.";
  }
  if (*outcome == "committed") return "The last automatic update installed successfully.";
  return std::nullopt;
}

std::vector<UpdateSettingsLine> UpdateSettingsLines(const UpdateSettingsState& state) {
  using Kind = UpdateSettingsLine::Kind;
  std::vector<UpdateSettingsLine> lines;
  // The toggle is usable only after a status has arrived and while no change is running.
  lines.push_back({Kind::kToggle, std::string(kAutomaticUpdatesToggle), state.updates_enabled,
                   !state.changing && state.status.has_value()});
  lines.push_back({Kind::kText, std::string(kAutomaticUpdatesNote)});
  // Until the updater has answered, nothing is said of it: a guess would
  // read as a fault that is not there.
  if (!state.status) return lines;
  // The agent line appears only while updates are on. Status 2 adds the approval text, 1 adds
  // nothing, and any other value adds the paused text.
  if (state.updates_enabled) {
    // Linux has no approval pane to open: the text says what to do.
    if (state.status == 2) {
      lines.push_back({Kind::kText, std::string(kUpdaterApprovalText)});
    } else if (state.status != 1) {
      lines.push_back({Kind::kText, std::string(kUpdatesPausedText)});
    }
  }
  // failed_change holds the direction that failed: true picks the enable text and false the
  // disable text. A Retry button follows, disabled while a change runs.
  if (state.failed_change) {
    lines.push_back(
        {Kind::kText, std::string(*state.failed_change ? kEnableFailedText : kDisableFailedText)});
    lines.push_back({Kind::kButton, std::string(kRetryTitle), false, !state.changing});
  }
  // The outcome line comes last, after any failure lines.
  if (auto message = OutcomeMessage(state.last_outcome)) {
    lines.push_back({Kind::kText, std::string(*message)});
  }
  return lines;
}

BackgroundUpdatesSetting::BackgroundUpdatesSetting(shell::Executor& executor,
                                                   UpdateSettingsPorts ports)
    : executor_(executor), ports_(std::move(ports)) {
  // The initial state takes the stored setting but no status, so the toggle stays disabled until a
  // Refresh answers.
  UpdateSettingsState initial;
  initial.updates_enabled = IsEnabled(*ports_.defaults);
  state_.Set(initial);
}

// Edits a copy and publishes it in one Set, so observers see each change as one new value.
void BackgroundUpdatesSetting::Change(const std::function<void(UpdateSettingsState&)>& change) {
  UpdateSettingsState next = state_.Get();
  change(next);
  state_.Set(std::move(next));
}

void BackgroundUpdatesSetting::SetEnabled(bool enabled) {
  // Any call made while a change runs is ignored. The test with held answers shows the second
  // toggle dropped.
  if (Current().changing) return;
  (void)ports_.defaults->Set(kEnabledKey, enabled);
  // changing blocks the toggle and Retry until Finish. Any earlier failure is cleared.
  Change([enabled](UpdateSettingsState& s) {
    s.changing = true;
    s.failed_change.reset();
    s.updates_enabled = enabled;
  });
  // The registration work runs later on the executor, after this call has already published the
  // changing state.
  executor_.Post(lifetime_.Guard([this, enabled] {
    if (enabled) {
      // Turned off again meanwhile.
      if (!IsEnabled(*ports_.defaults)) return Finish();
      // Writes true when the key is absent, so the enabled setting is stored explicitly.
      if (!ports_.defaults->Get(kEnabledKey)) (void)ports_.defaults->Set(kEnabledKey, true);
      // Enabling succeeds on status 1 or 2. Any other status, or none, records true as the failed
      // direction, so Retry enables again.
      ports_.registration("enable", lifetime_.Bind([this](std::optional<int32_t> status) {
        if (status != 1 && status != 2) Change([](UpdateSettingsState& s) { s.failed_change = true; });
        Finish();
      }));
      return;
    }
    // Every failure to turn off records false as the failed direction, so Retry disables again. It
    // still finishes with a refresh.
    auto fail = [this] {
      Change([](UpdateSettingsState& s) { s.failed_change = false; });
      Finish();
    };
    // The lock result is shared so the answer callback can release its descriptor once the updater
    // has answered.
    auto lock = std::make_shared<updates::LockResult>(ports_.acquire_schedule_lock());
    // A lock that was not acquired, or a blocked tray, fails before the updater is asked. The
    // stored setting stays off either way.
    if (lock->kind != updates::LockResult::Kind::kAcquired) return fail();
    if (ports_.blocks_tray_opening()) return fail();
    // The lock is held until the unregistration has answered.
    ports_.registration("disable", lifetime_.Bind([this, lock, fail](std::optional<int32_t> status) {
      // The descriptor is released first, whatever the answer is.
      lock->fd.reset();
      // Status 0 or 3 counts as unregistered. Any other status, or no answer, fails.
      if (status != 0 && status != 3) return fail();
      Finish();
    }));
  }));
}

void BackgroundUpdatesSetting::Retry() {
  // Repeats the failed change in its recorded direction. With no failure recorded, it does
  // nothing.
  if (auto direction = Current().failed_change) SetEnabled(*direction);
}

void BackgroundUpdatesSetting::Finish() {
  // changing is cleared only after the refresh has answered, so the toggle stays disabled until
  // the fresh status is in.
  Refresh(lifetime_.Guard([this] { Change([](UpdateSettingsState& s) { s.changing = false; }); }));
}

void BackgroundUpdatesSetting::Refresh(std::function<void()> done) {
  ports_.registration("status", lifetime_.Bind([this, done](std::optional<int32_t> status) {
    Change([&](UpdateSettingsState& s) {
      // No answer is stored as status 3, which shows the paused text while updates are on.
      s.status = status.value_or(3);
      s.updates_enabled = IsEnabled(*ports_.defaults);
      // The outcome is cleared first, so it stays empty when there is no channel or the channel's
      // key holds nothing.
      s.last_outcome.reset();
      if (auto channel = ports_.channel ? ports_.channel() : std::nullopt) {
        s.last_outcome = ports_.defaults->String(updates::LastOutcomeKey(*channel));
      }
    });
    if (done) done();
  }));
}

}  // namespace parvel::app::screens
