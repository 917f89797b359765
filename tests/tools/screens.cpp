// parvel-screens: draws every state of the app's screens to pictures, for
// tests and for people to look at; never installed.
//
//   parvel-screens OUTDIR
//
// Draws on Qt's offscreen platform at scale 1 and writes, for each state,
// OUTDIR/<state>.png and OUTDIR/<state>.json:
//   {"width":W,"height":H,"texts":[{"text","x","y","width","height"},...]}
// with every label and button that shows text, its box in the picture's
// pixels.
//
// Exit status: 0 every state written; 1 a failure (printed on standard
// error); 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPixmap>

#include "app/shell/installation_gate.h"
#include "app/shell/qt/move_to_applications_view.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"

namespace {

using namespace parvel;
using app::shell::InstallationState;

struct ScreenState {
  std::string name;
  std::function<std::unique_ptr<QWidget>()> make;
};

std::vector<ScreenState> States() {
  std::vector<ScreenState> states;
  for (InstallationState state :
       {InstallationState::kMoveToApplications, InstallationState::kLegacyInstallationPresent}) {
    states.push_back(
        {"move-" + std::string(app::shell::InstallationStateSnakeName(state)),
         [state] { return std::make_unique<app::shell::qt::MoveToApplicationsView>(state); }});
  }
  return states;
}

// The texts a person sees, in the order the widgets were made.
std::string TextsJson(QWidget& root) {
  base::JsonWriter w("  ");
  w.BeginObject();
  w.Key("width").Int(root.width());
  w.Key("height").Int(root.height());
  w.Key("texts").BeginArray();
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
    if (text.isEmpty()) continue;
    const QPoint at = widget->mapTo(&root, QPoint(0, 0));
    w.BeginObject();
    w.Key("text").String(text.toStdString());
    w.Key("x").Int(at.x());
    w.Key("y").Int(at.y());
    w.Key("width").Int(widget->width());
    w.Key("height").Int(widget->height());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::move(w).Take() + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: parvel-screens OUTDIR\n", stderr);
    return 2;
  }
  const std::string out = argv[1];
  if (auto made = base::MakeDirs(out, 0755); !made) {
    std::fprintf(stderr, "parvel-screens: %s\n", made.error().Text().c_str());
    return 1;
  }
  // Pictures of the same pixels on every machine.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  QApplication application(argc, argv);

  for (const ScreenState& state : States()) {
    std::unique_ptr<QWidget> screen = state.make();
    screen->show();
    QApplication::processEvents();
    const std::string base = base::JoinPath(out, state.name);
    if (!screen->grab().save(QString::fromStdString(base + ".png"), "PNG")) {
      std::fprintf(stderr, "parvel-screens: cannot write %s.png\n", base.c_str());
      return 1;
    }
    if (auto written = base::WriteFileAtomic(base + ".json", TextsJson(*screen),
                                             {.mode = 0644, .sync_dir = false});
        !written) {
      std::fprintf(stderr, "parvel-screens: %s\n", written.error().Text().c_str());
      return 1;
    }
  }
  return 0;
}
