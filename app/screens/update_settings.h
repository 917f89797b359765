// The "Update Settings" window's model: the automatic-updates toggle, the
// updater agent's state, a retry for a change that failed, and the outcome
// of the last background update. Turning updates on registers the updater
// through the worker copy; turning them off unregisters it under
// "Schedule.lock", and never while an update in flight keeps the tray out.
// Main thread only.
#ifndef PARVEL_APP_SCREENS_UPDATE_SETTINGS_H_
#define PARVEL_APP_SCREENS_UPDATE_SETTINGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/shell/executor.h"
#include "app/shell/published.h"
#include "app/updates/workspace_lock.h"
#include "internal/platform/defaults.h"

namespace parvel::app::screens {

inline constexpr std::string_view kUpdateSettingsWindowTitle = "Update Settings";
inline constexpr std::string_view kAutomaticUpdatesToggle = "Install updates automatically";
inline constexpr std::string_view kAutomaticUpdatesNote =
    "Parvel installs verified updates when the tray app is idle.";
inline constexpr std::string_view kUpdaterApprovalText =
    "Allow Parvel to run in the background: unmask its updater in your user session.";
inline constexpr std::string_view kUpdatesPausedText =
    "Automatic updates are paused. Turn them off and back on to try again.";
inline constexpr std::string_view kEnableFailedText = "Parvel couldn\u2019t enable automatic updates.";
inline constexpr std::string_view kDisableFailedText =
    "Parvel couldn\u2019t unregister the background updater.";
inline constexpr std::string_view kRetryTitle = "Retry";

// The message for a stored outcome of the last background update.
std::optional<std::string_view> OutcomeMessage(const std::optional<std::string>& outcome);

struct UpdateSettingsState {
  bool updates_enabled = true;
  // The updater agent's last status (0 to 3); none until the first
  // answer, while the window shows no state and its toggle waits.
  std::optional<int32_t> status;
  bool changing = false;
  // The direction of the last change that failed.
  std::optional<bool> failed_change;
  std::optional<std::string> last_outcome;
  bool operator==(const UpdateSettingsState&) const = default;
};

// What the window shows, item by item.
struct UpdateSettingsLine {
  enum class Kind { kToggle, kText, kButton };
  Kind kind = Kind::kText;
  std::string text;
  bool checked = false;
  bool enabled = true;
  bool operator==(const UpdateSettingsLine&) const = default;
};
std::vector<UpdateSettingsLine> UpdateSettingsLines(const UpdateSettingsState& state);

struct UpdateSettingsPorts {
  std::shared_ptr<platform::Defaults> defaults;
  // The updater registration with a command; its status or nothing, on
  // the main thread.
  std::function<void(const std::string& command,
                     std::function<void(std::optional<int32_t> status)> done)>
      registration;
  std::function<updates::LockResult()> acquire_schedule_lock;
  std::function<bool()> blocks_tray_opening;
  // The app's background channel.
  std::function<std::optional<service_client::InAppUpdateChannel>()> channel;
};

class BackgroundUpdatesSetting {
 public:
  BackgroundUpdatesSetting(shell::Executor& executor, UpdateSettingsPorts ports);
  BackgroundUpdatesSetting(const BackgroundUpdatesSetting&) = delete;
  BackgroundUpdatesSetting& operator=(const BackgroundUpdatesSetting&) = delete;

  shell::Published<UpdateSettingsState>& State() { return state_; }
  const UpdateSettingsState& Current() const { return state_.Get(); }

  // The toggle's setter, and the Retry of a failed change.
  void SetEnabled(bool enabled);
  void Retry();
  // Reloads the status, the setting and the outcome; done (optional) once
  // it is in.
  void Refresh(std::function<void()> done = nullptr);

 private:
  void Change(const std::function<void(UpdateSettingsState&)>& change);
  void Finish();

  shell::Executor& executor_;
  UpdateSettingsPorts ports_;
  shell::Published<UpdateSettingsState> state_;
  shell::Lifetime lifetime_;
};

// The window that shows a setting: made once, kept after it is closed.
class UpdateSettingsWindow {
 public:
  virtual ~UpdateSettingsWindow() = default;
  // Shows it centred the first time, brings it to the front and gives it
  // the keyboard.
  virtual void Present() = 0;
  virtual bool Visible() const = 0;
};
using UpdateSettingsWindowFactory =
    std::function<std::unique_ptr<UpdateSettingsWindow>(BackgroundUpdatesSetting& setting)>;

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_UPDATE_SETTINGS_H_
