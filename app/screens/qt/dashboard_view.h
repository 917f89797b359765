// The dashboard of a reporting device.
//
// Stand-in: a screen frame titled with the product status's label (for a
// reporting device "Parvel Desktop APP is observing"), without step or
// progress. The dashboard's issue replaces MakeDashboardView with the
// dashboard itself, keeping its arguments.
#ifndef PARVEL_APP_SCREENS_QT_DASHBOARD_VIEW_H_
#define PARVEL_APP_SCREENS_QT_DASHBOARD_VIEW_H_

#include <QWidget>

#include "app/screens/root_routing.h"

namespace parvel::app::screens::qt {

QWidget* MakeDashboardView(const DashboardArguments& arguments, QWidget* parent = nullptr);

}  // namespace parvel::app::screens::qt

#endif  // PARVEL_APP_SCREENS_QT_DASHBOARD_VIEW_H_
