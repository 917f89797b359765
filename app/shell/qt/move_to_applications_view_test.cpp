/*
 * Shows the notice in each of three states. It checks the size, that each label holds its whole
 * text, that both labels sit inside the 32-pixel padding and that the title sits above the
 * message. Order matters: the move state runs first, so its height is the lower bound for the
 * legacy state's longer texts.
 */
#include "app/shell/qt/move_to_applications_view.h"

#include <QApplication>
#include <QLabel>
#include <gtest/gtest.h>

#include "app/shell/move_to_applications.h"
#include "app/shell/qt/qt_test_environment.h"

namespace parvel::app::shell::qt {
namespace {

// Converts using the view's explicit size, so no terminating NUL is needed.
QString Q(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

TEST(MoveToApplicationsViewTest, WholeTextsInsideTheColumn) {
  int move_height = 0;
  for (InstallationState state :
       {InstallationState::kMoveToApplications, InstallationState::kLegacyInstallationPresent,
        InstallationState::kCanonical}) {
    SCOPED_TRACE(std::string(InstallationStateName(state)));
    MoveToApplicationsView view(state);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(view.width(), 420);
    EXPECT_GE(view.height(), 240);
    if (state == InstallationState::kMoveToApplications) move_height = view.height();
    if (state == InstallationState::kLegacyInstallationPresent) {
      EXPECT_GE(view.height(), move_height);
    }

    const MoveToApplicationsTexts texts = MoveToApplicationsTextsFor(state);
    auto* title = view.findChild<QLabel*>("title");
    auto* message = view.findChild<QLabel*>("message");
    ASSERT_NE(title, nullptr);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(title->text(), Q(texts.title));
    EXPECT_EQ(message->text(), Q(texts.message));
    // Only the title and the message may be labels.
    EXPECT_EQ(view.findChildren<QLabel*>().size(), 2);
    for (QLabel* label : {title, message}) {
      SCOPED_TRACE(label->objectName().toStdString());
      // Tall enough for every wrapped line, and 32 pixels in from each side.
      EXPECT_GE(label->height(), label->heightForWidth(label->width()));
      EXPECT_GE(label->x(), 32);
      EXPECT_GE(label->y(), 32);
      // geometry().right() is the last pixel column, so adding 1 gives the edge that the padding
      // is measured from.
      EXPECT_LE(label->geometry().right() + 1, view.width() - 32);
      EXPECT_LE(label->geometry().bottom() + 1, view.height() - 32);
    }
    EXPECT_LT(title->geometry().bottom(), message->y());
  }
}

}  // namespace
}  // namespace parvel::app::shell::qt
