/*
 * Shows and edits the background-updates setting. The constructor builds every widget once; a
 * subscription to the setting's state calls Render, which fills and shows only the items the
 * current lines call for and sets the view's height to fit. Render maps UpdateSettingsLines onto
 * widgets by position, so its conditions must match the ones that decide which lines exist. Trace
 * reports the window and its visible controls when UI tracing is on. QtUpdateSettingsWindow owns
 * the top-level view, centres it on first presentation, and keeps it when closed.
 */
#include "app/screens/qt/update_settings_view.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/screens/qt/widgets.h"
#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {
namespace {

// The widget's top-left in global coordinates together with its size.
ScreenRect RectOf(const QWidget& w) {
  const QPoint origin = w.mapToGlobal(QPoint(0, 0));
  return {origin.x(), origin.y(), w.width(), w.height()};
}

}  // namespace

UpdateSettingsView::UpdateSettingsView(BackgroundUpdatesSetting& setting, QWidget* parent)
    : QWidget(parent), setting_(setting) {
  setObjectName("update-settings");
  setFont(PixelFont(12, QFont::Normal));
  setFixedWidth(kWidth);
  auto* column = new QVBoxLayout(this);
  column->setSpacing(6);
  column->setContentsMargins(20, 20, 20, 20);
  const int inner = kWidth - 40;
  // Each label is fixed at 380 - 40 = 340 wide so word wrap, and not the text's length, sets its
  // height.
  auto text = [this, inner, column](const char* name) {
    auto* label = new QLabel(this);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setFixedWidth(inner);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(label, 0, Qt::AlignLeft);
    return label;
  };
  toggle_ = new QCheckBox(ToQString(kAutomaticUpdatesToggle), this);
  toggle_->setObjectName("toggle");
  column->addWidget(toggle_, 0, Qt::AlignLeft);
  // clicked, not toggled: clicked fires only on user input, so Render's setChecked does not call
  // SetEnabled back.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool checked) { setting_.SetEnabled(checked); });
  note_ = text("note");
  agent_ = text("agent");
  failure_ = text("failure");
  retry_ = new QPushButton(ToQString(kRetryTitle), this);
  retry_->setObjectName("retry");
  retry_->setAutoDefault(false);
  column->addWidget(retry_, 0, Qt::AlignLeft);
  connect(retry_, &QPushButton::clicked, this, [this] { setting_.Retry(); });
  outcome_ = text("outcome");
  column->addStretch(1);
  subscription_ = setting_.State().Subscribe([this](const UpdateSettingsState&) { Render(); });
  // Refreshes only while the window is visible, when the app becomes active.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && isVisible()) setting_.Refresh();
          });
}

// lines[0] is always the toggle and lines[1] the note; after them next walks the optional lines.
// For example, with a status present, updates enabled, a status other than 1 and a failed change,
// agent takes 2, failure 3 and Retry 4, and the outcome shows only if there are more than 5 lines.
void UpdateSettingsView::Render() {
  const std::vector<UpdateSettingsLine> lines = UpdateSettingsLines(setting_.Current());
  // The lines in order: the toggle, the note, then at most the agent's
  // state, a failure with its Retry, and the outcome.
  toggle_->setChecked(lines[0].checked);
  toggle_->setEnabled(lines[0].enabled);
  note_->setText(ToQString(lines[1].text));
  QLabel* texts[] = {agent_, failure_, outcome_};
  // Hides every optional item first so nothing from the previous state lingers.
  for (QLabel* label : texts) label->setVisible(false);
  retry_->setVisible(false);
  const UpdateSettingsState& state = setting_.Current();
  const bool has_agent_line = state.status && state.updates_enabled && *state.status != 1;
  size_t next = 2;
  if (has_agent_line) {
    agent_->setText(ToQString(lines[next++].text));
    agent_->setVisible(true);
  }
  if (state.status && state.failed_change) {
    failure_->setText(ToQString(lines[next++].text));
    failure_->setVisible(true);
    retry_->setEnabled(lines[next++].enabled);
    retry_->setVisible(true);
  }
  if (next < lines.size()) {
    outcome_->setText(ToQString(lines[next].text));
    outcome_->setVisible(true);
  }
  // The window follows the content's height.
  if (layout() != nullptr) {
    layout()->activate();
    setFixedHeight(layout()->totalHeightForWidth(kWidth));
  }
  // Deferred one turn of the event loop so the trace sees geometry after the new height is
  // applied.
  QTimer::singleShot(0, this, [this] { Trace(); });
}

void UpdateSettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Each showing asks for fresh state before tracing.
  setting_.Refresh();
  Trace();
}

void UpdateSettingsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  Trace();
}

void UpdateSettingsView::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (isVisible()) Trace();
}

// Walks only direct child widgets, skipping those explicitly hidden; check boxes are tested before
// push buttons, and labels contribute only their text.
void UpdateSettingsView::Trace() {
  if (!UiTraceEnabled()) return;
  UpdateSettingsTrace trace;
  trace.visible = window()->isVisible();
  trace.rect = RectOf(*window());
  for (QObject* child : children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (w == nullptr || w->isHidden()) continue;
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      trace.controls.push_back({box->text().toStdString(), "toggle", box->isChecked(),
                                box->isEnabled(), RectOf(*box)});
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      trace.controls.push_back({button->text().toStdString(), "button", std::nullopt,
                                button->isEnabled(), RectOf(*button)});
    } else if (auto* label = qobject_cast<QLabel*>(w)) {
      trace.texts.push_back(label->text().toStdString());
    }
  }
  TraceUpdateSettings(trace);
}

namespace {

class QtUpdateSettingsWindow final : public UpdateSettingsWindow {
 public:
  explicit QtUpdateSettingsWindow(BackgroundUpdatesSetting& setting)
      : view_(new UpdateSettingsView(setting)) {
    view_->setWindowTitle(ToQString(kUpdateSettingsWindowTitle));
    // Closing hides it; the delegate keeps it for the next time.
    view_->setAttribute(Qt::WA_DeleteOnClose, false);
  }
  // The view has no parent, so this object deletes it.
  ~QtUpdateSettingsWindow() override { delete view_; }

  void Present() override {
    // Sized and centred on the first presentation only; later ones keep wherever the window was.
    if (!placed_) {
      view_->adjustSize();
      CenterOnPopoverScreen(*view_);
      placed_ = true;
    }
    view_->show();
    view_->raise();
    view_->activateWindow();
  }
  bool Visible() const override { return view_->isVisible(); }

 private:
  UpdateSettingsView* view_;
  bool placed_ = false;
};

}  // namespace

std::unique_ptr<UpdateSettingsWindow> MakeUpdateSettingsWindow(BackgroundUpdatesSetting& setting) {
  return std::make_unique<QtUpdateSettingsWindow>(setting);
}

}  // namespace parvel::app::screens::qt
