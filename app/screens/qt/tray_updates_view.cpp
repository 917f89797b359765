/*
 * Draws the updates strip from the TrayUpdates model. The constructor subscribes to the model's
 * Strip, and each published state throws away the previous content widget and builds a fresh one
 * before Show fills it. Show lays out the check row, then the widgets for the current phase. Its
 * buttons call StartCheck, Cancel or Install on the model and change nothing themselves. content_
 * and column_ are shared by the subscription callback and Show, so Show may only run after the
 * callback has made both for the current state.
 */
#include "app/screens/qt/tray_updates_view.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {
namespace {

QFont StripFont() { return PixelFont(12, QFont::Normal); }

// A small bar that runs without end, as a busy indicator.
QProgressBar* Busy(std::string_view label, QWidget* parent) {
  auto* busy = new QProgressBar(parent);
  // A range of 0 to 0 makes a QProgressBar indeterminate, which is what turns it into a busy
  // indicator.
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(48, 6);
  // The bar shows no text, so the label goes into its accessible name instead.
  busy->setAccessibleName(ToQString(label));
  return busy;
}

// A label beside a busy bar.
QWidget* BusyRow(std::string_view label, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(8);
  layout->addWidget(Busy(label, row), 0, Qt::AlignVCenter);
  layout->addWidget(MakeLabel(ToQString(label), StripFont(), colors::kInkSoft, false, row));
  // The stretch keeps the bar and its label at the leading edge.
  layout->addStretch(1);
  return row;
}

}  // namespace

TrayUpdatesView::TrayUpdatesView(TrayUpdates& model, std::string package_label, QWidget* parent)
    : QWidget(parent), model_(model), package_label_(std::move(package_label)) {
  setObjectName("updates");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // The old content is taken out of the layout and hidden at once, because deleteLater only frees
  // it once control returns to the event loop. Deleting it right away would be unsafe if this runs
  // from inside the clicked signal of one of its own buttons.
  subscription_ = model_.Strip().Subscribe([this, outer](const UpdatesStrip& strip) {
    // Drawn anew for each state: the strip is a handful of widgets.
    if (content_ != nullptr) {
      outer->removeWidget(content_);
      content_->hide();
      content_->deleteLater();
    }
    content_ = new QWidget(this);
    outer->addWidget(content_);
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(22, 12, 22, 12);
    column_->setSpacing(8);
    Show(strip);
  });
}

void TrayUpdatesView::Show(const UpdatesStrip& strip) {
  // The row: the check button, the checking indicator, the package.
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  auto* check = new ParvelButton(
      ToQString(strip.managed ? update_texts::kManaged : update_texts::kCheck),
      ButtonStyle::kSecondary, content_);
  check->setObjectName("check");
  check->SetDisabledOpacity(0.6);
  // The strip's CheckEnabled decides; disabled, the button is drawn at 0.6 opacity.
  check->setEnabled(strip.CheckEnabled());
  connect(check, &QAbstractButton::clicked, this, [this] { model_.StartCheck(); });
  row->addWidget(check, 0, Qt::AlignVCenter);
  // The busy indicator appears only while checking.
  if (strip.phase == UpdatePhase::kChecking) {
    row->addWidget(Busy(update_texts::kChecking, content_), 0, Qt::AlignVCenter);
  }
  row->addStretch(1);
  QLabel* package =
      MakeLabel(ToQString(package_label_), StripFont(), colors::kInkSoft, false, content_);
  package->setObjectName("package");
  row->addWidget(package, 0, Qt::AlignVCenter);
  column_->addLayout(row);

  // Builds a new Cancel button on each call, since the downloading, verifying and ready phases
  // each place their own.
  auto cancel = [this] {
    auto* button = new ParvelButton(ToQString(update_texts::kCancel), ButtonStyle::kSecondary,
                                    content_);
    connect(button, &QAbstractButton::clicked, this, [this] { model_.Cancel(); });
    return button;
  };
  switch (strip.phase) {
    case UpdatePhase::kIdle:
    case UpdatePhase::kChecking:
      // In idle and checking, a result line appears only when CheckResultText has text.
      if (const auto text = strip.CheckResultText()) {
        QLabel* label = MakeLabel(ToQString(*text), StripFont(), colors::kInkSoft, true, content_);
        label->setObjectName("result");
        // result is optional; get_if gives non-null only when it holds an UpdateAvailable, and
        // only that case becomes a link.
        const auto* available = strip.result
                                    ? std::get_if<service_client::UpdateAvailable>(&*strip.result)
                                    : nullptr;
        if (available != nullptr) {
          // A link the desktop opens in the browser.
          label->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                             .arg(ToQString(available->download_url).toHtmlEscaped(),
                                  ToQString(*text).toHtmlEscaped()));
          label->setTextFormat(Qt::RichText);
          label->setOpenExternalLinks(true);
          label->setProperty(kPaintedTextProperty, ToQString(*text));
        }
        column_->addWidget(label);
      }
      break;
    case UpdatePhase::kDownloading: {
      column_->addWidget(
          MakeLabel(ToQString(update_texts::kDownloading), StripFont(), colors::kInkSoft, false,
                    content_));
      auto* bar = new QProgressBar(content_);
      bar->setObjectName("download");
      bar->setRange(0, 1000);
      // A fraction is scaled onto 0 to 1000 and truncated, so a progress of 0.4257 sets the bar to
      // 425.
      bar->setValue(static_cast<int>(strip.progress * 1000));
      bar->setTextVisible(false);
      bar->setFixedHeight(6);
      bar->setAccessibleName(ToQString(update_texts::kDownloading));
      column_->addWidget(bar);
      column_->addWidget(cancel(), 0, Qt::AlignLeft);
      break;
    }
    case UpdatePhase::kVerifying:
      column_->addWidget(BusyRow(update_texts::kVerifying, content_));
      column_->addWidget(cancel(), 0, Qt::AlignLeft);
      break;
    case UpdatePhase::kReady:
      // Without a staged version the ready phase shows only the check row.
      if (strip.staged_version) {
        QLabel* ready = MakeLabel(ToQString(update_texts::Ready(*strip.staged_version)),
                                  StripFont(), colors::kInk, true, content_);
        ready->setObjectName("ready");
        column_->addWidget(ready);
        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(12);
        auto* install = new ParvelButton(ToQString(update_texts::kInstall), ButtonStyle::kPrimary,
                                         content_);
        install->setObjectName("install");
        connect(install, &QAbstractButton::clicked, this, [this] { model_.Install(); });
        buttons->addWidget(install);
        buttons->addWidget(cancel());
        buttons->addStretch(1);
        column_->addLayout(buttons);
      }
      break;
    // Installing shows only the busy row; there is no Cancel to offer.
    case UpdatePhase::kInstalling:
      column_->addWidget(BusyRow(update_texts::kInstalling, content_));
      break;
  }
}

}  // namespace parvel::app::screens::qt
