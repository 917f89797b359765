// parvel-screens: draws every state of the app's screens to pictures, for
// tests and for people to look at; never installed.
//
//   parvel-screens OUTDIR
//
// Draws on Qt's offscreen platform at scale 1 and writes, for each state,
// OUTDIR/<state>.png and OUTDIR/<state>.json:
//   {"width":W,"height":H,"texts":[{"text","x","y","width","height"},...]}
// with every text the picture shows (labels, buttons, painted texts, menu
// items), its box in the picture's pixels, in reading order. For the
// dashboard's recovery screens it also has "presses":[{"text","traced"}]:
// each shown button, pressed once the picture is taken, and whether the
// press reached the tray's trace.
//
// The states: updates-<phase> for the updates strip (and its managed,
// up-to-date and longest error texts), header-<kind> for every product
// status kind and a few
// variants, row-<state> for the background-service row, tray-<installation
// state> for the popover's whole content (and a tall one that scrolls),
// menu-canonical, menu-canonical-updates (with "Update Settings…") and
// menu-not_canonical, frame-<step> and frame-none for the screen frame,
// buttons, update-settings-<state> and update-settings-outcome-<outcome>
// for the "Update Settings" window, and alert-installing_update. The fixture is an app of version 1.4.2
// whose service runs with PARVEL_ALLOW_REMOTE_DEV_INGEST=1 alone, used by
// "Ada Lovelace" of "Example Org".
//
// Exit status: 0 every state written; 1 a failure (printed on standard
// error); 2 bad usage.
#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPixmap>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/menu_bar.h"
#include "app/screens/onboarding_model.h"
#include "app/screens/product_status.h"
#include "app/screens/qt/background_item_view.h"
#include "app/screens/qt/dashboard_view.h"
#include "app/screens/qt/menu_bar_controller.h"
#include "app/screens/qt/menu_bar_view.h"
#include "app/screens/qt/screen_texts.h"
#include "app/screens/qt/tray_content_view.h"
#include "app/screens/qt/tray_updates_view.h"
#include "app/screens/qt/installing_update_alert.h"
#include "app/screens/qt/uninstall_dialog_view.h"
#include "app/screens/qt/update_settings_view.h"
#include "app/screens/testing/scripted_update_settings.h"
#include "app/screens/update_settings.h"
#include "app/screens/qt/widgets.h"
#include "app/screens/system_browser.h"
#include "app/screens/theme.h"
#include "app/screens/tray_updates.h"
#include "app/screens/testing/scripted_onboarding_client.h"
#include "app/screens/testing/scripted_tools_service.h"
#include "app/screens/ui_trace.h"
#include "app/shell/background_service.h"
#include "app/shell/delegate/app_delegate.h"
#include "app/shell/installation_gate.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/encoding.h"
#include "internal/platform/fake/memory_defaults.h"
#include <thread>

namespace {

using namespace parvel;
using namespace parvel::app::screens;
using namespace parvel::app::screens::qt;
using app::shell::BackgroundServiceState;
using app::shell::InstallationState;

// The fixture bundle's Info.plist, which main writes to bundle/Contents/Info.plist, so that the
// bundle path given to Tray, RunningTray and Updates names a real folder with a bundle identifier
// and the short version 1.4.2.
constexpr char kInfoPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.parvel.app</string>
  <key>CFBundleShortVersionString</key><string>1.4.2</string>
</dict>
</plist>
)";
// The launch agent plist, which main writes under the bundle's Contents/Library/LaunchAgents; its
// EnvironmentVariables dictionary holds one variable, PARVEL_ALLOW_REMOTE_DEV_INGEST set to 1.
constexpr char kAgentPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Label</key><string>com.parvel.app.agent</string>
  <key>EnvironmentVariables</key>
  <dict><key>PARVEL_ALLOW_REMOTE_DEV_INGEST</key><string>1</string></dict>
</dict>
</plist>
)";

// One picture: a widget to grab, a menu, or a dialog.
struct Picture {
  // Owns the whole widget tree until the picture is drawn and dropped in main's loop. When menu or
  // dialog is set, Draw grabs that instead of the widget.
  std::unique_ptr<QWidget> widget;
  QMenu* menu = nullptr;      // owned by widget when set
  QWidget* dialog = nullptr;  // owned by widget when set
};

// name becomes the output stem, so each state writes OUTDIR/<name>.png and OUTDIR/<name>.json.
struct State {
  std::string name;
  // Called only when main reaches the state, so a state's models are prepared right before its
  // picture is drawn, and not when States builds the list.
  std::function<Picture()> make;
};

// The harness's clock: the pairing code's countdown reads it.
base::Time HarnessNow() { return *base::ParseRFC3339("2026-12-14T10:00:00Z"); }

// The models a tray's content observes, kept for the run. The service
// answers as `answers` says; the browser and clipboard take everything
// unless told to fail.
struct Models {
  // Work the models post runs only when RunDue is called, or is reached by Advance, so each step
  // that should settle is followed by RunDue.
  app::shell::ManualExecutor executor;
  std::shared_ptr<testing::ScriptedOnboardingClient> client =
      std::make_shared<testing::ScriptedOnboardingClient>();
  // Read by the browser-opening function given to onboarding at each call, so setting it after
  // construction still takes effect, as pairing-browser-failed does before it copies the code.
  bool browser_fails = false;
  // Members initialize in declaration order, so executor, client and browser_fails are all built
  // before onboarding is constructed with them; moving this member above them would hand it
  // unbuilt members.
  OnboardingModel onboarding{
      executor, client,
      [this](const std::string&,
             std::function<void()>) -> base::Result<OnboardingModel::CloseBrowser> {
        // When told to fail, the open returns ErrLaunchFailed; otherwise it succeeds with a close
        // function that does nothing. The clipboard function below accepts every text.
        if (browser_fails) return base::Fail(ErrLaunchFailed);
        return OnboardingModel::CloseBrowser([] {});
      },
      [](const std::string&) { return base::Ok(); }};
  // One manager shared by every Row and Tray state that uses main's Models, so each of those
  // states overwrites the state left by the one before.
  app::shell::BackgroundServiceManager background;
  ProductPresentationModel presentation;
  // The lifetime DashboardTray spawns the tools view's first load under.
  app::shell::Lifetime lifetime;
  // The tools view's service: answers as the state prepares it.
  std::shared_ptr<testing::ScriptedToolsService> tools =
      std::make_shared<testing::ScriptedToolsService>();
  // Taken from tools once, when the member is built; tools is declared just above so it already
  // exists at that moment.
  ToolsRequestFunction tools_request = tools->Function();

  // The model takes status as the service's answer to every request.
  void Answer(const std::optional<OnboardingStatusProjection>& status) {
    // The same reply is given whatever the operation: the status when one is given, and otherwise
    // an Interrupted service-client error, as if no service answered.
    client->replies = [status](OnboardingOperation) {
      return std::optional<OnboardingClient::Reply>(
          status ? OnboardingClient::Reply(*status)
                 : std::unexpected(app::service_client::ServiceClientError::Interrupted()));
    };
    // The refresh only posts work to the manual executor; RunDue runs it, so the model has taken
    // the reply by the time Answer returns.
    onboarding.Spawn(onboarding.Refresh());
    executor.RunDue();
  }
};

// A light holder of a fixed width around one widget.
std::unique_ptr<QWidget> Holder(QWidget* child, int width) {
  // The holder owns the child from here on, and the returned unique_ptr owns the holder, so the
  // whole picture is freed when the Picture is dropped.
  auto holder = std::make_unique<QWidget>();
  QPalette palette = holder->palette();
  // A white Window color with auto-fill, so the grabbed pixels behind the child are filled with
  // white and not left to the style's default.
  palette.setColor(QPalette::Window, Qt::white);
  holder->setPalette(palette);
  holder->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(holder.get());
  // No margins, so the child's box in the picture starts at the holder's top-left and fills the
  // fixed width.
  layout->setContentsMargins(0, 0, 0, 0);
  child->setParent(holder.get());
  layout->addWidget(child);
  holder->setFixedWidth(width);
  // The height follows from the fixed width. Wrapping content, for which the layout has a height
  // for a width, gets the height it needs at exactly that width. Other content gets its size
  // hint's height.
  holder->setFixedHeight(layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                     : layout->totalSizeHint().height());
  return holder;
}

// Note the argument order: this helper takes the pairing state second, while ProductStatus::Make
// takes it last, after organization and user.
ProductStatus Status(ProductStatusKind kind, std::optional<std::string> pairing_state = {},
                     std::optional<std::string> organization = {},
                     std::optional<std::string> user = {}) {
  ProductStatus status = ProductStatus::Make(kind, organization, user, pairing_state);
  // Kept names come through the presentation model, not Make.
  if (kind == ProductStatusKind::kTemporarilyUnavailable) {
    // Only for kTemporarilyUnavailable are the given names passed through SafeIdentity and set
    // here. For the other kinds, the status keeps only what Make made of them.
    status.organization = ProductStatus::SafeIdentity(organization);
    status.user = ProductStatus::SafeIdentity(user);
  }
  return status;
}

// The view has no parent until Holder adopts it, and the Holder is then the only owner.
Picture Header(const ProductStatus& status) {
  auto* view = new MenuBarView();
  view->SetStatus(status);
  return {Holder(view, kPopoverWidth)};
}

Picture Row(Models& models, const BackgroundServiceState& state) {
  // The state is set before the view is built, so the new view starts from it. All row states
  // share main's models.
  models.background.State().Set(state);
  return {Holder(new BackgroundItemView(models.background), BackgroundItemView::kWidth)};
}

Picture Tray(Models& models, InstallationState installation, const std::string& bundle,
             TrayContentView::AreaFactory area = nullptr) {
  // Every Tray picture starts from a not-registered background service, whatever an earlier row
  // state set.
  models.background.State().Set(BackgroundServiceState::NotRegistered());
  // The presentation is derived from the onboarding model's current status and the background
  // state, as a running tray would derive it.
  models.presentation.Update(models.onboarding.CurrentStatus(), models.background.CurrentState());
  // Unlike RunningTray, this passes a null clock and a null tools request.
  app::shell::TrayContent content{&models.onboarding,
                                  &models.background,
                                  &models.presentation,
                                  installation,
                                  bundle,
                                  false,
                                  nullptr,
                                  nullptr};
  // A null area factory leaves the content to the view. The tall state passes TallArea instead.
  auto view = std::make_unique<TrayContentView>(content, std::move(area));
  // The popover size comes from the content's fitting height alone, with no second limit given.
  const PopoverSize size = SizeForContentHeight(view->FittingHeight(), std::nullopt);
  view->setFixedSize(size.width, size.height);
  return {std::move(view)};
}

// The updates strip in one phase, its model driven there over scripted
// ports. The models live for the run: a picture's view follows its model.
struct UpdatesFixture {
  // The strip's model posts to this executor. Until drives it, since nothing else runs its work.
  app::shell::ManualExecutor executor;
  std::unique_ptr<TrayUpdates> model;
  std::string temp;
  // The model is reset before its temp folder is removed, so nothing that belongs to it outlives
  // the folder its prepared update was created in.
  ~UpdatesFixture() {
    model.reset();
    if (!temp.empty()) (void)base::RemoveAll(temp);
  }
  // Waits up to 10 ms for posted work and runs what is due, at most 500 times, so about 5 s at
  // most. It returns when done is true or the rounds run out, without telling which.
  void Until(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      executor.WaitForPosted(std::chrono::milliseconds(10));
      executor.RunDue();
    }
  }
};

// A heap vector that is never destroyed by itself. main clears it while the QApplication still
// exists, and each fixture's destructor then removes its folder.
std::vector<std::unique_ptr<UpdatesFixture>>& UpdatesFixtures() {
  static auto* fixtures = new std::vector<std::unique_ptr<UpdatesFixture>>();
  return *fixtures;
}

Picture Updates(const std::string& bundle, const std::string& phase) {
  using app::service_client::InAppUpdateAsset;
  using app::service_client::InAppUpdateChannel;
  // Each phase gets its own fixture, kept until main clears the list, because the drawn view
  // follows its model for as long as the picture lives.
  auto& fixture = *UpdatesFixtures().emplace_back(std::make_unique<UpdatesFixture>());
  // If no temp folder can be made, temp is empty and the destructor removes nothing.
  fixture.temp = base::MakeTempDir("parvel-screens-updates").value_or("");
  // A dev-channel asset of version 1.4.3, one step above the fixture bundle's 1.4.2, with size 100
  // and a signature built from a fixed 64-byte string.
  const auto url = app::service_client::DmgURL(InAppUpdateChannel::kDev, "1.4.3");
  const auto asset = InAppUpdateAsset::Make(InAppUpdateChannel::kDev, "1.4.3", url.value_or(""),
                                            100, base::Base64Encode(std::string(64, 's')));
  TrayUpdatesPorts ports;
  // checking never calls done, so the model stays in kChecking. up_to_date answers UpToDate. Every
  // other phase is offered the asset.
  ports.check_for_updates = [phase, asset](TrayUpdatesPorts::CheckDone done) {
    if (phase == "checking") return;  // the answer never comes
    if (phase == "up_to_date") return done(app::service_client::UpToDate{});
    done(app::service_client::InAppUpdateAvailable{*asset});
  };
  // A 32-byte key of fixed bytes, the same for every channel.
  ports.public_key = [](InAppUpdateChannel) { return std::optional(std::string(32, 'k')); };
  const std::string temp = fixture.temp;
  ports.prepare = [phase, temp](const base::Context& ctx, const InAppUpdateAsset& a,
                                std::string_view, const app::updates::Progress& progress)
      -> base::Result<std::shared_ptr<app::updates::VerifiedInAppUpdate>> {
    // Progress reaches 0.42 at once. Until waits for progress above 0.4 for the downloading phase,
    // so that picture shows a partly filled download.
    progress(0.42);
    if (phase == "verifying") progress(std::nullopt);
    // downloading and verifying never finish. The prepare waits until its context is done and then
    // fails with ErrCanceled, which leaves the model in its phase for the picture.
    if (phase == "downloading" || phase == "verifying") {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return base::Fail(base::ErrCanceled);
    }
    // For the remaining phases, the prepare creates a download folder inside this fixture's temp
    // folder and returns a verified update there, which is what brings the model to kReady.
    progress(std::nullopt);
    PARVEL_ASSIGN_OR_RETURN(auto folder,
                            app::updates::CreateTempFolder(temp, app::updates::kDownloadFolderPrefix));
    return std::make_shared<app::updates::VerifiedInAppUpdate>(a, std::move(folder));
  };
  // The installer starts at once with a no-op; the bool callback it is handed is never called
  // here.
  ports.make_installer = [](std::shared_ptr<app::updates::VerifiedInAppUpdate> update,
                            std::function<void(bool)>) -> base::Result<StartedInstaller> {
    return StartedInstaller{update, [] {}};
  };
  // Every request for the schedule lock is answered kBusy.
  ports.acquire_schedule_lock = [] {
    app::updates::LockResult busy;
    busy.kind = app::updates::LockResult::Kind::kBusy;
    return busy;
  };
  ports.blocks_tray_opening = [] { return false; };
  // Only the error phase gets a background-update defaults store, a new in-memory one; every other
  // phase leaves it unset.
  if (phase == "error") {
    ports.background_update_defaults = std::make_shared<platform::fake::MemoryDefaults>();
  }
  ports.managed = phase == "managed";
  fixture.model = std::make_unique<TrayUpdates>(fixture.executor, std::move(ports));
  TrayUpdates& model = *fixture.model;
  // idle and managed never start a check, so they show the model as first built.
  if (phase != "idle" && phase != "managed") model.StartCheck();
  // installing and error first wait for kReady, like ready, and then call Install below. idle and
  // managed are absent, so there is no wait for them.
  const std::map<std::string, UpdatePhase> targets = {
      {"checking", UpdatePhase::kChecking},   {"downloading", UpdatePhase::kDownloading},
      {"verifying", UpdatePhase::kVerifying}, {"ready", UpdatePhase::kReady},
      {"installing", UpdatePhase::kReady},    {"error", UpdatePhase::kReady},
      {"up_to_date", UpdatePhase::kIdle}};
  if (auto it = targets.find(phase); it != targets.end()) {
    // If the target is not reached within Until's rounds, the picture shows whatever phase the
    // model has reached by then.
    fixture.Until([&] {
      return model.Current().phase == it->second &&
             (phase != "downloading" || model.Current().progress > 0.4);
    });
  }
  if (phase == "installing" || phase == "error") model.Install();

  auto widget = std::make_unique<QWidget>();
  widget->setAutoFillBackground(true);
  QPalette palette = widget->palette();
  // White fill here as in Holder, but through the app's color table.
  palette.setColor(QPalette::Window, ToQColor(colors::kWhite));
  widget->setPalette(palette);
  auto* column = new QVBoxLayout(widget.get());
  column->setContentsMargins(0, 0, 0, 0);
  // The view is parented to widget, so it is freed with the picture, while the model stays in its
  // fixture.
  column->addWidget(new TrayUpdatesView(model, InstalledPackageLabel(bundle), widget.get()));
  widget->setFixedWidth(kPopoverWidth);
  // The width is fixed first, so adjustSize settles only the height.
  widget->adjustSize();
  return {std::move(widget)};
}

// A pairing waiting for the browser, its code good for 299.2 s more.
OnboardingStatusProjection PendingPairing(std::optional<std::string> code = "K7M2Q-9XW4T") {
  // A signed-out pending status with a code, a verification address and an expiry.
  OnboardingStatusProjection status = testing::StatusOf("signed_out", "pending");
  status.user_code = std::move(code);
  status.verification_uri = "https://app.parvel.example/device";
  status.expires_at = "2026-12-14T10:04:59.200Z";  // HarnessNow() + 299.2 s
  return status;
}

// An enabled, bound status with the fixture organization and the given display name, or none.
OnboardingStatusProjection Bound(std::optional<std::string> user) {
  OnboardingStatusProjection status = testing::StatusOf("enabled", "bound");
  status.organization_name = "Example Org";
  status.user_display_name = std::move(user);
  return status;
}

// Models kept for the run, their service running.
Models& RunningModels(std::vector<std::unique_ptr<Models>>& keep) {
  // Each call adds a new Models behind a unique_ptr, so its address stays fixed while keep grows,
  // and the views built over it can keep referring to it.
  Models& models = *keep.emplace_back(std::make_unique<Models>());
  // The service is marked verified and then published as Enabled, so the tray treats it as
  // running.
  models.background.verified_ready = true;
  models.background.PublishStatus(BackgroundServiceState::Enabled());
  return models;
}

// The whole popover over the models, at the size it asks for.
std::unique_ptr<TrayContentView> RunningTray(Models& models, const std::string& bundle,
                                             TrayContentView::AreaFactory area = nullptr) {
  // Unlike Tray, this passes HarnessNow as the clock and the tools request, always with a
  // canonical installation.
  app::shell::TrayContent content{&models.onboarding,
                                  &models.background,
                                  &models.presentation,
                                  InstallationState::kCanonical,
                                  bundle,
                                  false,
                                  HarnessNow,
                                  models.tools_request};
  return std::make_unique<TrayContentView>(content, std::move(area));
}

void Fit(TrayContentView& view) {
  // The same sizing rule as Tray, applied after any preparing step has changed the content.
  const PopoverSize size = SizeForContentHeight(view.FittingHeight(), std::nullopt);
  view.setFixedSize(size.width, size.height);
}

// The whole popover of a running service, with the onboarding model in the
// state that prepare brought it to; the presentation follows the model
// unless prepare returns the status it shows.
Picture OnboardingTray(
    std::vector<std::unique_ptr<Models>>& keep, const std::string& bundle,
    const std::function<std::optional<OnboardingStatusProjection>(Models&)>& prepare) {
  Models& models = RunningModels(keep);
  // prepare acts on the models first. A status it returns is shown in place of the model's current
  // one, which lets a picture show a status the model has already moved past.
  const std::optional<OnboardingStatusProjection> presented = prepare(models);
  models.presentation.Update(presented.value_or(models.onboarding.CurrentStatus()),
                             models.background.CurrentState());
  auto view = RunningTray(models, bundle);
  Fit(*view);
  return {std::move(view)};
}

// A status reply of the service with these connectors.
std::string ToolsStatus(const std::string& connectors) {
  // The connectors text goes inside the array as given. For example, ToolsStatus("") gives
  // {"state":"running","connectors":[]}.
  return R"({"state":"running","connectors":[)" + connectors + "]}";
}
// Three connectors with recovery and telemetry fields, one of them in monitor-only mode.
constexpr char kObservingConnectors[] =
    R"({"connector_id":"codex","installed":true,"configuration":"configured",)"
    R"("configuration_mode":"write","recovery":"restart_codex"},)"
    R"({"connector_id":"claude_code","installed":true,"configuration":"configured",)"
    R"("configuration_mode":"write","telemetry_state":"not_seen"},)"
    R"({"connector_id":"github_copilot","installed":true,"configuration_mode":"monitor_only",)"
    R"("telemetry_state":"idle"})";
// Two connectors: one needing configuration, one configured with a recovery value.
constexpr char kActionConnectors[] =
    R"({"connector_id":"codex","installed":true,"otel_support":"supported",)"
    R"("configuration_mode":"write","configuration":"needs_configuration"},)"
    R"({"connector_id":"claude_code","installed":true,"configuration":"configured",)"
    R"("configuration_mode":"write","recovery":"telemetry_auth_failed"})";

// The whole popover around the dashboard for status, its service answering
// "status.get" with status_reply (none: held) and "connector.refresh" at
// once; prepare then acts on it. The sign-out fails; the retry never ends.
Picture DashboardTray(std::vector<std::unique_ptr<Models>>& keep, const std::string& bundle,
                      const ProductStatus& status, std::optional<std::string> status_reply,
                      const std::function<void(Models&, DashboardView&)>& prepare) {
  Models& models = RunningModels(keep);
  // The status is set on the presentation directly, not derived from the onboarding model, so
  // recovery kinds show without any onboarding replies.
  models.presentation.Status().Set(status);
  // Requests other than these two get no reply at all.
  models.tools->replies = [status_reply](const app::service_client::ServiceRequest& request)
      -> std::optional<app::service_client::ServiceClient::Response> {
    // connector.refresh is answered with an empty object whether or not a status reply is given.
    if (request.operation == "connector.refresh") return testing::ReplyWith("{}");
    if (request.operation == "status.get" && status_reply) {
      return testing::ReplyWith(*status_reply);
    }
    return std::nullopt;
  };
  // Set by the area factory while RunningTray builds the view, and read right after it. The
  // factory's reference captures are only used during that call.
  DashboardView* dashboard = nullptr;
  auto view = RunningTray(models, bundle, [&] {
    // Of the two functions passed here, the first drops its callback so it never finishes, and the
    // second reports false at once.
    dashboard = new DashboardView(DashboardArguments{
        status, [](std::function<void()>) {}, [](std::function<void(bool)> done) { done(false); },
        models.tools_request, &models.executor});
    return dashboard;
  });
  // Some dashboards have no tools view; those skip the first load.
  if (ToolsView* tools = dashboard->Tools()) {
    // The first load, as when the view appears.
    app::shell::Spawn(models.executor, models.lifetime, [](ToolsModel& m) -> app::shell::Task<> {
      co_await m.LoadStatus();
    }(tools->Model()));
    models.executor.RunDue();
  }
  // The state's action runs after the first load, and RunDue then lets what the action posted run
  // before the size is fitted.
  prepare(models, *dashboard);
  models.executor.RunDue();
  Fit(*view);
  // When the dashboard has a confirmation open, Draw grabs that dialog. When it returns null, Draw
  // grabs the whole popover.
  QWidget* dialog = dashboard->Confirmation();
  return {std::move(view), nullptr, dialog};
}

Picture Menu(bool canonical, bool updates = false) {
  // The base menu is built with the fixture's version and a not-connected status text.
  std::vector<MenuItem> items = BaseContextMenu("1.4.2", "Not connected");
  if (canonical && updates) {
    // The insert position comes from OwnerItemIndex of the current item count. The uninstall
    // insert below recomputes it from the count after this one, so the two inserts share no fixed
    // index.
    items.insert(items.begin() + static_cast<long>(OwnerItemIndex(items.size())),
                 {MenuItem::Role::kPlain, std::string(kUpdateSettingsTitle), true, nullptr});
  }
  if (canonical) {
    items.insert(items.begin() + static_cast<long>(OwnerItemIndex(items.size())),
                 {MenuItem::Role::kPlain, std::string(kUninstallTitle), true, nullptr});
  }
  auto owner = std::make_unique<QWidget>();
  // The menu is owned by the owner widget. Setting Picture.menu makes Draw grab the menu and not
  // the owner.
  auto* menu = new QMenu(owner.get());
  FillMenu(*menu, items, owner.get());
  return {std::move(owner), menu};
}

Picture Frame(std::optional<ParvelTrayStep> step) {
  // A two-button row built with no parent; the frame takes it as its content.
  auto* buttons = new QWidget();
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 10, 0, 0);
  row->setSpacing(8);
  row->addWidget(new ParvelButton("Copy code and open browser", ButtonStyle::kPrimary, buttons));
  row->addWidget(new ParvelButton("Cancel", ButtonStyle::kSecondary, buttons));
  row->addStretch(1);
  // The frame gets the step, a title, a body text, a flag set only when a step is given, and the
  // button row.
  auto* frame =
      new ParvelTrayScreen(step, "Connect this device",
                           "Parvel Desktop APP shows a code to copy, then opens secure sign-in in "
                           "your browser. "
                           "Paste the code there to pair this device with your organization.",
                           step.has_value(), buttons);
  return {Holder(frame, kPopoverWidth)};
}

Picture Buttons() {
  auto* grid = new QWidget();
  auto* column = new QVBoxLayout(grid);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(12);
  // Three titles, one for each button style.
  const struct {
    const char* title;
    ButtonStyle style;
  } buttons[] = {{"Start pairing", ButtonStyle::kPrimary},
                 {"Cancel", ButtonStyle::kSecondary},
                 {"Copy code", ButtonStyle::kQuiet}};
  // Each style released, then pressed.
  for (const auto& b : buttons) {
    auto* row = new QHBoxLayout();
    row->setSpacing(10);
    for (bool pressed : {false, true}) {
      auto* button = new ParvelButton(b.title, b.style, grid);
      // Only the drawn look is pressed; no click happens, so no action runs.
      button->SetShownPressed(pressed);
      row->addWidget(button);
    }
    row->addStretch(1);
    column->addLayout(row);
  }
  return {Holder(grid, kPopoverWidth)};
}

// The uninstall dialog in a stage, driven there through its own calls: a
// notice reaches the stage that carries it.
class NoWindow final : public UninstallDialogWindow {
 public:
  // No-ops, so the dialog can go through its stages without showing any window.
  void Present() override {}
  void SetCloseEnabled(bool) override {}
  void Close() override {}
};

Picture Uninstall(std::vector<std::unique_ptr<UninstallDialog>>& dialogs,
                  std::optional<UninstallStage::Kind> kind,
                  std::optional<app::shell::ApplicationUninstallNotice> notice, bool details) {
  // The first function plays the service's part. With no notice it returns without answering. A
  // cleanup warning goes through decide, and any other notice through show, so the dialog reaches
  // the stage that carries the notice.
  auto dialog = std::make_unique<UninstallDialog>(
      [notice, kind](app::shell::ShowNotice show, app::shell::DecideOnCleanupFailure decide,
                     std::function<void(bool)>) {
        if (!notice) return;
        if (kind == UninstallStage::Kind::kCleanupWarning) {
          decide(*notice, [](app::shell::UninstallCleanupDecision) {});
        } else {
          show(*notice, [] {});
        }
      },
      [] {}, [] {}, [] {}, [](UninstallDialog&) { return std::make_unique<NoWindow>(); });
  // With no kind, the dialog is neither presented nor started, so it stays at its confirmation.
  if (kind) {
    dialog->Present();
    dialog->Start();
  }
  auto* view = new UninstallDialogView(*dialog);
  view->SetShowingDetails(details);
  // Kept in the static vector from States, because the view refers to the dialog after this
  // returns.
  dialogs.push_back(std::move(dialog));
  return {Holder(view, UninstallDialogView::kWidth)};
}

// The "Update Settings" window driven to a state through its own calls.
using UpdateSettingsFixture = testing::ScriptedUpdateSettings;

Picture UpdateSettings(std::vector<std::unique_ptr<UpdateSettingsFixture>>& keep,
                       const std::string& state) {
  // Each state gets its own scripted fixture. Its defaults, answers, hold and lock flags are set
  // before the calls that read them.
  auto f = std::make_unique<UpdateSettingsFixture>();
  const std::string outcome_prefix = "outcome-";
  // The state name's suffix maps to the stored outcome value, for example outcome-rolled_back
  // stores rolledBack. at() throws on a suffix missing from the table, so only listed states may
  // use this prefix.
  if (state.starts_with(outcome_prefix)) {
    static const std::map<std::string, std::string> kOutcomes = {
        {"committed", "committed"},     {"failed", "failed"},
        {"deferred", "deferred"},       {"rolled_back", "rolledBack"},
        {"needs_repair", "needsRepair"}, {"manual_required", "manualRequired"}};
    (void)f->defaults->Set("Parvel.backgroundUpdates.lastOutcome.dev",
                           kOutcomes.at(state.substr(outcome_prefix.size())));
  }
  // The scripted status answer is set per state before Refresh reads it.
  if (state == "requires_approval") f->answers["status"] = 2;
  if (state == "paused") f->answers["status"] = 3;
  if (state == "off") {
    (void)f->defaults->Set("Parvel.backgroundUpdates.enabled", false);
    f->answers["status"] = 0;
  }
  // The first refresh, settled through RunDue, before any state-specific step.
  f->setting->Refresh();
  f->executor.RunDue();
  if (state == "changing") {
    // hold is set before the change, so the disable request stays unanswered and the window is
    // pictured mid-change.
    f->hold = true;
    f->setting->SetEnabled(false);
    f->executor.RunDue();
  }
  // Starts from a disabled setting refreshed into place, then asks to enable with the enable and
  // status answers both set to 0.
  if (state == "failed_enable") {
    (void)f->defaults->Set("Parvel.backgroundUpdates.enabled", false);
    f->answers["enable"] = 0;
    f->answers["status"] = 0;
    f->setting->Refresh();
    f->executor.RunDue();
    f->setting->SetEnabled(true);
    f->executor.RunDue();
  }
  if (state == "failed_disable") {
    // The schedule lock is busy, so the disable below meets it.
    f->lock = app::updates::LockResult::Kind::kBusy;
    f->setting->SetEnabled(false);
    f->executor.RunDue();
  }
  // The view is built only after the model is settled, and Render draws it from the model's state
  // at that moment.
  auto* view = new UpdateSettingsView(*f->setting);
  view->Render();
  keep.push_back(std::move(f));
  return {Holder(view, UpdateSettingsView::kWidth)};
}

Picture InstallingUpdateAlert() { return {MakeInstallingUpdateAlert()}; }

// A body taller than the scroll area: a frame with a long content column.
QWidget* TallArea() {
  auto* list = new QWidget();
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(10);
  // Twenty-four wrapping labels under the frame's texts.
  for (int i = 1; i <= 24; ++i) {
    column->addWidget(MakeLabel(QString("Connector %1 · configured and reporting").arg(i),
                                PixelFont(13, QFont::Normal), colors::kInkSoft, true, list));
  }
  return new ParvelTrayScreen(
      ParvelTrayStep::kConfirming, "Confirming this device",
      "Every assistant on this computer is listed below while the pairing is "
      "confirmed.",
      true, list);
}

std::vector<State> States(Models& models, std::vector<std::unique_ptr<Models>>& keep,
                          const std::string& bundle) {
  std::vector<State> states;
  // One header per status kind. Only kReporting gets organization and user names, for every other
  // kind they are left empty.
  for (ProductStatusKind kind : kAllProductStatusKinds) {
    std::optional<std::string> org, user;
    if (kind == ProductStatusKind::kReporting) {
      org = "Example Org";
      user = "Ada Lovelace";
    }
    // The file name uses the kind's raw value, as in header-reporting.
    states.push_back({"header-" + std::string(ProductStatusKindRawValue(kind)),
                      [=] { return Header(Status(kind, std::nullopt, org, user)); }});
  }
  states.push_back({"header-pairing-confirming",
                    [] { return Header(Status(ProductStatusKind::kPairing, "confirming")); }});
  states.push_back({"header-temporarily_unavailable-kept", [] {
                      return Header(Status(ProductStatusKind::kTemporarilyUnavailable,
                                           "unavailable", "Example Org", "Ada Lovelace"));
                    }});
  states.push_back({"header-reporting-long-names", [] {
                      return Header(Status(ProductStatusKind::kReporting, "bound",
                                           "Example Org of Remarkably Long Names, Incorporated",
                                           "Augusta Ada King, Countess of Lovelace"));
                    }});

  // Each row state captures main's models by reference, so all rows share one background manager
  // and each sets its own state before drawing.
  const std::pair<const char*, BackgroundServiceState> rows[] = {
      {"not_registered", BackgroundServiceState::NotRegistered()},
      {"registering", BackgroundServiceState::Registering()},
      {"enabled", BackgroundServiceState::Enabled()},
      {"requires_approval", BackgroundServiceState::RequiresApproval()},
      {"disabled", BackgroundServiceState::Disabled()},
  };
  for (const auto& [name, state] : rows) {
    states.push_back({std::string("row-") + name, [&models, state] { return Row(models, state); }});
  }
  // The strings are literals, so the captured pointers stay valid for the whole run.
  for (const char* code :
       {"remove_application_manually", "receiver_port_in_use", "legacy_service_conflict",
        "legacy_service_stop_failed", "permission_required", "installation_changed",
        "ParvelLifecycle:1", "agent_unreachable"}) {
    states.push_back({std::string("row-unavailable-") + code, [&models, code] {
                        return Row(models, BackgroundServiceState::Unavailable(code));
                      }});
  }

  // Tray states also share main's models, and each first resets the background state.
  for (InstallationState installation :
       {InstallationState::kCanonical, InstallationState::kMoveToApplications,
        InstallationState::kLegacyInstallationPresent}) {
    states.push_back(
        {"tray-" + std::string(app::shell::InstallationStateSnakeName(installation)),
         [&models, installation, bundle] { return Tray(models, installation, bundle); }});
  }
  states.push_back({"tray-canonical-tall", [&models, bundle] {
                      return Tray(models, InstallationState::kCanonical, bundle, TallArea);
                    }});

  // The onboarding screens, each a whole popover.
  using Prepare = std::function<std::optional<OnboardingStatusProjection>(Models&)>;
  // The target status is given after a settled signed-out status, so the model reaches it from a
  // known earlier state and not from startup.
  const auto holds = [](OnboardingStatusProjection status) -> Prepare {
    return [status](Models& m) {
      m.Answer(testing::StatusOf("signed_out", "signed_out"));  // the first status, settled
      m.Answer(status);
      return std::nullopt;
    };
  };
  // A revoked status with a device-revoked code that needs administrator action; the released
  // variant is revoked with reassignment allowed.
  OnboardingStatusProjection revoked =
      testing::StatusOf("enabled", "revoked", "DEVICE_REVOKED", "administrator_action_required");
  OnboardingStatusProjection released = testing::StatusOf("enabled", "revoked");
  released.reassignment_allowed = true;
  // onboarding-startup leaves the model without any answer, so it is pictured as it starts.
  const std::pair<std::string, Prepare> onboarding[] = {
      {"onboarding-startup", [](Models&) { return std::nullopt; }},
      {"onboarding-welcome", holds(testing::StatusOf("signed_out", "signed_out"))},
      {"onboarding-signed-out",
       [](Models& m) {
         // Signed out after having been bound, not signed out from the start as in
         // onboarding-welcome.
         m.Answer(Bound("Ada Lovelace"));
         m.Answer(testing::StatusOf("signed_out", "signed_out"));
         return std::nullopt;
       }},
      {"onboarding-signing-in", holds(testing::StatusOf("signing_in", "signing_in"))},
      {"onboarding-failed-denied",
       holds(testing::StatusOf("signed_out", "denied", "PAIRING_DENIED"))},
      {"onboarding-failed-mismatch",
       holds(testing::StatusOf("signed_out", "failed", "BINDING_ENVIRONMENT_MISMATCH"))},
      {"onboarding-revoked", holds(revoked)},
      {"onboarding-revoked-released", holds(released)},
      {"onboarding-unsettled", holds(testing::StatusOf("signed_out", "connected"))},
      {"onboarding-signin-unavailable",
       [](Models& m) {
         // No service: the first status asked four times, a second apart.
         m.Answer(std::nullopt);
         // Three seconds on the manual clock let the retries that are due run, so the picture
         // shows the failing status after its retries.
         m.executor.Advance(std::chrono::seconds(3));
         return std::nullopt;
       }},
      // The moment a pairing completes, before the product status follows.
      {"onboarding-bound",
       [](Models& m) {
         // The model is bound, while the returned pending pairing keeps the presentation on the
         // pairing screen.
         m.Answer(Bound("Ada Lovelace"));
         return PendingPairing();
       }},
      {"onboarding-bound-bidi",
       [](Models& m) {
         // The display name carries a U+202E bidirectional control character.
         m.Answer(Bound("Ada \u202Eecalevol"));
         return PendingPairing();
       }},
      {"onboarding-observing",
       [](Models& m) {
         m.Answer(Bound("Ada Lovelace"));
         return std::nullopt;
       }},
      {"pairing-pending", holds(PendingPairing())},
      {"pairing-copied",
       [&](Models& m) {
         // The pending pairing is settled first, then the copy-and-open action runs against it
         // with the browser working.
         holds(PendingPairing())(m);
         m.onboarding.CopyCodeAndOpenCurrentVerification();
         return std::nullopt;
       }},
      {"pairing-browser-failed",
       [&](Models& m) {
         holds(PendingPairing())(m);
         // Set before the action, so the browser opening fails.
         m.browser_fails = true;
         m.onboarding.CopyCodeAndOpenCurrentVerification();
         return std::nullopt;
       }},
      {"pairing-no-code", holds(PendingPairing(std::nullopt))},
      {"pairing-confirming", holds(testing::StatusOf("enabled", "confirming"))},
      {"pairing-expired",
       [&](Models& m) {
         // The pending pairing with its state changed to expired; the expiry time stays as in
         // PendingPairing.
         OnboardingStatusProjection expired = PendingPairing();
         expired.state = "expired";
         return holds(expired)(m);
       }},
  };
  // Each onboarding state gets its own running Models through keep, so no two onboarding pictures
  // share a model.
  for (const auto& [name, prepare] : onboarding) {
    states.push_back(
        {name, [&keep, bundle, prepare] { return OnboardingTray(keep, bundle, prepare); }});
  }

  // The dashboard, each a whole popover.
  using Act = std::function<void(Models&, DashboardView&)>;
  const Act nothing = [](Models&, DashboardView&) {};
  // A reporting status with both names, used by the observing dashboards.
  const ProductStatus reporting =
      Status(ProductStatusKind::kReporting, "bound", "Example Org", "Ada Lovelace");
  const auto refreshed = [](Models& m, DashboardView& d) {
    (void)m;
    d.Tools()->Model().PressRefresh();
  };
  // Confirms the sign-out and runs due work, so the sign-out function that reports false has
  // answered before the picture.
  const auto failed_sign_out = [](Models& m, DashboardView& d) {
    d.Model().PressSignOut();
    d.Model().CloseConfirmation(true);
    m.executor.RunDue();
  };
  const struct {
    std::string name;
    ProductStatus status;
    std::optional<std::string> reply;
    Act prepare;
  } dashboards[] = {
      {"dashboard-observing", reporting, ToolsStatus(kObservingConnectors),
       [=](Models& m, DashboardView& d) {
         refreshed(m, d);
         m.executor.RunDue();
         d.Tools()->Model().ToggleInstructions("codex");
       }},
      {"dashboard-observing-actions", reporting, ToolsStatus(kActionConnectors), nothing},
      {"dashboard-observing-busy", reporting, ToolsStatus(kActionConnectors),
       [](Models& m, DashboardView& d) {
         // The preview and the refresh's status wait for the service.
         m.tools->replies = [](const app::service_client::ServiceRequest&) {
           return std::optional<app::service_client::ServiceClient::Response>();
         };
         ToolsModel& tools = d.Tools()->Model();
         // Acts on the first row of the tools model's current list of rows.
         tools.PressAction(tools.Current().rows[0]);
         tools.PressRefresh();
       }},
      {"dashboard-observing-signout-failed", reporting, ToolsStatus(kActionConnectors),
       failed_sign_out},
      {"dashboard-recovery-temporarily_unavailable-named",
       Status(ProductStatusKind::kTemporarilyUnavailable, "bound", "Example Org", "Ada Lovelace"),
       std::nullopt, nothing},
      {"dashboard-recovery-retrying", Status(ProductStatusKind::kReportingPaused, "paused"),
       std::nullopt, [](Models&, DashboardView& d) { d.Model().PressRetry(); }},
      {"dashboard-recovery-signout-failed",
       Status(ProductStatusKind::kTemporarilyUnavailable, "bound", "Example Org", "Ada Lovelace"),
       std::nullopt, failed_sign_out},
      {"dashboard-signout-dialog", reporting, ToolsStatus(kActionConnectors),
       [](Models&, DashboardView& d) { d.Model().PressSignOut(); }},
  };
  // Each entry is copied into its lambda, and each call makes a new Models in keep.
  for (const auto& d : dashboards) {
    states.push_back({d.name, [&keep, bundle, d] {
                        return DashboardTray(keep, bundle, d.status, d.reply, d.prepare);
                      }});
  }
  // Every kind except reporting gets a recovery dashboard with no names and no status reply. Their
  // names start with dashboard-recovery-, so main presses their buttons.
  for (ProductStatusKind kind : kAllProductStatusKinds) {
    if (kind == ProductStatusKind::kReporting) continue;
    states.push_back({"dashboard-recovery-" + std::string(ProductStatusKindRawValue(kind)),
                      [&keep, bundle, nothing, kind] {
                        return DashboardTray(keep, bundle, Status(kind), std::nullopt, nothing);
                      }});
  }

  states.push_back({"menu-canonical", [] { return Menu(true); }});
  states.push_back({"menu-not_canonical", [] { return Menu(false); }});
  states.push_back({"menu-canonical-updates", [] { return Menu(true, true); }});
  // Static so the fixtures outlive States and every picture that refers to them.
  static std::vector<std::unique_ptr<UpdateSettingsFixture>> settings;
  for (const char* state : {"enabled", "requires_approval", "paused", "off", "changing",
                            "failed_enable", "failed_disable", "outcome-committed",
                            "outcome-failed", "outcome-deferred", "outcome-rolled_back",
                            "outcome-needs_repair", "outcome-manual_required"}) {
    states.push_back({std::string("update-settings-") + state,
                      [state] { return UpdateSettings(settings, state); }});
  }
  states.push_back({"alert-installing_update", [] { return InstallingUpdateAlert(); }});

  // One frame per tray step, plus one with no step.
  for (ParvelTrayStep step : kAllTraySteps) {
    states.push_back({"frame-" + std::string(StepSnakeName(step)), [step] { return Frame(step); }});
  }
  states.push_back({"frame-none", [] { return Frame(std::nullopt); }});
  states.push_back({"buttons", [] { return Buttons(); }});
  // The order of these phases only sets the order of the states; each phase gets its own fixture.
  for (const char* phase : {"idle", "checking", "downloading", "verifying", "ready", "installing",
                            "managed", "up_to_date", "error"}) {
    states.push_back({std::string("updates-") + phase,
                      [bundle, phase] { return Updates(bundle, phase); }});
  }

  // Static for the same reason as settings: each view refers to its dialog.
  static std::vector<std::unique_ptr<UninstallDialog>> dialogs;
  using app::shell::ApplicationUninstallNotice;
  using Kind = UninstallStage::Kind;
  states.push_back({"uninstall-confirmation",
                    [] { return Uninstall(dialogs, std::nullopt, std::nullopt, false); }});
  // Started with no notice, the scripted service never answers, so the dialog stays in its working
  // stage.
  states.push_back({"uninstall-working",
                    [] { return Uninstall(dialogs, Kind::kWorking, std::nullopt, false); }});
  for (auto notice : {ApplicationUninstallNotice::kConnectorCleanupFailed,
                      ApplicationUninstallNotice::kLegacyCredentialsCleanupFailed,
                      ApplicationUninstallNotice::kServiceUnavailable,
                      ApplicationUninstallNotice::kAdministratorCleanupRequired,
                      ApplicationUninstallNotice::kServiceStopFailed,
                      ApplicationUninstallNotice::kUpdaterStopFailed,
                      ApplicationUninstallNotice::kMoveToTrashFailed,
                      ApplicationUninstallNotice::kUpdateWorkspaceCleanupFailed}) {
    // Three notices lead to a cleanup warning; all the others block the uninstall.
    const Kind kind =
        notice == ApplicationUninstallNotice::kConnectorCleanupFailed ||
                notice == ApplicationUninstallNotice::kLegacyCredentialsCleanupFailed ||
                notice == ApplicationUninstallNotice::kServiceUnavailable
            ? Kind::kCleanupWarning
            : Kind::kBlocked;
    const std::string name = "uninstall-" + std::string(app::shell::NoticeSnakeName(notice));
    states.push_back({name, [kind, notice] { return Uninstall(dialogs, kind, notice, false); }});
    // A details variant is added only when the screen for that stage and notice has details to
    // show.
    if (UninstallScreenFor(UninstallStage::With(kind, notice)).details) {
      states.push_back(
          {name + "-details", [kind, notice] { return Uninstall(dialogs, kind, notice, true); }});
    }
  }
  return states;
}

// The box is in the pixels of the grabbed picture: x and y from its top-left, with its width and
// height.
void WriteText(base::JsonWriter& w, const QString& text, const QRect& box) {
  w.BeginObject();
  w.Key("text").String(text.toStdString());
  w.Key("x").Int(box.x());
  w.Key("y").Int(box.y());
  w.Key("width").Int(box.width());
  w.Key("height").Int(box.height());
  w.EndObject();
}

// Written with two-space indents. more adds members after the texts array, and the text ends with
// a newline.
std::string TextsJson(const QSize& size, const std::function<void(base::JsonWriter&)>& texts,
                      const std::function<void(base::JsonWriter&)>& more = nullptr) {
  base::JsonWriter w("  ");
  w.BeginObject();
  w.Key("width").Int(size.width());
  w.Key("height").Int(size.height());
  w.Key("texts").BeginArray();
  texts(w);
  w.EndArray();
  if (more) more(w);
  w.EndObject();
  return std::move(w).Take() + "\n";
}

// Presses each shown, enabled button of widget: its title and whether the
// press was traced.
std::vector<std::pair<std::string, bool>> PressEveryButton(QWidget& widget) {
  // Recomputed at each call, because a press may rebuild the screen and free buttons found
  // earlier.
  const auto shown = [&widget] {
    std::vector<QAbstractButton*> buttons;
    for (QAbstractButton* button : widget.findChildren<QAbstractButton*>()) {
      if (button->isVisible() && button->isEnabled()) buttons.push_back(button);
    }
    return buttons;
  };
  std::vector<QString> titles;
  // Titles are taken before any press, so buttons that appear only after a press are never
  // pressed.
  for (QAbstractButton* button : shown()) titles.push_back(button->text());
  std::vector<std::string> lines;
  // Collects every trace line while pressing. The sink is reset to null before returning.
  SetUiTraceSink([&lines](const std::string& line) { lines.push_back(line); });
  std::vector<std::pair<std::string, bool>> presses;
  // A press may rebuild the screen: each button is looked up afresh.
  for (const QString& title : titles) {
    lines.clear();
    // Presses the first shown button with this title. When no shown button has it any more,
    // nothing is pressed and the press is reported as not traced. A title shown twice is listed
    // twice, and each time the first match is pressed.
    for (QAbstractButton* button : shown()) {
      if (button->text() != title) continue;
      button->click();
      break;
    }
    // Lets the work a click queues run before the trace lines are checked.
    QApplication::processEvents();
    bool traced = false;
    for (const std::string& line : lines) {
      // A press counts as traced when any line of its own lines contains an interaction event.
      traced = traced || line.find(R"("event":"interaction")") != std::string::npos;
    }
    presses.emplace_back(title.toStdString(), traced);
  }
  SetUiTraceSink(nullptr);
  return presses;
}

// The picture and its texts; with press, also its buttons' presses.
std::pair<QPixmap, std::string> Draw(Picture& picture, bool press) {
  if (picture.menu != nullptr) {
    QMenu& menu = *picture.menu;
    // The menu is sized and shown, and events are processed so it is laid out before the grab; it
    // is hidden again afterwards.
    menu.adjustSize();
    menu.show();
    QApplication::processEvents();
    const QPixmap pixmap = menu.grab();
    const std::string json = TextsJson(pixmap.size(), [&](base::JsonWriter& w) {
      for (QAction* action : menu.actions()) {
        if (action->isSeparator()) continue;
        // Each non-separator action's text with its box from the menu's action geometry.
        WriteText(w, action->text(), menu.actionGeometry(action));
      }
    });
    menu.hide();
    return {pixmap, json};
  }
  if (picture.dialog != nullptr) {
    // The owning view is shown first, then the dialog is sized, and the picture and texts are of
    // the dialog alone.
    picture.widget->show();
    QApplication::processEvents();
    QWidget& dialog = *picture.dialog;
    dialog.adjustSize();
    QApplication::processEvents();
    const QPixmap pixmap = dialog.grab();
    const std::string json = TextsJson(pixmap.size(), [&](base::JsonWriter& w) {
      for (const ShownText& text : ShownTexts(dialog)) WriteText(w, text.text, text.box);
    });
    return {pixmap, json};
  }
  QWidget& widget = *picture.widget;
  widget.show();
  QApplication::processEvents();
  // The picture and its texts are taken before any press, so they show the screen as built even
  // when pressing changes it.
  const QPixmap pixmap = widget.grab();
  std::vector<ShownText> texts = ShownTexts(widget);
  const std::vector<std::pair<std::string, bool>> presses =
      press ? PressEveryButton(widget) : std::vector<std::pair<std::string, bool>>();
  const std::string json = TextsJson(
      pixmap.size(),
      [&](base::JsonWriter& w) {
        for (const ShownText& text : texts) WriteText(w, text.text, text.box);
      },
      !press ? std::function<void(base::JsonWriter&)>()
             : [&](base::JsonWriter& w) {
                 w.Key("presses").BeginArray();
                 for (const auto& [text, traced] : presses) {
                   w.BeginObject();
                   w.Key("text").String(text);
                   w.Key("traced").Bool(traced);
                   w.EndObject();
                 }
                 w.EndArray();
               });
  return {pixmap, json};
}

// Prints the message with the tool's name and gives exit status 1.
int Fail(const std::string& what) {
  std::fprintf(stderr, "parvel-screens: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: parvel-screens OUTDIR\n", stderr);
    return 2;
  }
  const std::string out = argv[1];
  // The output folder and its missing parents are made first; any failure ends the run with status
  // 1 before anything is drawn.
  if (auto made = base::MakeDirs(out, 0755); !made) return Fail(made.error().Text());
  // A temp folder holds the fixture bundle for the run and is removed at the end.
  auto fixture = base::MakeTempDir("parvel-screens-app");
  if (!fixture) return Fail(fixture.error().Text());
  const std::string bundle = *fixture + "/Parvel Desktop APP.app";
  for (const auto& [path, text] :
       {std::pair<std::string, const char*>{bundle + "/Contents/Info.plist", kInfoPlist},
        {bundle + "/Contents/Library/LaunchAgents/com.parvel.app.agent.plist", kAgentPlist}}) {
    // Each file's parent folders are made before the file is written.
    if (auto made = base::MakeDirs(base::ParentDir(path), 0755); !made) {
      return Fail(made.error().Text());
    }
    // Written atomically with mode 0644, without syncing the folder.
    if (auto written = base::WriteFileAtomic(path, text, {.mode = 0644, .sync_dir = false});
        !written) {
      return Fail(written.error().Text());
    }
  }

  // Pictures of the same pixels on every machine.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  // Constructed only after the environment above is set, since Qt reads the platform and scale
  // settings when the application starts.
  QApplication application(argc, argv);
  // A fixed style, so the look does not depend on the machine's default style.
  QApplication::setStyle(QStyleFactory::create("Fusion"));

  int status = 0;
  {
    // The models live in this block, so they and every kept model are destroyed before the fixture
    // bundle is removed and while the application still exists.
    Models models;
    std::vector<std::unique_ptr<Models>> keep;
    // The state list is built once. Each picture is made, drawn and written in turn, and freed at
    // the end of its iteration.
    for (const State& state : States(models, keep, bundle)) {
      Picture picture = state.make();
      // Buttons are pressed only for states whose names start with dashboard-recovery-.
      auto [pixmap, json] = Draw(picture, state.name.starts_with("dashboard-recovery-"));
      const std::string base = base::JoinPath(out, state.name);
      // The first state that cannot be written stops the run with status 1, and later states are
      // not written.
      if (!pixmap.save(QString::fromStdString(base + ".png"), "PNG")) {
        status = Fail("cannot write " + base + ".png");
        break;
      }
      if (auto written =
              base::WriteFileAtomic(base + ".json", json, {.mode = 0644, .sync_dir = false});
          !written) {
        status = Fail(written.error().Text());
        break;
      }
    }
    // Cleared here, while the application still exists, so each fixture's destructor removes its
    // temp folder.
    UpdatesFixtures().clear();  // their download folders go with them
  }
  (void)base::RemoveAll(*fixture);
  return status;
}
