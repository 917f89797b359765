/*
 * Builds the dashboard's Qt widgets from published model states. ToolsView builds a complete new
 * content widget for each ToolsState and retires the old one with deleteLater. It tells its model
 * Appear and Disappear as it is shown, hidden and destroyed. DashboardView builds the observing
 * screen only once and afterwards only shows or hides its sign-out failure line, while it replaces
 * the recovery screen whenever the state changes. Around both screens it opens and closes a
 * sign-out confirmation that follows the model's confirming_sign_out flag.
 */
#include "app/screens/qt/dashboard_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/screens/qt/artwork.h"
#include "app/screens/qt/onboarding_screen_view.h"
#include "app/screens/qt/widgets.h"
#include "app/service-client/app_bridge.h"

namespace parvel::app::screens::qt {
namespace {

constexpr int kFrameContentGap = 4;  // what the frame puts above its content

// A white rounded rectangle with a border, behind its children.
class Card final : public QWidget {
 public:
  Card(qreal radius, QColor border, QWidget* parent)
      : QWidget(parent), radius_(radius), border_(border) {}

 protected:
  // Pulling the rectangle in by half a pixel puts the 1-pixel pen on pixel centres, so the border
  // is crisp and not clipped at the widget's edges.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(border_, 1));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }

 private:
  qreal radius_;
  QColor border_;
};

// The 30-pixel tile minus 5-pixel margins leaves exactly 20 for the 20×20 icon. The pixel ratio is
// read from parent, so parent must not be null.
QWidget* IconTile(const ToolsConnectorRow& row, QWidget* parent) {
  auto* tile = new Card(9, ToQColor(colors::kInk, 0.08), parent);
  tile->setFixedSize(30, 30);
  auto* layout = new QVBoxLayout(tile);
  layout->setContentsMargins(5, 5, 5, 5);
  auto* icon = new QLabel(tile);
  icon->setPixmap(ConnectorIcon(ToolsConnectorInfoFor(row.id).icon, QSize(20, 20),
                                parent->devicePixelRatioF()));
  layout->addWidget(icon, 0, Qt::AlignCenter);
  return tile;
}

// Colours are chosen by exact status text; any other text is drawn soft.
Rgb StatusColor(const std::string& status) {
  if (status == "Observing") return colors::kGreenDark;
  if (status == "Monitor only") return colors::kBlue;
  return colors::kInkSoft;
}

QWidget* RowView(const ToolsConnectorRow& row, const ToolsState& state, ToolsModel& model,
                 QWidget* parent) {
  auto* card = new Card(12, ToQColor(colors::kLine), parent);
  card->setObjectName(ToQString("tools_row_" + row.id));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(11, 10, 11, 10);
  column->setSpacing(6);

  auto* line = new QHBoxLayout();
  line->setSpacing(10);
  line->addWidget(IconTile(row, card), 0, Qt::AlignVCenter);
  auto* names = new QVBoxLayout();
  names->setSpacing(2);
  names->addWidget(
      MakeLabel(ToQString(row.label), PixelFont(12, QFont::DemiBold), colors::kInk, false, card));
  names->addWidget(MakeLabel(ToQString(ToolsConnectorInfoFor(row.id).subtitle),
                             PixelFont(10, QFont::Normal), colors::kMuted, false, card));
  line->addLayout(names);
  line->addStretch(1);
  // Wraps rather than truncates, only when it would not fit on one line.
  const QFont status_font = PixelFont(10, QFont::ExtraBold);
  const QString status_text = ToQString(row.status);
  // A row with a control (instructions toggle or action) leaves the status 104 pixels, and a row
  // without one leaves it 180.
  const int width = row.restart_instructions || row.action_title ? 104 : 180;
  const bool wraps = QFontMetrics(status_font).horizontalAdvance(status_text) > width;
  QLabel* status = MakeLabel(status_text, status_font, StatusColor(row.status), wraps, card);
  status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // Only text that is too long gets a fixed width and wraps; short text keeps its natural width.
  if (wraps) status->setFixedWidth(width);
  line->addWidget(status, 0, Qt::AlignVCenter);

  // A row with restart instructions shows the toggle and never its action button, so each row has
  // at most one control.
  if (row.restart_instructions) {
    auto* toggle = new QPushButton(ToQString(state.InstructionsTitle(row)), card);
    toggle->setFlat(true);
    toggle->setCursor(Qt::PointingHandCursor);
    toggle->setFont(PixelFont(11, QFont::Normal));
    toggle->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; }")
                              .arg(ToQColor(colors::kMuted).name()));
    QObject::connect(toggle, &QPushButton::clicked, card,
                     [&model, id = row.id] { model.ToggleInstructions(id); });
    line->addWidget(toggle, 0, Qt::AlignVCenter);
  } else if (row.action_title) {
    auto* action =
        new ParvelButton(ToQString(state.ActionTitle(row)), ButtonStyle::kSecondary, card);
    action->setEnabled(state.ActionsEnabled());
    QObject::connect(action, &QAbstractButton::clicked, card,
                     [&model, row] { model.PressAction(row); });
    line->addWidget(action, 0, Qt::AlignVCenter);
  }
  column->addLayout(line);
  // Whether the instructions are open is kept in the state, so the next render shows them.
  if (state.ShowsInstructions(row)) {
    column->addWidget(MakeLabel(ToQString(*row.restart_instructions), PixelFont(11, QFont::Normal),
                                colors::kInkSoft, true, card));
  }
  return card;
}

// Used only when the caller passes no request function; it talks to the running app's own service.
ToolsRequestFunction OwnRequests() {
  return ToolsRequestsOver(
      std::make_shared<service_client::ServiceClient>(service_client::NewAppServiceBridge()));
}

}  // namespace

ToolsView::ToolsView(shell::Executor& executor, ToolsRequestFunction request,
                     std::function<void()> sign_out, QWidget* parent)
    : QWidget(parent),
      model_(std::make_unique<ToolsModel>(executor, request ? std::move(request) : OwnRequests())),
      sign_out_(std::move(sign_out)) {
  setObjectName("tools");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Subscribe delivers the current state at once, as the presentation-model test's count shows, so
  // the first content is built inside the constructor.
  subscription_ = model_->State().Subscribe([this](const ToolsState& s) { Render(s); });
}

ToolsView::~ToolsView() {
  // Dropping the subscription first stops any Render during teardown before the model is told the
  // view has gone.
  subscription_.Reset();
  model_->Disappear();
}

void ToolsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->Appear();
}

void ToolsView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_->Disappear();
}

void ToolsView::Render(const ToolsState& state) {
  auto* content = new QWidget(this);
  auto* column = new QVBoxLayout(content);
  // 18 minus the frame's 4 leaves a 14-pixel top margin, so the visible gap above the rows is 18.
  column->setContentsMargins(0, 18 - kFrameContentGap, 0, 0);
  column->setSpacing(12);

  auto* rows = new QVBoxLayout();
  rows->setSpacing(8);
  for (const ToolsConnectorRow& row : state.rows) {
    rows->addWidget(RowView(row, state, *model_, content));
  }
  column->addLayout(rows);
  if (state.action_message) {
    column->addWidget(MakeLabel(ToQString(*state.action_message), PixelFont(11, QFont::Normal),
                                colors::kInkSoft, true, content));
  }
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  auto* refresh =
      new ParvelButton(ToQString(state.RefreshTitle()), ButtonStyle::kSecondary, content);
  refresh->setEnabled(!state.is_refreshing);
  connect(refresh, &QAbstractButton::clicked, content, [this] { model_->PressRefresh(); });
  buttons->addWidget(refresh);
  if (sign_out_) {
    auto* sign_out = new ParvelButton(ToQString(kSignOutTitle), ButtonStyle::kQuiet, content);
    sign_out->setAccessibleDescription(ToQString(kSignOutHint));
    connect(sign_out, &QAbstractButton::clicked, content, [this] { sign_out_(); });
    buttons->addWidget(sign_out);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);

  // Later: the old content may hold the button being pressed.
  if (shown_ != nullptr) {
    // Hiding it now keeps the old and new contents from showing stacked until the deferred delete
    // runs.
    shown_->hide();
    shown_->deleteLater();
  }
  shown_ = content;
  layout()->addWidget(content);
}

DashboardView::DashboardView(DashboardArguments arguments, QWidget* parent)
    : QWidget(parent), model_(std::move(arguments)) {
  setObjectName("dashboard");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  subscription_ = model_.State().Subscribe([this](const DashboardState& s) { Render(s); });
}

// The message box has no parent, so this view must delete it. Disconnecting first keeps its
// finished handler from calling into a model that is being destroyed.
DashboardView::~DashboardView() {
  subscription_.Reset();
  if (confirmation_) {
    confirmation_->disconnect(this);
    delete confirmation_.data();
  }
}

void DashboardView::Render(const DashboardState& state) {
  if (model_.Observing()) {
    // The observing screen is built once; later observing states change only the failure line.
    if (screen_ == nullptr) {
      auto* content = new QWidget();
      auto* column = new QVBoxLayout(content);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(14);
      tools_ = new ToolsView(
          *model_.Arguments().executor, model_.Arguments().request,
          [this] { model_.PressSignOut(); }, content);
      column->addWidget(tools_);
      QLabel* failure = MakeLabel(ToQString(kSignOutFailedText), PixelFont(11, QFont::Normal),
                                  colors::kRed, true, content);
      failure->setObjectName("sign_out_failed");
      column->addWidget(failure);
      // The frame's step, title and copy come from the state at creation and are not refreshed
      // later.
      const ScreenContent frame = model_.Body();
      screen_ = new ParvelTrayScreen(frame.step, ToQString(frame.title), ToQString(frame.copy),
                                     frame.shows_progress, content, this);
      layout()->addWidget(screen_);
    }
    // Found by the object name set when the screen was built, so that name and this lookup must
    // stay in step.
    screen_->findChild<QLabel*>("sign_out_failed")->setVisible(state.sign_out_failed);
  } else if (shown_state_ != state) {
    QWidget* next = MakeOnboardingScreen(model_.Body(), base::Now, this);
    if (screen_ != nullptr) {
      screen_->hide();
      screen_->deleteLater();
    }
    screen_ = next;
    layout()->addWidget(screen_);
  }
  shown_state_ = state;
  if (state.confirming_sign_out && !confirmation_) Confirm();
  if (!state.confirming_sign_out && confirmation_) {
    // Closed by the model, not by its buttons: nothing to answer.
    QMessageBox* box = confirmation_.data();
    confirmation_ = nullptr;
    box->disconnect(this);
    box->close();
  }
}

void DashboardView::Confirm() {
  // A window of its own: the popover closes when another window takes
  // the focus, and a child window would close with it.
  auto* box = new QMessageBox();
  box->setWindowTitle(ToQString(kSignOutDialogTitle));
  box->setText(ToQString(kSignOutDialogTitle));
  box->setInformativeText(ToQString(kSignOutDialogMessage));
  box->setIcon(QMessageBox::Warning);
  QPushButton* sign_out = box->addButton(ToQString(kSignOutTitle), QMessageBox::DestructiveRole);
  QPushButton* cancel = box->addButton(ToQString(kCancelTitle), QMessageBox::RejectRole);
  // Cancel is both the default and the escape button, so Return or Escape never signs out.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  // Deleting on close makes the QPointer null, which is how Render can tell the box has gone.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  // finished fires however the box closes. Only a press of the sign-out button counts as yes;
  // closing the window or pressing Cancel both answer no.
  connect(box, &QMessageBox::finished, this, [this, box, sign_out] {
    confirmation_ = nullptr;
    model_.CloseConfirmation(box->clickedButton() == sign_out);
  });
  confirmation_ = box;
  CenterOnPopoverScreen(*box);
  // open(), not exec(): the event loop and the tasks on it keep running.
  box->open();
}

}  // namespace parvel::app::screens::qt
