/*
 * Builds one-line JSON trace records for tray UI events and hands them to a single process-wide
 * sink. Each record starts as an object whose first key is "event", then gets its fields, then is
 * closed and taken as a string. The Trace* entry points first check that a sink is set, so no JSON
 * is built while tracing is off. Most of them go through TraceUi, which drops a line equal to the
 * last one written for the same event name. Step-like events bypass that check and are always
 * written.
 */
#include "app/screens/ui_trace.h"

#include <unistd.h>

#include <map>

#include "app/screens/menu_bar.h"
#include "internal/base/json_writer.h"

namespace parvel::app::screens {
namespace {

// The sink plus, for each event name, the last line written under it, used by TraceUi to skip
// repeats.
struct TraceState {
  UiTraceSink sink;
  // std::less<> lets find() take the string_view event name without building a std::string first.
  std::map<std::string, std::string, std::less<>> last;
};

// Function-local static, constructed on first use, so every function here shares one sink and one
// repeat map.
TraceState& State() {
  static TraceState state;
  return state;
}

// Opens the object and writes "event" first, so every record begins with its event name; End must
// be called to close it.
base::JsonWriter Begin(std::string_view event) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("event").String(event);
  return w;
}

// Closes the object opened by Begin and moves the finished text out of the writer.
std::string End(base::JsonWriter& w) {
  w.EndObject();
  return std::move(w).Take();
}

void Strings(base::JsonWriter& w, const std::vector<std::string>& values) {
  w.BeginArray();
  for (const std::string& value : values) w.String(value);
  w.EndArray();
}

}  // namespace

// Clearing the map means that after any sink change, the first line of each event is written
// again, even if it equals an earlier one.
void SetUiTraceSink(UiTraceSink sink) {
  State().sink = std::move(sink);
  State().last.clear();
}

bool UiTraceEnabled() { return static_cast<bool>(State().sink); }

// Repeats are judged per event name on the whole line. For example, two identical tray_status
// lines in a row write once, while a changed one is written and replaces the stored line.
void TraceUi(std::string_view event, std::string line) {
  TraceState& state = State();
  if (!state.sink) return;
  auto it = state.last.find(event);
  if (it != state.last.end() && it->second == line) return;
  // The stored copy is taken before the sink runs, so the sink cannot affect what later calls
  // compare against.
  state.last[std::string(event)] = line;
  state.sink(line);
}

std::string TrayIconEvent(bool available, bool visible) {
  base::JsonWriter w = Begin("tray_icon");
  w.Key("available").Bool(available);
  w.Key("visible").Bool(visible);
  return End(w);
}

std::string TrayStatusEvent(const ProductStatus& status) {
  base::JsonWriter w = Begin("tray_status");
  w.Key("kind").String(ProductStatusKindRawValue(status.kind));
  w.Key("label").String(status.Label());
  w.Key("subtitle").String(status.HeaderSubtitle());
  w.Key("pill").String(StatusPillFor(status).title);
  w.Key("menu_organization").String(status.MenuOrganization());
  return End(w);
}

std::string BackgroundStateEvent(const shell::BackgroundServiceState& state) {
  base::JsonWriter w = Begin("background_state");
  w.Key("state").String(shell::BackgroundServiceStateSnakeName(state.kind));
  // "code" is always present: it holds the code string only in the unavailable state and is null
  // otherwise.
  w.Key("code");
  if (state.kind == shell::BackgroundServiceState::Kind::kUnavailable) {
    w.String(state.code);
  } else {
    w.Null();
  }
  return End(w);
}

std::string ContextMenuEvent(const std::vector<std::string>& items) {
  base::JsonWriter w = Begin("context_menu");
  w.Key("items");
  Strings(w, items);
  return End(w);
}

std::string InteractionEvent(bool popover, bool context_menu) {
  base::JsonWriter w = Begin("interaction");
  w.Key("popover").Bool(popover);
  w.Key("context_menu").Bool(context_menu);
  return End(w);
}

// Shares the "interaction" event name with InteractionEvent and differs only in its fields.
std::string PressEvent(std::string_view title) {
  base::JsonWriter w = Begin("interaction");
  w.Key("pressed").String(title);
  return End(w);
}

std::string UpdateStripEvent(const UpdatesStrip& strip) {
  base::JsonWriter w = Begin("update_strip");
  w.Key("phase").String(UpdatePhaseName(strip.phase));
  // "progress" appears only while downloading, and "version" only when ready with a staged
  // version, so the field set depends on the phase.
  if (strip.phase == UpdatePhase::kDownloading) w.Key("progress").Double(strip.progress);
  if (strip.phase == UpdatePhase::kReady && strip.staged_version) {
    w.Key("version").String(*strip.staged_version);
  }
  w.Key("error");
  if (strip.error_message) {
    w.String(*strip.error_message);
  } else {
    w.Null();
  }
  w.Key("check_enabled").Bool(strip.CheckEnabled());
  return End(w);
}

std::string InAppInstallEvent(std::string_view step, std::string_view url,
                              std::optional<bool> completed) {
  base::JsonWriter w = Begin("in_app_install");
  w.Key("step").String(step);
  // "url" is written only for the "download" step, and "completed" only when a value is given.
  if (step == "download") w.Key("url").String(url);
  if (completed) w.Key("completed").Bool(*completed);
  return End(w);
}

std::string PopoverEvent(const PopoverTrace& popover) {
  base::JsonWriter w = Begin("popover");
  w.Key("visible").Bool(popover.visible);
  w.Key("x").Int(popover.x);
  w.Key("y").Int(popover.y);
  w.Key("width").Int(popover.width);
  w.Key("height").Int(popover.height);
  w.Key("anchor").String(popover.anchor);
  // "icon" is a four-integer array when the host gave a geometry, or null.
  w.Key("icon");
  if (popover.icon) {
    w.BeginArray();
    for (int v : *popover.icon) w.Int(v);
    w.EndArray();
  } else {
    w.Null();
  }
  return End(w);
}

std::string ScreenEvent(std::string_view name, const std::vector<std::string>& texts) {
  base::JsonWriter w = Begin("screen");
  w.Key("name").String(name);
  w.Key("texts");
  Strings(w, texts);
  return End(w);
}

// Checking first avoids building the JSON when no sink is set; TraceUi would otherwise drop it
// anyway.
void TraceTrayStatus(const ProductStatus& status) {
  if (UiTraceEnabled()) TraceUi("tray_status", TrayStatusEvent(status));
}

void TraceBackgroundState(const shell::BackgroundServiceState& state) {
  if (UiTraceEnabled()) TraceUi("background_state", BackgroundStateEvent(state));
}

// Skips the repeat check so the same press is written again, but still records its line.
void TracePress(std::string_view title) {
  TraceState& state = State();
  if (!state.sink) return;
  std::string line = PressEvent(title);
  // Stored under "interaction", so the next TraceUi("interaction", ...) is compared against this
  // press line rather than the previous popover/context-menu line.
  state.last["interaction"] = line;
  state.sink(std::move(line));
}

void TraceUpdateStrip(const UpdatesStrip& strip) {
  if (UiTraceEnabled()) TraceUi("update_strip", UpdateStripEvent(strip));
}

void TraceInAppInstall(std::string_view step, std::string_view url,
                       std::optional<bool> completed) {
  TraceState& state = State();
  if (!state.sink) return;
  std::string line = InAppInstallEvent(step, url, completed);
  // Always written, as with TracePress, yet still stored, so a later TraceUi for "in_app_install"
  // compares against it.
  state.last["in_app_install"] = line;
  state.sink(std::move(line));
}

namespace {

// Writes the four values in array order as [x, y, width, height].
void Rect(base::JsonWriter& w, const ScreenRect& rect) {
  w.BeginArray();
  for (int v : rect) w.Int(v);
  w.EndArray();
}

// An optional number, or null.
void OptionalInt(base::JsonWriter& w, std::optional<int64_t> value) {
  if (value) {
    w.Int(*value);
  } else {
    w.Null();
  }
}

// Events that report a step, not a state: each one is written.
void TraceEvery(std::string line) {
  // Unlike TracePress, it records nothing in the repeat map, so these events never change what
  // TraceUi suppresses.
  if (State().sink) State().sink(line);
}

}  // namespace

std::string UpdateRegistrationEvent(std::string_view command, std::optional<int32_t> status) {
  base::JsonWriter w = Begin("update_registration");
  w.Key("command").String(command);
  w.Key("status");
  OptionalInt(w, status);
  return End(w);
}

std::string PreparedUpdateEvent(bool observing, int sources, bool pending, bool idle) {
  base::JsonWriter w = Begin("prepared_update");
  w.Key("observing").Bool(observing);
  w.Key("sources").Int(sources);
  w.Key("pending").Bool(pending);
  w.Key("idle").Bool(idle);
  return End(w);
}

std::string PreparedResumeEvent(std::string_view phase, std::optional<int64_t> worker_pid,
                                std::optional<int32_t> status) {
  base::JsonWriter w = Begin("prepared_resume");
  w.Key("phase").String(phase);
  // "worker_pid" is written whenever one is given, whatever the phase.
  if (worker_pid) w.Key("worker_pid").Int(*worker_pid);
  // "status" exists only for "ended", as a number or null; other phases omit the key entirely.
  if (phase == "ended") {
    w.Key("status");
    OptionalInt(w, status);
  }
  return End(w);
}

std::string TrayExitEvent(std::string_view via) {
  base::JsonWriter w = Begin("tray_exit");
  w.Key("via").String(via);
  return End(w);
}

std::string MenuShownEvent(const std::vector<MenuItemTrace>& items) {
  base::JsonWriter w = Begin("menu_shown");
  // Key returns the writer, so the array opens right after its key; the EndArray below must close
  // it before End.
  w.Key("items").BeginArray();
  for (const MenuItemTrace& item : items) {
    w.BeginObject();
    w.Key("text").String(item.text);
    w.Key("enabled").Bool(item.enabled);
    w.Key("rect");
    Rect(w, item.rect);
    w.EndObject();
  }
  w.EndArray();
  return End(w);
}

std::string UpdateSettingsEvent(const UpdateSettingsTrace& settings) {
  base::JsonWriter w = Begin("update_settings");
  w.Key("visible").Bool(settings.visible);
  w.Key("rect");
  Rect(w, settings.rect);
  w.Key("texts");
  Strings(w, settings.texts);
  w.Key("controls").BeginArray();
  for (const UpdateSettingsControlTrace& c : settings.controls) {
    w.BeginObject();
    w.Key("text").String(c.text);
    w.Key("kind").String(c.kind);
    // "checked" is null for controls with no checked state, such as buttons.
    w.Key("checked");
    if (c.checked) {
      w.Bool(*c.checked);
    } else {
      w.Null();
    }
    w.Key("enabled").Bool(c.enabled);
    w.Key("rect");
    Rect(w, c.rect);
    w.EndObject();
  }
  w.EndArray();
  return End(w);
}

// TraceEvery checks the sink itself, but the JSON is built before that check, even when tracing is
// off.
void TraceUpdateRegistration(std::string_view command, std::optional<int32_t> status) {
  TraceEvery(UpdateRegistrationEvent(command, status));
}
void TracePreparedUpdate(bool observing, int sources, bool pending, bool idle) {
  if (!UiTraceEnabled()) return;
  TraceUi("prepared_update", PreparedUpdateEvent(observing, sources, pending, idle));
}
void TracePreparedResume(std::string_view phase, std::optional<int64_t> worker_pid,
                         std::optional<int32_t> status) {
  TraceEvery(PreparedResumeEvent(phase, worker_pid, status));
}
void TraceTrayExit(std::string_view via) { TraceEvery(TrayExitEvent(via)); }
void TraceMenuShown(const std::vector<MenuItemTrace>& items) {
  if (!UiTraceEnabled()) return;
  TraceUi("menu_shown", MenuShownEvent(items));
}
void TraceUpdateSettings(const UpdateSettingsTrace& settings) {
  if (!UiTraceEnabled()) return;
  TraceUi("update_settings", UpdateSettingsEvent(settings));
}

std::string UpdateLaunchEvent(const UpdateLaunchTrace& launch, int64_t pid) {
  base::JsonWriter w = Begin("update_launch");
  w.Key("pid").Int(pid);
  w.Key("eligible").Bool(launch.eligible);
  w.Key("channel");
  if (launch.channel) {
    w.String(service_client::ChannelText(*launch.channel));
  } else {
    w.Null();
  }
  w.Key("relaunch");
  if (launch.relaunch) {
    w.String(*launch.relaunch);
  } else {
    w.Null();
  }
  w.Key("tray_lock");
  // An empty tray_lock view is written as null, not as an empty string.
  if (launch.tray_lock.empty()) {
    w.Null();
  } else {
    w.String(launch.tray_lock);
  }
  w.Key("outcome").String(launch.outcome);
  return End(w);
}

std::string RelaunchEvent(std::string_view phase, const std::optional<std::string>& build) {
  base::JsonWriter w = Begin("relaunch");
  w.Key("phase").String(phase);
  w.Key("build");
  if (build) {
    w.String(*build);
  } else {
    w.Null();
  }
  return End(w);
}

std::string AlertEvent(bool visible, const std::vector<std::string>& texts,
                       const std::vector<AlertButtonTrace>& buttons) {
  base::JsonWriter w = Begin("alert");
  w.Key("visible").Bool(visible);
  w.Key("texts");
  Strings(w, texts);
  w.Key("buttons").BeginArray();
  for (const AlertButtonTrace& button : buttons) {
    w.BeginObject();
    w.Key("text").String(button.text);
    w.Key("rect");
    Rect(w, button.rect);
    w.EndObject();
  }
  w.EndArray();
  return End(w);
}

void TraceUpdateLaunch(const UpdateLaunchTrace& launch) {
  // The pid comes from getpid at trace time, so it is always this process's own.
  if (UiTraceEnabled()) TraceUi("update_launch", UpdateLaunchEvent(launch, ::getpid()));
}

void TraceRelaunch(std::string_view phase, const std::optional<std::string>& build) {
  if (UiTraceEnabled()) TraceUi("relaunch", RelaunchEvent(phase, build));
}

void TraceAlert(bool visible, const std::vector<std::string>& texts,
                const std::vector<AlertButtonTrace>& buttons) {
  if (UiTraceEnabled()) TraceUi("alert", AlertEvent(visible, texts, buttons));
}

}  // namespace parvel::app::screens
