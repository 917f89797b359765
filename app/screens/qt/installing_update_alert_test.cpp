/*
 * Checks ShowInstallingUpdateAlert from start to end. A 10 ms repeating timer waits until the box
 * is the active modal widget and a trace line has arrived. It then records the box's texts and
 * buttons and clicks the first button, which ends exec. The trace sink collects lines, and exactly
 * two are expected: the visible one with the button's rectangle, and the hidden one with no
 * buttons.
 */
#include "app/screens/qt/installing_update_alert.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <string>
#include <vector>

#include "app/screens/ui_trace.h"

namespace parvel::app::screens::qt {
namespace {

TEST(InstallingUpdateAlertTest, ShowsItsTextsAndEndsOnQuit) {
  std::vector<std::string> lines;
  SetUiTraceSink([&](const std::string& line) { lines.push_back(line); });
  std::vector<std::string> seen;
  // Presses "Quit" as a person would, once the box is up and traced.
  QTimer press;
  QObject::connect(&press, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Waiting for a trace line makes the press happen after the shown trace, so both lines exist
    // by the end.
    if (box == nullptr || lines.empty()) return;
    seen = {box->text().toStdString(), box->informativeText().toStdString()};
    for (QAbstractButton* button : box->buttons()) seen.push_back(button->text().toStdString());
    box->buttons().front()->click();
  });
  press.start(10);
  ShowInstallingUpdateAlert();
  press.stop();
  // The sink captures lines by reference, so it is cleared before that vector goes out of scope.
  SetUiTraceSink(nullptr);

  EXPECT_EQ(seen, (std::vector<std::string>{"Parvel is installing an update",
                                            "Open Parvel again in a moment.", "Quit"}));
  ASSERT_EQ(lines.size(), 2u);
  const std::string shown = lines[0];
  // The button's rectangle depends on the screen, so only the prefix before it is compared; rfind
  // starting at 0 returns 0 only when the line begins with that prefix.
  EXPECT_EQ(shown.rfind(R"({"event":"alert","visible":true,"texts":["Parvel is installing an )"
                        R"(update","Open Parvel again in a moment."],"buttons":[{"text":"Quit",)"
                        R"("rect":[)",
                        0),
            0u)
      << shown;
  EXPECT_EQ(lines[1],
            R"({"event":"alert","visible":false,"texts":["Parvel is installing an update",)"
            R"("Open Parvel again in a moment."],"buttons":[]})");
}

}  // namespace
}  // namespace parvel::app::screens::qt
