// parvel-screens: draws every state of the app's screens to pictures, for
// tests and for people to look at; never installed.
//
//   parvel-screens OUTDIR
//
// Draws on Qt's offscreen platform at scale 1 and writes, for each state,
// OUTDIR/<state>.png and OUTDIR/<state>.json:
//   {"width":W,"height":H,"texts":[{"text","x","y","width","height"},...]}
// with every text the picture shows (labels, buttons, painted texts, menu
// items), its box in the picture's pixels, in reading order.
//
// The states: header-<kind> for every product status kind and a few
// variants, row-<state> for the background-service row, tray-<installation
// state> for the popover's whole content (and a tall one that scrolls),
// menu-canonical and menu-not_canonical, frame-<step> and frame-none for
// the screen frame, and buttons. The fixture is an app of version 1.4.2
// whose service runs with PARVEL_ALLOW_REMOTE_DEV_INGEST=1 alone, used by
// "Ada Lovelace" of "Example Org".
//
// Exit status: 0 every state written; 1 a failure (printed on standard
// error); 2 bad usage.
#include <QApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QPixmap>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/menu_bar.h"
#include "app/screens/onboarding_model.h"
#include "app/screens/product_status.h"
#include "app/screens/qt/background_item_view.h"
#include "app/screens/qt/menu_bar_controller.h"
#include "app/screens/qt/menu_bar_view.h"
#include "app/screens/qt/screen_texts.h"
#include "app/screens/qt/tray_content_view.h"
#include "app/screens/qt/widgets.h"
#include "app/shell/background_service.h"
#include "app/shell/delegate/app_delegate.h"
#include "app/shell/installation_gate.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"

namespace {

using namespace parvel;
using namespace parvel::app::screens;
using namespace parvel::app::screens::qt;
using app::shell::BackgroundServiceState;
using app::shell::InstallationState;

constexpr char kInfoPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.parvel.app</string>
  <key>CFBundleShortVersionString</key><string>1.4.2</string>
</dict>
</plist>
)";
constexpr char kAgentPlist[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>Label</key><string>com.parvel.app.agent</string>
  <key>EnvironmentVariables</key>
  <dict><key>PARVEL_ALLOW_REMOTE_DEV_INGEST</key><string>1</string></dict>
</dict>
</plist>
)";

// One picture: a widget to grab, or a menu.
struct Picture {
  std::unique_ptr<QWidget> widget;
  QMenu* menu = nullptr;  // owned by widget when set
};

struct State {
  std::string name;
  std::function<Picture()> make;
};

// The models a tray's content observes, kept for the run.
struct Models {
  OnboardingModel onboarding;
  app::shell::BackgroundServiceManager background;
  ProductPresentationModel presentation;
};

// A light holder of a fixed width around one widget.
std::unique_ptr<QWidget> Holder(QWidget* child, int width) {
  auto holder = std::make_unique<QWidget>();
  QPalette palette = holder->palette();
  palette.setColor(QPalette::Window, Qt::white);
  holder->setPalette(palette);
  holder->setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(holder.get());
  layout->setContentsMargins(0, 0, 0, 0);
  child->setParent(holder.get());
  layout->addWidget(child);
  holder->setFixedWidth(width);
  holder->setFixedHeight(layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                     : layout->totalSizeHint().height());
  return holder;
}

ProductStatus Status(ProductStatusKind kind, std::optional<std::string> pairing_state = {},
                     std::optional<std::string> organization = {},
                     std::optional<std::string> user = {}) {
  ProductStatus status = ProductStatus::Make(kind, organization, user, pairing_state);
  // Kept names come through the presentation model, not Make.
  if (kind == ProductStatusKind::kTemporarilyUnavailable) {
    status.organization = ProductStatus::SafeIdentity(organization);
    status.user = ProductStatus::SafeIdentity(user);
  }
  return status;
}

Picture Header(const ProductStatus& status) {
  auto* view = new MenuBarView();
  view->SetStatus(status);
  return {Holder(view, kPopoverWidth)};
}

Picture Row(Models& models, const BackgroundServiceState& state) {
  models.background.State().Set(state);
  return {Holder(new BackgroundItemView(models.background), BackgroundItemView::kWidth)};
}

Picture Tray(Models& models, InstallationState installation, const std::string& bundle,
             TrayContentView::AreaFactory area = nullptr) {
  models.background.State().Set(BackgroundServiceState::NotRegistered());
  models.presentation.Update(models.onboarding.CurrentStatus(), models.background.CurrentState());
  app::shell::TrayContent content{
      &models.onboarding, &models.background, &models.presentation, installation, bundle, false};
  auto view = std::make_unique<TrayContentView>(content, std::move(area));
  const PopoverSize size = SizeForContentHeight(view->FittingHeight(), std::nullopt);
  view->setFixedSize(size.width, size.height);
  return {std::move(view)};
}

Picture Menu(bool canonical) {
  std::vector<MenuItem> items = BaseContextMenu("1.4.2", "Not connected");
  if (canonical) {
    items.insert(items.begin() + static_cast<long>(OwnerItemIndex(items.size())),
                 {MenuItem::Role::kPlain, std::string(kUninstallTitle), true, nullptr});
  }
  auto owner = std::make_unique<QWidget>();
  auto* menu = new QMenu(owner.get());
  FillMenu(*menu, items, owner.get());
  return {std::move(owner), menu};
}

Picture Frame(std::optional<ParvelTrayStep> step) {
  auto* buttons = new QWidget();
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(0, 10, 0, 0);
  row->setSpacing(8);
  row->addWidget(new ParvelButton("Copy code and open browser", ButtonStyle::kPrimary, buttons));
  row->addWidget(new ParvelButton("Cancel", ButtonStyle::kSecondary, buttons));
  row->addStretch(1);
  auto* frame = new ParvelTrayScreen(
      step, "Connect this device",
      "Parvel Desktop APP shows a code to copy, then opens secure sign-in in your browser. "
      "Paste the code there to pair this device with your organization.",
      step.has_value(), buttons);
  return {Holder(frame, kPopoverWidth)};
}

Picture Buttons() {
  auto* grid = new QWidget();
  auto* column = new QVBoxLayout(grid);
  column->setContentsMargins(22, 22, 22, 22);
  column->setSpacing(12);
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
      button->SetShownPressed(pressed);
      row->addWidget(button);
    }
    row->addStretch(1);
    column->addLayout(row);
  }
  return {Holder(grid, kPopoverWidth)};
}

// A body taller than the scroll area: a frame with a long content column.
QWidget* TallArea() {
  auto* list = new QWidget();
  auto* column = new QVBoxLayout(list);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(10);
  for (int i = 1; i <= 24; ++i) {
    column->addWidget(MakeLabel(QString("Connector %1 · configured and reporting").arg(i),
                                PixelFont(13, QFont::Normal), colors::kInkSoft, true, list));
  }
  return new ParvelTrayScreen(ParvelTrayStep::kConfirming, "Confirming this device",
                              "Every assistant on this computer is listed below while the pairing is "
                              "confirmed.",
                              true, list);
}

std::vector<State> States(Models& models, const std::string& bundle) {
  std::vector<State> states;
  for (ProductStatusKind kind : kAllProductStatusKinds) {
    std::optional<std::string> org, user;
    if (kind == ProductStatusKind::kReporting) {
      org = "Example Org";
      user = "Ada Lovelace";
    }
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
  for (const char* code :
       {"remove_application_manually", "receiver_port_in_use", "legacy_service_conflict",
        "legacy_service_stop_failed", "permission_required", "installation_changed",
        "ParvelLifecycle:1", "agent_unreachable"}) {
    states.push_back({std::string("row-unavailable-") + code, [&models, code] {
                        return Row(models, BackgroundServiceState::Unavailable(code));
                      }});
  }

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

  states.push_back({"menu-canonical", [] { return Menu(true); }});
  states.push_back({"menu-not_canonical", [] { return Menu(false); }});

  for (ParvelTrayStep step : kAllTraySteps) {
    states.push_back({"frame-" + std::string(StepSnakeName(step)), [step] { return Frame(step); }});
  }
  states.push_back({"frame-none", [] { return Frame(std::nullopt); }});
  states.push_back({"buttons", [] { return Buttons(); }});
  return states;
}

void WriteText(base::JsonWriter& w, const QString& text, const QRect& box) {
  w.BeginObject();
  w.Key("text").String(text.toStdString());
  w.Key("x").Int(box.x());
  w.Key("y").Int(box.y());
  w.Key("width").Int(box.width());
  w.Key("height").Int(box.height());
  w.EndObject();
}

std::string TextsJson(const QSize& size, const std::function<void(base::JsonWriter&)>& texts) {
  base::JsonWriter w("  ");
  w.BeginObject();
  w.Key("width").Int(size.width());
  w.Key("height").Int(size.height());
  w.Key("texts").BeginArray();
  texts(w);
  w.EndArray();
  w.EndObject();
  return std::move(w).Take() + "\n";
}

// The picture and its texts.
std::pair<QPixmap, std::string> Draw(Picture& picture) {
  if (picture.menu != nullptr) {
    QMenu& menu = *picture.menu;
    menu.adjustSize();
    menu.show();
    QApplication::processEvents();
    const QPixmap pixmap = menu.grab();
    const std::string json = TextsJson(pixmap.size(), [&](base::JsonWriter& w) {
      for (QAction* action : menu.actions()) {
        if (action->isSeparator()) continue;
        WriteText(w, action->text(), menu.actionGeometry(action));
      }
    });
    menu.hide();
    return {pixmap, json};
  }
  QWidget& widget = *picture.widget;
  widget.show();
  QApplication::processEvents();
  const QPixmap pixmap = widget.grab();
  const std::string json = TextsJson(pixmap.size(), [&](base::JsonWriter& w) {
    for (const ShownText& text : ShownTexts(widget)) WriteText(w, text.text, text.box);
  });
  return {pixmap, json};
}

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
  if (auto made = base::MakeDirs(out, 0755); !made) return Fail(made.error().Text());
  auto fixture = base::MakeTempDir("parvel-screens-app");
  if (!fixture) return Fail(fixture.error().Text());
  const std::string bundle = *fixture + "/Parvel Desktop APP.app";
  for (const auto& [path, text] :
       {std::pair<std::string, const char*>{bundle + "/Contents/Info.plist", kInfoPlist},
        {bundle + "/Contents/Library/LaunchAgents/com.parvel.app.agent.plist", kAgentPlist}}) {
    if (auto made = base::MakeDirs(base::ParentDir(path), 0755); !made) {
      return Fail(made.error().Text());
    }
    if (auto written = base::WriteFileAtomic(path, text, {.mode = 0644, .sync_dir = false});
        !written) {
      return Fail(written.error().Text());
    }
  }

  // Pictures of the same pixels on every machine.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication application(argc, argv);
  QApplication::setStyle(QStyleFactory::create("Fusion"));

  int status = 0;
  {
    Models models;
    for (const State& state : States(models, bundle)) {
      Picture picture = state.make();
      auto [pixmap, json] = Draw(picture);
      const std::string base = base::JoinPath(out, state.name);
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
  }
  (void)base::RemoveAll(*fixture);
  return status;
}
