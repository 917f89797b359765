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
// A modal alert: {"event":"alert","visible","texts","buttons":[{"text",
// "rect":[x,y,width,height]}]}, rects on screen.
struct AlertButtonTrace {
  std::string text;
  std::array<int, 4> rect{};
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

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_UI_TRACE_H_
