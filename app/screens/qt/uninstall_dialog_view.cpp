/*
 * Presents the uninstall dialog. UninstallDialogView rebuilds its whole column from
 * UninstallScreenFor(dialog.Stage()) on every Render, and its buttons and the Escape and Return
 * keys forward to dialog.Perform. QtUninstallDialogWindow owns a top-level Window holding the
 * view, and the two share a forced_ flag so that Close gets past WindowShouldClose. Stage changes
 * reach the view through on_stage_changed, which collapses the details and so redraws.
 * RevealInFolder asks the desktop's file manager over D-Bus to select a file and falls back to
 * opening its folder.
 */
#include "app/screens/qt/uninstall_dialog_view.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayoutItem>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/screens/qt/artwork.h"
#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {
namespace {

constexpr int kPadding = 24;
constexpr int kSpacing = 16;
constexpr int kIconSize = 48;

// Takes items from the front until the layout is empty, recursing into nested layouts. Widgets are
// hidden at once but deleted later, and each layout item itself is deleted now.
void Clear(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    // Later: the clicked button may be the one that asked for this.
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    if (QLayout* inner = item->layout()) Clear(inner);
    delete item;
  }
}

// Plain text format keeps the stage's strings from being read as rich text; opacity scales the ink
// colour.
QLabel* Text(const std::string& text, int pixels, QFont::Weight weight, double opacity,
             QWidget* parent) {
  auto* label = new QLabel(ToQString(text), parent);
  label->setFont(PixelFont(pixels, weight));
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, ToQColor(colors::kInk, opacity));
  label->setPalette(palette);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

class QtUninstallDialogWindow final : public UninstallDialogWindow {
 public:
  explicit QtUninstallDialogWindow(UninstallDialog& dialog);
  // The window has no parent, so this is what frees it.
  ~QtUninstallDialogWindow() override { window_->deleteLater(); }

  void Present() override {
    // Centres only on the first showing, so presenting again does not move a window that is
    // already up.
    if (!window_->isVisible()) CenterOnPopoverScreen(*window_);
    window_->show();
    window_->raise();
    window_->activateWindow();
  }
  void SetCloseEnabled(bool enabled) override {
    const bool visible = window_->isVisible();
    // Changing window flags hides a visible window in Qt, so it is shown again if it was up.
    window_->setWindowFlag(Qt::WindowCloseButtonHint, enabled);
    if (visible) window_->show();
  }
  void Close() override {
    // Set before close so closeEvent accepts without asking the dialog.
    forced_ = true;
    window_->close();
  }

 private:
  class Window;
  QWidget* window_;
  // Window keeps a reference to this flag; it is bound in window_'s initialiser before forced_
  // gets its false, which is sound only while Window's constructor does not read it.
  bool forced_ = false;
};

class QtUninstallDialogWindow::Window final : public QWidget {
 public:
  Window(UninstallDialog& dialog, bool& forced) : dialog_(dialog), forced_(forced) {
    setWindowTitle("Uninstall Parvel");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new UninstallDialogView(dialog, this);
    layout->addWidget(view_);
    // With a fixed-size constraint the window takes the layout's size, so it resizes with each
    // stage's content.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Every new stage starts with its details collapsed.
    dialog.on_stage_changed = [view = view_] { view->SetShowingDetails(false); };
  }

 protected:
  // Unless forced, the dialog decides; ignoring the event keeps the window open and skips
  // WindowWillClose.
  void closeEvent(QCloseEvent* event) override {
    if (!forced_ && !dialog_.WindowShouldClose()) return event->ignore();
    event->accept();
    dialog_.WindowWillClose();
  }

 private:
  UninstallDialog& dialog_;
  bool& forced_;
  UninstallDialogView* view_;
};

QtUninstallDialogWindow::QtUninstallDialogWindow(UninstallDialog& dialog)
    : window_(new Window(dialog, forced_)) {}

}  // namespace

// The column layout is made here once; Render relies on layout() being this QVBoxLayout and
// refills it each time.
UninstallDialogView::UninstallDialogView(UninstallDialog& dialog, QWidget* parent)
    : QWidget(parent), dialog_(dialog) {
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, ToQColor(colors::kWhite));
  setPalette(palette);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(kSpacing);
  Render();
}

void UninstallDialogView::SetShowingDetails(bool showing) {
  showing_details_ = showing;
  Render();
}

void UninstallDialogView::Render() {
  auto* column = static_cast<QVBoxLayout*>(layout());
  Clear(column);
  const UninstallScreen screen = UninstallScreenFor(dialog_.Stage());
  // With 440 wide and 24 of padding on each side the text column is 440 - 48 = 392.
  const int inner = kWidth - 2 * kPadding;

  auto* icon = new QLabel(this);
  icon->setPixmap(ParvelMark(QSize(kIconSize, kIconSize), devicePixelRatioF()));
  // A 64 by 64 framed square around the 48 px mark.
  icon->setFixedSize(kIconSize + 16, kIconSize + 16);
  icon->setAlignment(Qt::AlignCenter);
  icon->setStyleSheet("background: white; border: 1px solid #e5e5e5; border-radius: 14px;");
  column->addWidget(icon, 0, Qt::AlignHCenter);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(8);
  QLabel* title = Text(screen.title, 18, QFont::DemiBold, 1.0, this);
  title->setObjectName("title");
  texts->addWidget(title);
  QLabel* message = Text(screen.message, 13, QFont::Normal, 0.8, this);
  message->setObjectName("message");
  message->setFixedWidth(inner);
  texts->addWidget(message);
  column->addLayout(texts);

  // A busy stage shows only the bar, even if the screen also has details.
  if (screen.busy) {
    auto* busy = new QProgressBar(this);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedSize(120, 6);
    busy->setAccessibleName(ToQString(*screen.busy));
    column->addWidget(busy, 0, Qt::AlignHCenter);
  } else if (screen.details) {
    auto* toggle = new QToolButton(this);
    toggle->setText("Details");
    toggle->setObjectName("details-toggle");
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(showing_details_ ? Qt::DownArrow : Qt::RightArrow);
    toggle->setAutoRaise(true);
    // The state is captured at render time; each Render makes a new toggle, so the click always
    // flips the state it was drawn with.
    const bool showing = showing_details_;
    connect(toggle, &QToolButton::clicked, this, [this, showing] { SetShowingDetails(!showing); });
    column->addWidget(toggle, 0, Qt::AlignLeft);
    if (showing_details_) {
      QLabel* details = Text(*screen.details, 12, QFont::Normal, 0.8, this);
      details->setObjectName("details");
      details->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      // Selectable so the details can be copied.
      details->setTextInteractionFlags(Qt::TextSelectableByMouse);
      details->setFixedWidth(inner);
      column->addWidget(details);
    }
  }

  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  row->setContentsMargins(0, 4, 0, 0);
  row->addStretch(1);
  // The stretch before them pushes the buttons to the trailing edge, in the screen's order.
  // autoDefault is off so focus never makes a button default; only the kDefault one is.
  for (const UninstallButton& b : screen.buttons) {
    auto* button = new QPushButton(ToQString(b.label), this);
    button->setEnabled(b.enabled);
    button->setAutoDefault(false);
    button->setDefault(b.shortcut == UninstallButton::Shortcut::kDefault);
    // prominent wins over destructive when a button has both.
    if (b.prominent) {
      button->setStyleSheet(
          "QPushButton { background: #d70015; color: white; border-radius: 6px; padding: 5px "
          "14px; }");
    } else if (b.destructive) {
      button->setStyleSheet("QPushButton { color: #d70015; }");
    }
    // The action is copied because b refers into the local screen, which is gone once Render
    // returns.
    const UninstallAction action = b.action;
    connect(button, &QPushButton::clicked, this, [this, action] { dialog_.Perform(action); });
    row->addWidget(button);
  }
  column->addLayout(row);
}

// Rebuilds the screen for the current stage and presses its first button whose shortcut matches.
// Escape and Return are accepted even when no button matches, so they go no further.
void UninstallDialogView::keyPressEvent(QKeyEvent* event) {
  const UninstallScreen screen = UninstallScreenFor(dialog_.Stage());
  const bool escape = event->key() == Qt::Key_Escape;
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (!escape && !enter) return QWidget::keyPressEvent(event);
  for (const UninstallButton& b : screen.buttons) {
    if ((escape && b.shortcut == UninstallButton::Shortcut::kCancel) ||
        (enter && b.shortcut == UninstallButton::Shortcut::kDefault)) {
      dialog_.Perform(b.action);
      break;
    }
  }
  event->accept();
}

std::unique_ptr<UninstallDialogWindow> MakeUninstallDialogWindow(UninstallDialog& dialog) {
  return std::make_unique<QtUninstallDialogWindow>(dialog);
}

void RevealInFolder(const std::string& path) {
  const QString file = ToQString(path);
  const QString uri = QUrl::fromLocalFile(file).toString();
  // Without a session bus (or a file manager that answers on it) the
  // folder itself opens.
  const int status = QProcess::execute(
      "gdbus", {"call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                "--object-path", "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", QString("['%1']").arg(uri), ""});
  if (status != 0) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
  }
}

}  // namespace parvel::app::screens::qt
