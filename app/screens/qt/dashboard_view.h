// The dashboard drawn: the observing screen (frame and tools view) or the
// recovery screen, from a DashboardModel, and the sign-out confirmation as
// a window-modal message box that leaves the event loop running. The tools
// view draws a ToolsModel: the connector rows with their icon tiles and
// one control each, the last message, "Refresh connectors" and "Sign out";
// it loads the status while it shows.
#ifndef PARVEL_APP_SCREENS_QT_DASHBOARD_VIEW_H_
#define PARVEL_APP_SCREENS_QT_DASHBOARD_VIEW_H_

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "app/screens/dashboard.h"
#include "app/screens/tools_model.h"

namespace parvel::app::screens::qt {

class ToolsView final : public QWidget {
 public:
  // Without a request function the view makes its own client of the
  // running app's service. sign_out empty: no "Sign out" button.
  ToolsView(shell::Executor& executor, ToolsRequestFunction request, std::function<void()> sign_out,
            QWidget* parent = nullptr);
  ~ToolsView() override;

  ToolsModel& Model() { return *model_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void Render(const ToolsState& state);

  std::unique_ptr<ToolsModel> model_;
  std::function<void()> sign_out_;
  QWidget* shown_ = nullptr;
  shell::Subscription subscription_;
};

class DashboardView final : public QWidget {
 public:
  explicit DashboardView(DashboardArguments arguments, QWidget* parent = nullptr);
  ~DashboardView() override;

  DashboardModel& Model() { return model_; }
  // The observing screen's tools view; null on the recovery screen.
  ToolsView* Tools() const { return tools_; }
  // The confirmation while it is open.
  QMessageBox* Confirmation() const { return confirmation_; }

 private:
  void Render(const DashboardState& state);
  void Confirm();

  DashboardModel model_;
  ToolsView* tools_ = nullptr;
  QWidget* screen_ = nullptr;
  QPointer<QMessageBox> confirmation_;
  std::optional<DashboardState> shown_state_;
  shell::Subscription subscription_;
};

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_DASHBOARD_VIEW_H_
