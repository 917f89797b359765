// parvel-tray-driver: runs the menu-bar app's delegate as a person would meet
// it and drives it step by step, for the end-to-end tests of the tray; built
// with the tests, signed as the app, never installed.
//
//   parvel-tray-driver [--app BUNDLE] [--background STATE] [--shots DIR]
//                      [--timeout S] [--background-updates] STEP...
//
// BUNDLE (default: the build's staged app) is the installed app the driver
// stands in for: its folder is the install parent of the installation gate
// and of the service client. STATE is the launch agent's state: "enabled"
// (as after a verified start; the default), "notRegistered",
// "requiresApproval" or "unavailable:CODE", CODE a registration failure
// "DOMAIN:NUMBER". The app's own start and recovery reach it over launch
// agents and defaults in memory, and a service that answers its probes
// with the app's version: nothing reaches systemd or starts or stops a
// service. STATE "systemd" instead gives the app the user's systemd units
// (through the manager's tool, $PARVEL_SYSTEMCTL) and the real service, as
// the installed app at
// BUNDLE has them, with the first launch already handled (defaults in
// memory). --background-updates hands the app's defaults to the updates
// strip as its background-update defaults (the scheduler lock and the
// manual-install marker). The popover shows as a window of its own. Each step must hold
// within S seconds (default 20):
//   wait:TEXT    a shown text contains TEXT
//   gone:TEXT    no shown text contains TEXT
//   press:TITLE  clicks the one shown, enabled button titled TITLE (a modal
//                window's first, once there is one)
//   menu:TITLE   triggers the tray menu's item titled TITLE
//   reopen       hides and shows the popover again (its shown hook runs)
//   file:PATH    a file exists at PATH
//   touch:PATH   creates an empty file at PATH (tells a test where the
//                steps are)
//   screen:PATH  saves the screen around the shown popover, 4 pixels beyond
//                each of its edges, to PATH as a binary PPM image
//   idle         no request of the app to the service is open (a test that
//                stops the service then loses no answer the app awaits)
//   quit:S       the app quits by itself within S seconds
// and, among them, "--expect-status KIND": the tray's product status is of
// KIND ("reporting", "temporarily_unavailable", ...) there.
//
// Standard output: a JSON line each time what is shown changes,
//   {"t":SECONDS,"windows":[{"title","texts":[...],"buttons":[{"text","enabled"}]}]}
// with every text a person sees; --shots saves DIR/NNN.png of the popover
// each time. Standard error: a line "parvel-tray-driver: sent OPERATION
// REQUEST_ID" for each request the app's service client sends. Exit
// status: 0 every step held; 1 a step timed out or the app quit early
// (named on standard error); 2 bad usage.
#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/qt/menu_bar_controller.h"
#include "app/screens/qt/pairing_browser.h"
#include "app/screens/qt/screen_texts.h"
#include "app/screens/qt/tray_content_view.h"
#include "app/screens/qt/uninstall_dialog_view.h"
#include "app/service-client/app_bridge.h"
#include "app/service-client/xpc_bridge.h"
#include "app/shell/delegate/app_delegate.h"
#include "app/shell/qt/application_runner.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"
#include "internal/installation/settings.h"
#include "internal/platform/domain_error.h"
#include "internal/platform/fake/memory_defaults.h"
#include "internal/platform/fake/memory_launch_agents.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/unix_ipc_client.h"

namespace {

using namespace parvel;
using platform::LaunchAgentStatus;
using Clock = std::chrono::steady_clock;

int Usage(const char* why) {
  std::fprintf(stderr,
               "parvel-tray-driver: %s\nusage: parvel-tray-driver [--app BUNDLE] "
               "[--background STATE] [--shots DIR] [--timeout S] [--background-updates] "
               "STEP|--expect-status KIND...\n",
               why);
  return 2;
}

// The launch agent as the app finds it at launch; a registration failure
// is met by the first launch's registration. systemd: the user's real
// units and service.
struct AgentSetup {
  LaunchAgentStatus status = LaunchAgentStatus::kEnabled;
  std::optional<base::Error> register_failure;
  bool systemd = false;
};

std::optional<AgentSetup> ParseBackground(const std::string& text) {
  if (text == "systemd") return AgentSetup{LaunchAgentStatus::kNotRegistered, std::nullopt, true};
  if (text == "enabled") return AgentSetup{LaunchAgentStatus::kEnabled, std::nullopt};
  if (text == "notRegistered") return AgentSetup{LaunchAgentStatus::kNotRegistered, std::nullopt};
  if (text == "requiresApproval") {
    return AgentSetup{LaunchAgentStatus::kRequiresApproval, std::nullopt};
  }
  constexpr std::string_view kUnavailable = "unavailable:";
  if (!text.starts_with(kUnavailable)) return std::nullopt;
  const std::string code = text.substr(kUnavailable.size());
  const size_t colon = code.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  int64_t number = 0;
  const char* end = code.data() + code.size();
  if (auto [ptr, ec] = std::from_chars(code.data() + colon + 1, end, number);
      ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return AgentSetup{LaunchAgentStatus::kNotRegistered,
                    platform::DomainError(code.substr(0, colon), number, "registration refused")};
}

// The app's calls to the service, each named on standard error before it
// is made.
class RecordingIpcClient final : public platform::IpcClient {
 public:
  explicit RecordingIpcClient(std::shared_ptr<platform::IpcClient> client)
      : client_(std::move(client)) {}

  base::Result<std::string> Call(const base::Context& ctx, const platform::IpcCallOptions& options,
                                 std::string_view request) override {
    auto envelope = base::ParseOneJsonValue(request);
    const boost::json::object* object = envelope ? envelope->if_object() : nullptr;
    auto member = [&](std::string_view key) -> std::string {
      const boost::json::value* value = object != nullptr ? object->if_contains(key) : nullptr;
      return value != nullptr && value->is_string() ? std::string(value->as_string()) : "?";
    };
    std::fprintf(stderr, "parvel-tray-driver: sent %s %s\n", member("operation").c_str(),
                 member("request_id").c_str());
    return client_->Call(ctx, options, request);
  }

 private:
  std::shared_ptr<platform::IpcClient> client_;
};

struct Window {
  std::string title;
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, bool>> buttons;
  bool operator==(const Window&) const = default;
};

// The shown windows, modal ones first.
std::vector<QWidget*> ShownWindows() {
  std::vector<QWidget*> windows;
  if (QWidget* modal = QApplication::activeModalWidget()) windows.push_back(modal);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w != QApplication::activeModalWidget()) windows.push_back(w);
  }
  return windows;
}

std::vector<Window> Shown() {
  std::vector<Window> shown;
  for (QWidget* w : ShownWindows()) {
    Window window{w->windowTitle().toStdString(), app::screens::qt::ShownTextStrings(*w), {}};
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
      if (b->isVisible()) window.buttons.emplace_back(b->text().toStdString(), b->isEnabled());
    }
    shown.push_back(std::move(window));
  }
  return shown;
}

std::string Line(double t, const std::vector<Window>& windows) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("t").Double(t);
  w.Key("windows").BeginArray();
  for (const Window& window : windows) {
    w.BeginObject();
    w.Key("title").String(window.title);
    w.Key("texts").BeginArray();
    for (const std::string& text : window.texts) w.String(text);
    w.EndArray();
    w.Key("buttons").BeginArray();
    for (const auto& [text, enabled] : window.buttons) {
      w.BeginObject();
      w.Key("text").String(text);
      w.Key("enabled").Bool(enabled);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Take();
}

// Runs the steps against the running app, one check every 50 ms.
class Driver {
 public:
  Driver(std::vector<std::string> steps, std::chrono::seconds timeout, std::string shots)
      : steps_(std::move(steps)), timeout_(timeout), shots_(std::move(shots)) {}

  app::screens::qt::MenuBarController* controller = nullptr;
  app::shell::AppDelegate* delegate = nullptr;
  int status = 1;

  void Start() {
    step_started_ = Clock::now();
    QObject::connect(&timer_, &QTimer::timeout, [this] { Check(); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [this] { Quitting(); });
    timer_.start(50);
  }

 private:
  bool AnyText(const std::vector<Window>& shown, const std::string& part) const {
    for (const Window& w : shown) {
      for (const std::string& text : w.texts) {
        if (text.find(part) != std::string::npos) return true;
      }
    }
    return false;
  }

  void Report(const std::vector<Window>& shown) {
    if (shown == last_) return;
    last_ = shown;
    const double t = std::chrono::duration<double>(Clock::now() - started_).count();
    std::printf("%s\n", Line(t, shown).c_str());
    std::fflush(stdout);
    if (!shots_.empty() && controller != nullptr) {
      for (QWidget* w : ShownWindows()) {
        if (w->findChild<app::screens::qt::TrayContentView*>() == nullptr &&
            dynamic_cast<app::screens::qt::TrayContentView*>(w) == nullptr) {
          continue;
        }
        char name[16];
        std::snprintf(name, sizeof name, "%03d.png", ++shot_);
        w->grab().save(QString::fromStdString(base::JoinPath(shots_, name)), "PNG");
        break;
      }
    }
  }

  // True when the step is done.
  bool Try(const std::string& step, const std::vector<Window>& shown) {
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "wait") return AnyText(shown, arg);
    if (verb == "gone") return !AnyText(shown, arg);
    if (verb == "file") return base::Exists(arg).value_or(false);
    if (verb == "touch") {
      if (auto made = base::WriteFileAtomic(arg, "", {.mode = 0600}); !made) {
        std::fprintf(stderr, "parvel-tray-driver: %s: %s\n", step.c_str(),
                     made.error().Text().c_str());
      }
      return true;
    }
    if (verb == "status") {
      return delegate != nullptr &&
             app::screens::ProductStatusKindRawValue(delegate->Presentation().CurrentStatus().kind) ==
                 arg;
    }
    if (verb == "screen") {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* content = w->findChild<app::screens::qt::TrayContentView*>();
        if (!w->isVisible() || content == nullptr) continue;
        QScreen* screen = w->screen();
        // The popover itself: its content, without a shadow around it; once
        // it has kept its place and size for a check, so what is on the
        // screen is drawn at that size.
        const QRect around =
            QRect(content->mapToGlobal(QPoint(0, 0)), content->size()).adjusted(-4, -4, 4, 4);
        if (std::exchange(last_screen_rect_, around) != around) return false;
        const QPixmap shot = screen->grabWindow(0, around.x() - screen->geometry().x(),
                                                around.y() - screen->geometry().y(),
                                                around.width(), around.height());
        return shot.save(QString::fromStdString(arg), "PPM");
      }
      return false;
    }
    if (verb == "idle") {
      return delegate != nullptr && delegate->Client()->Bridge()->ActiveConnections() == 0;
    }
    if (verb == "reopen") {
      controller->ClosePopover();
      controller->ShowPopover();
      return true;
    }
    if (verb == "menu") {
      for (QAction* action : controller->ContextMenu().actions()) {
        if (action->text().toStdString() == arg && action->isEnabled()) {
          action->trigger();
          return true;
        }
      }
      return false;
    }
    if (verb == "press") {
      for (QWidget* w : ShownWindows()) {
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>()) {
          if (b->isVisible() && b->isEnabled() && b->text().toStdString() == arg) {
            b->click();
            return true;
          }
        }
        if (w == QApplication::activeModalWidget()) break;
      }
      return false;
    }
    return false;  // quit: waits for the app to end
  }

  void Check() {
    const std::vector<Window> shown = Shown();
    Report(shown);
    while (next_ < steps_.size() && !steps_[next_].starts_with("quit:") &&
           Try(steps_[next_], Shown())) {
      ++next_;
      step_started_ = Clock::now();
    }
    if (next_ == steps_.size()) {
      status = 0;
      timer_.stop();
      QCoreApplication::exit(0);
      return;
    }
    std::chrono::seconds limit = timeout_;
    if (steps_[next_].starts_with("quit:"))
      limit = std::chrono::seconds(std::atoi(steps_[next_].c_str() + 5));
    if (Clock::now() - step_started_ > limit) {
      std::fprintf(stderr, "parvel-tray-driver: timed out: %s\n", steps_[next_].c_str());
      status = 1;
      timer_.stop();
      QCoreApplication::exit(1);
    }
  }

  void Quitting() {
    if (next_ < steps_.size() && steps_[next_].starts_with("quit:")) {
      ++next_;
      if (next_ == steps_.size()) {
        status = 0;
        return;
      }
    }
    if (next_ < steps_.size() && status != 0) {
      std::fprintf(stderr, "parvel-tray-driver: the app quit early, before: %s\n",
                   steps_[next_].c_str());
      status = 1;
    }
  }

  std::vector<std::string> steps_;
  std::chrono::seconds timeout_;
  std::string shots_;
  size_t next_ = 0;
  int shot_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point step_started_;
  QTimer timer_;
  std::vector<Window> last_;
  QRect last_screen_rect_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string bundle = PARVEL_STAGED_APP;
  std::string shots;
  AgentSetup background;
  int timeout = 20;
  bool background_updates = false;
  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--app" && has_value) {
      bundle = argv[++i];
    } else if (arg == "--background-updates") {
      background_updates = true;
    } else if (arg == "--shots" && has_value) {
      shots = argv[++i];
    } else if (arg == "--timeout" && has_value) {
      timeout = std::atoi(argv[++i]);
      if (timeout <= 0) return Usage("--timeout takes a positive number of seconds");
    } else if (arg == "--background" && has_value) {
      const auto parsed = ParseBackground(argv[++i]);
      if (!parsed) return Usage("unknown background state");
      background = *parsed;
    } else if (arg == "--expect-status" && has_value) {
      const std::string kind = argv[++i];
      bool known = false;
      for (app::screens::ProductStatusKind k : app::screens::kAllProductStatusKinds) {
        known = known || app::screens::ProductStatusKindRawValue(k) == kind;
      }
      if (!known) return Usage("unknown status kind");
      steps.push_back("status:" + kind);
    } else if (arg.starts_with("--")) {
      return Usage(("unknown option " + arg).c_str());
    } else {
      const std::string verb = arg.substr(0, arg.find(':'));
      if (verb != "wait" && verb != "gone" && verb != "press" && verb != "menu" &&
          verb != "reopen" && verb != "file" && verb != "touch" && verb != "idle" &&
          verb != "quit" && verb != "screen") {
        return Usage(("unknown step " + arg).c_str());
      }
      steps.push_back(arg);
    }
  }
  if (steps.empty()) return Usage("no steps");
  if (!shots.empty()) {
    if (auto made = base::MakeDirs(shots, 0755); !made) return Usage(made.error().Text().c_str());
  }

  Driver driver(steps, std::chrono::seconds(timeout), shots);
  app::shell::qt::RunApplication(argc, argv, [&](app::shell::Application& application) {
    app::shell::AppDelegateOptions options;
    options.browser_opener = app::screens::qt::OpenInSystemBrowser;
    options.code_copier = app::screens::qt::WriteToClipboard;
    options.make_uninstall_window = app::screens::qt::MakeUninstallDialogWindow;
    options.reveal_in_folder = app::screens::qt::RevealInFolder;
    const std::string install_parent = base::ParentDir(bundle);
    options.make_service_client = [install_parent](const std::string& bundle) {
      // The app's own bridge, its calls recorded.
      auto loaded =
          platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
      std::shared_ptr<platform::CodeSigning> signing;
      if (loaded) signing = std::move(*loaded);
      return std::make_shared<app::service_client::ServiceClient>(
          std::make_shared<app::service_client::ParvelServiceXPCBridge>(
              app::service_client::ParvelServiceXPCBridge::Options{
                  .bundle = bundle,
                  .install_parent = install_parent,
                  .code_signing = signing,
                  .client = std::make_shared<RecordingIpcClient>(
                      std::make_shared<platform::linux_os::UnixIpcClient>(signing)),
              }));
    };
    // The driver runs as the bundle's own executable would, but never as
    // part of background updates: the worker copy would refuse it as its
    // parent.
    options.current_bundle = [bundle]() -> std::optional<std::string> { return bundle; };
    options.make_update_ports = [](const std::string&) {
      return app::shell::NoChannelUpdatePorts();
    };
    auto defaults = std::make_shared<platform::fake::MemoryDefaults>();
    if (!background.register_failure) {
      // Past the first launch: its registration would change the state.
      (void)defaults->Set(app::shell::kFirstLaunchHandledKey, int64_t{2});
    }
    options.defaults = std::move(defaults);
    options.launch_source = [] { return app::shell::AppLaunchSource::kManual; };
    options.background_update_defaults = background_updates;
    options.reregistration_delay = Clock::duration::zero();
    if (background.systemd) {
      options.terminate_orphans = [install_parent] {
        return app::service_client::TerminateOrphanedService(install_parent);
      };
    } else {
      auto agents = std::make_shared<platform::fake::MemoryLaunchAgents>();
      agents->SetStatus(platform::kServiceAgentPlistName, background.status);
      if (background.register_failure) agents->FailNextRegister(*background.register_failure);
      options.launch_agents = std::move(agents);
      options.terminate_orphans = [] { return true; };
      // The service answers the start's "status.get" with the app's version
      // (verified) and nothing else, so an update's restart is not prepared.
      options.service_requests =
          [version = app::shell::InstallationGate::ShortVersion(bundle).value_or("0.0.0")](bool) {
            return [version](const app::service_client::ServiceRequest& request,
                             std::function<void(app::updates::ServiceReply)> done) {
              if (request.operation != "status.get") {
                return done(
                    std::unexpected(app::service_client::ServiceClientError::Interrupted()));
              }
              app::service_client::ServiceResponse reply;
              reply.protocol_version = app::service_client::kProtocolVersion;
              reply.request_id = request.request_id;
              reply.service_version = version;
              done(std::move(reply));
            };
          };
    }
    auto make_tray =
        [&driver](const app::screens::ProductStatus& status, const app::shell::TrayContent& content,
                  bool visible,
                  std::function<void()> on_popover_shown) -> std::unique_ptr<app::shell::Tray> {
      auto tray = std::make_unique<app::screens::qt::MenuBarController>(
          status, new app::screens::qt::TrayContentView(content), visible,
          std::move(on_popover_shown),
          app::shell::InstallationGate::ShortVersion(content.bundle_path));
      driver.controller = tray.get();
      return tray;
    };
    driver.Start();
    auto delegate = std::make_unique<app::shell::AppDelegate>(
        application, bundle, make_tray, app::shell::InstallationGate(install_parent), options);
    driver.delegate = delegate.get();
    return delegate;
  });
  return driver.status;
}
