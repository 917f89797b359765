#include "app/screens/qt/dashboard_view.h"

#include "app/screens/qt/widgets.h"

namespace parvel::app::screens::qt {

QWidget* MakeDashboardView(const DashboardArguments& arguments, QWidget* parent) {
  auto* frame = new ParvelTrayScreen(std::nullopt, ToQString(arguments.status.Label()), "", false,
                                     nullptr, parent);
  frame->setObjectName("dashboard");
  return frame;
}

}  // namespace parvel::app::screens::qt
