// The tray's debug trace: one JSON object per line, {"event": ..., fields},
// each written when what it reports changes. The app's runner points the
// sink at its debug logging category ("com.parvel.app.ui", off unless
// enabled); without a sink nothing is built. Main thread only.
#ifndef PARVEL_APP_SCREENS_UI_TRACE_H_
#define PARVEL_APP_SCREENS_UI_TRACE_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/product_status.h"
#include "app/screens/tray_updates.h"
#include "app/service-client/wire_records.h"
#include "app/shell/background_service.h"

namespace parvel::app::screens {

using UiTraceSink = std::function<void(const std::string& line)>;

// Replaces the sink (an empty one turns the trace off) and forgets what
// was written.
void SetUiTraceSink(UiTraceSink sink);
bool UiTraceEnabled();

// Hands line to the sink unless it repeats the last line of its event.
void TraceUi(std::string_view event, std::string line);

std::string TrayIconEvent(bool available, bool visible);
std::string TrayStatusEvent(const ProductStatus& status);
std::string BackgroundStateEvent(const shell::BackgroundServiceState& state);
std::string ContextMenuEvent(const std::vector<std::string>& items);
std::string InteractionEvent(bool popover, bool context_menu);
// A button of the tray pressed: {"event":"interaction","pressed":TITLE}.
std::string PressEvent(std::string_view title);

struct PopoverTrace {
  bool visible = false;
  int x = 0, y = 0, width = 0, height = 0;
  std::string_view anchor;  // "icon" or "screen"
  // The icon's geometry when the tray host reports a real one.
  std::optional<std::array<int, 4>> icon;
};
std::string PopoverEvent(const PopoverTrace& popover);
// The texts of the popover's scroll area, in reading order.
std::string ScreenEvent(std::string_view name, const std::vector<std::string>& texts);

// {"event":"update_strip","phase","progress" (downloading),"version"
// (ready),"error" (text or null),"check_enabled"}.
std::string UpdateStripEvent(const UpdatesStrip& strip);
// {"event":"in_app_install","step","url" (download),"completed"
// (finished)}.
std::string InAppInstallEvent(std::string_view step, std::string_view url,
                              std::optional<bool> completed);

// What the launch decided about background updates: {"event":
// "update_launch","pid","eligible","channel" (text or null),"relaunch"
// (token or null),"tray_lock" ("acquired", "busy", "unsafe" or null),
// "outcome" ("opened", "refused", "installing_alert",
// "relaunch_pending")}.
struct UpdateLaunchTrace {
  bool eligible = false;
  std::optional<service_client::InAppUpdateChannel> channel;
  std::optional<std::string> relaunch;
  std::string_view tray_lock;  // empty: null
  std::string_view outcome;
};
std::string UpdateLaunchEvent(const UpdateLaunchTrace& launch, int64_t pid);
// A relaunched tray's progress: {"event":"relaunch","phase"
// ("acknowledged", "opened", "refused"),"build" (text or null)}.
std::string RelaunchEvent(std::string_view phase, const std::optional<std::string>& build);
// A rectangle on screen: [x, y, width, height].
using ScreenRect = std::array<int, 4>;

// A modal alert: {"event":"alert","visible","texts","buttons":[{"text",
// "rect"}]}.
struct AlertButtonTrace {
  std::string text;
  ScreenRect rect{};
};
std::string AlertEvent(bool visible, const std::vector<std::string>& texts,
                       const std::vector<AlertButtonTrace>& buttons);

// The trace's own shorthand for each event, through TraceUi.
void TraceTrayStatus(const ProductStatus& status);
void TraceBackgroundState(const shell::BackgroundServiceState& state);
// Every press is written, the same button's again included.
void TracePress(std::string_view title);
void TraceUpdateStrip(const UpdatesStrip& strip);
// Every step is written, a repeated one included.
void TraceInAppInstall(std::string_view step, std::string_view url,
                       std::optional<bool> completed);
// For this process.
void TraceUpdateLaunch(const UpdateLaunchTrace& launch);
void TraceRelaunch(std::string_view phase, const std::optional<std::string>& build);
void TraceAlert(bool visible, const std::vector<std::string>& texts,
                const std::vector<AlertButtonTrace>& buttons);

// --- The tray's update half.

// {"event":"update_registration","command","status" (0 to 3 or null)}.
std::string UpdateRegistrationEvent(std::string_view command, std::optional<int32_t> status);
// {"event":"prepared_update","observing","sources","pending","idle"}.
std::string PreparedUpdateEvent(bool observing, int sources, bool pending, bool idle);
// {"event":"prepared_resume","phase"} with "worker_pid" for "started" and
// "status" for "ended".
std::string PreparedResumeEvent(std::string_view phase, std::optional<int64_t> worker_pid,
                                std::optional<int32_t> status);
// {"event":"tray_exit","via"}: "offer" or "handoff".
std::string TrayExitEvent(std::string_view via);

struct MenuItemTrace {
  std::string text;
  bool enabled = true;
  ScreenRect rect{};
};
// {"event":"menu_shown","items":[{"text","enabled","rect"}]}.
std::string MenuShownEvent(const std::vector<MenuItemTrace>& items);

struct UpdateSettingsControlTrace {
  std::string text;
  std::string_view kind;  // "toggle" or "button"
  std::optional<bool> checked;
  bool enabled = true;
  ScreenRect rect{};
};
struct UpdateSettingsTrace {
  bool visible = false;
  ScreenRect rect{};
  std::vector<std::string> texts;
  std::vector<UpdateSettingsControlTrace> controls;
};
// {"event":"update_settings","visible","rect","texts","controls":[{"text",
// "kind","checked","enabled","rect"}]}.
std::string UpdateSettingsEvent(const UpdateSettingsTrace& settings);

// Every event of these is written, a repeated one included, but for
// prepared_update, menu_shown and update_settings, written on change.
void TraceUpdateRegistration(std::string_view command, std::optional<int32_t> status);
void TracePreparedUpdate(bool observing, int sources, bool pending, bool idle);
void TracePreparedResume(std::string_view phase, std::optional<int64_t> worker_pid = std::nullopt,
                         std::optional<int32_t> status = std::nullopt);
void TraceTrayExit(std::string_view via);
void TraceMenuShown(const std::vector<MenuItemTrace>& items);
void TraceUpdateSettings(const UpdateSettingsTrace& settings);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_UI_TRACE_H_
