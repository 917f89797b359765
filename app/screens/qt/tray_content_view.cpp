/*
 * Builds the popover's content at a fixed width with a light palette: a header, a divider, and a
 * scroll area whose body holds either the move-to-applications view or the onboarding area. In the
 * second case the body also has a divider and then the updates view or a package label. Layout
 * requests from the view, its body or its header schedule one report per event-loop turn. The
 * report passes a changed fitting height to on_content_height_change and traces the screen's
 * texts. An edge overlay is kept on top of everything.
 */
#include "app/screens/qt/tray_content_view.h"

#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "app/screens/menu_bar.h"
#include "app/screens/qt/menu_bar_view.h"
#include "app/screens/qt/onboarding_root_view.h"
#include "app/screens/qt/screen_texts.h"
#include "app/screens/qt/tray_updates_view.h"
#include "app/screens/qt/widgets.h"
#include "app/screens/theme.h"
#include "app/screens/ui_trace.h"
#include "app/shell/qt/move_to_applications_view.h"

namespace parvel::app::screens::qt {
namespace {

// The popover is drawn light whatever the desktop's scheme.
QPalette LightPalette() {
  QPalette palette;
  palette.setColor(QPalette::Window, ToQColor(colors::kWhite));
  palette.setColor(QPalette::Base, ToQColor(colors::kWhite));
  palette.setColor(QPalette::AlternateBase, ToQColor(colors::kSurfaceSoft));
  palette.setColor(QPalette::WindowText, ToQColor(colors::kInk));
  palette.setColor(QPalette::Text, ToQColor(colors::kInk));
  palette.setColor(QPalette::Button, ToQColor(colors::kSurface));
  palette.setColor(QPalette::ButtonText, ToQColor(colors::kInk));
  palette.setColor(QPalette::Mid, ToQColor(colors::kLineStrong));
  palette.setColor(QPalette::Dark, ToQColor(colors::kMuted));
  palette.setColor(QPalette::Light, ToQColor(colors::kWhite));
  palette.setColor(QPalette::Highlight, ToQColor(colors::kGreen));
  palette.setColor(QPalette::HighlightedText, ToQColor(colors::kWhite));
  palette.setColor(QPalette::ToolTipBase, ToQColor(colors::kSurface));
  palette.setColor(QPalette::ToolTipText, ToQColor(colors::kInk));
  return palette;
}

// The popover's edge: a line in the separator colour drawn over the
// content's outermost pixels, so a light popover stands apart from a light
// desktop without changing its size.
class PopoverEdge final : public QWidget {
 public:
  explicit PopoverEdge(QWidget* parent) : QWidget(parent) {
    setObjectName("popover_edge");
    // Mouse events pass through the overlay to the widgets beneath, and with no background of its
    // own it draws only the line.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(ToQColor(colors::kLine), 1));
    painter.setBrush(Qt::NoBrush);
    // Shrinking the rectangle by one pixel keeps its right and bottom lines inside the widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

int HeightForWidth(QWidget* widget, int width) {
  // A widget without height-for-width falls back to the height of its size hint.
  return widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
}

}  // namespace

TrayContentView::TrayContentView(const shell::TrayContent& content, AreaFactory area,
                                 QWidget* parent)
    : QWidget(parent), content_(content), area_factory_(std::move(area)) {
  setObjectName("tray_content");
  // The fixed width is the same width that FittingHeight measures at.
  setFixedWidth(kPopoverWidth);
  setPalette(LightPalette());
  setAutoFillBackground(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new MenuBarView(this);
  column->addWidget(header_);
  column->addWidget(MakeDivider(colors::kLine, this));

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("body");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Above this height the body stops growing and scrolls instead; FittingHeight applies the same
  // cap.
  scroll_->setMaximumHeight(kMaximumBodyHeight);
  body_ = new QWidget();
  body_->setAutoFillBackground(true);
  // The body is as tall as its height for the viewport's width: wrapped
  // texts would otherwise ask for their narrowest-width height and bring a
  // scroll bar to a body that fits.
  body_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  auto* body_column = new QVBoxLayout(body_);
  body_column->setContentsMargins(0, 0, 0, 0);
  body_column->setSpacing(0);
  scroll_->setWidget(body_);
  column->addWidget(scroll_, 1);

  const bool canonical = content_.installation_state == shell::InstallationState::kCanonical;
  if (!canonical) {
    moved_ = true;
    body_column->addWidget(
        new shell::qt::MoveToApplicationsView(content_.installation_state, body_), 0,
        Qt::AlignHCenter | Qt::AlignTop);
  } else {
    QWidget* area = nullptr;
    if (area_factory_) {
      // Whatever the factory returns is reparented into the body below, like the onboarding root
      // view.
      area = area_factory_();
    } else {
      router_ = new OnboardingRootView(*content_.onboarding, *content_.background,
                                       *content_.presentation, content_.refresh_on_appear,
                                       content_.wall_clock ? content_.wall_clock : base::Now,
                                       content_.tools_request);
      area = router_;
    }
    area->setParent(body_);
    body_column->addWidget(area);
    body_column->addWidget(MakeDivider(colors::kLine, body_));
    if (content_.updates != nullptr) {
      body_column->addWidget(new TrayUpdatesView(
          *content_.updates, InstalledPackageLabel(content_.bundle_path), body_));
    } else {
      // Without a model (the screen harness's pictures): the package only.
      QLabel* package = MakeLabel(ToQString(InstalledPackageLabel(content_.bundle_path)),
                                  PixelFont(12, QFont::Normal), colors::kInkSoft, false, body_);
      package->setObjectName("package");
      package->setContentsMargins(22, 12, 22, 12);
      body_column->addWidget(package);
    }
  }
  // The stretch keeps the content at the top when the viewport is taller than it.
  body_column->addStretch(1);

  // The header follows the presentation's status; content_.presentation is dereferenced on both
  // branches, so it must be set even for the move-to-applications case.
  subscriptions_.push_back(content_.presentation->Status().Subscribe(
      [this](const ProductStatus& status) { header_->SetStatus(status); }));
  // A change deep inside (a wrapped sentence, a button shown) lays out
  // the body or the header, not this view.
  body_->installEventFilter(this);
  header_->installEventFilter(this);
  // The edge is created last and raised, so it paints over the header and body; resizeEvent raises
  // it again.
  edge_ = new PopoverEdge(this);
  edge_->raise();
}

void TrayContentView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The edge covers the whole view after every resize.
  edge_->setGeometry(rect());
  edge_->raise();
}

std::string_view TrayContentView::ScreenName() const {
  if (moved_) return "move_to_applications";
  return router_ != nullptr ? router_->ScreenName() : "onboarding";
}

int TrayContentView::FittingHeight() const {
  // The header gets at least its minimum height, and the body is capped like the scroll area; for
  // example, a 40-pixel header and an 800-pixel body give 40 + 1 + kMaximumBodyHeight.
  const int header = std::max(kHeaderMinimumHeight, HeightForWidth(header_, kPopoverWidth));
  int body = HeightForWidth(body_, kPopoverWidth);
  if (body > kMaximumBodyHeight) body = kMaximumBodyHeight;
  return header + 1 + body;
}

bool TrayContentView::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The base class handles the event first; a layout request or the first show then schedules a
  // report.
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) ScheduleReport();
  return handled;
}

bool TrayContentView::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed, never consumed.
  if (event->type() == QEvent::LayoutRequest) ScheduleReport();
  return QWidget::eventFilter(watched, event);
}

void TrayContentView::ScheduleReport() {
  // Many layout requests in one turn produce a single report.
  if (report_pending_) return;
  report_pending_ = true;
  // After the layout has settled.
  QTimer::singleShot(0, this, [this] {
    report_pending_ = false;
    ReportLayout();
  });
}

void TrayContentView::ReportLayout() {
  const int height = FittingHeight();
  // Only a changed height is reported, and only to a set listener; without one,
  // last_reported_height_ keeps its old value.
  if (height != last_reported_height_ && on_content_height_change) {
    last_reported_height_ = height;
    on_content_height_change(height);
  }
  if (UiTraceEnabled() && isVisible()) {
    // Clip::kAll makes the trace include texts that are scrolled out of sight.
    TraceUi("screen", ScreenEvent(ScreenName(), ShownTextStrings(*scroll_->widget(), Clip::kAll)));
  }
}

}  // namespace parvel::app::screens::qt
