/*
 * Drives a DashboardView through a scripted tools service and a manual executor. The service
 * answers each operation with canned JSON. The executor runs queued work only when RunDue is
 * called, and processEvents lets Qt update between steps. The test checks three things in order:
 * showing the view asks only for status; Configure leads to the restart message; Sign out passes
 * through a confirmation. Cancel in that confirmation leaves the sign-out callback uncalled, while
 * confirming calls it once and shows the failure text.
 */
#include "app/screens/qt/dashboard_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include "app/screens/qt/screen_texts.h"
#include "app/screens/qt/widgets.h"
#include "app/screens/testing/scripted_tools_service.h"

namespace parvel::app::screens::qt {
namespace {

// Returns the first visible ParvelButton whose text equals title, or nullptr. Hidden buttons are
// skipped, so a button that exists but is not shown is never clicked.
ParvelButton* ButtonTitled(QWidget& widget, const QString& title) {
  for (auto* button : widget.findChildren<ParvelButton*>()) {
    if (button->text() == title && button->isVisible()) return button;
  }
  return nullptr;
}

// True only when text equals one whole string from ShownTextStrings with Clip::kAll; a substring
// of a shown string does not count.
bool Shows(QWidget& widget, const std::string& text) {
  const std::vector<std::string> texts = ShownTextStrings(widget, Clip::kAll);
  return std::ranges::find(texts, text) != texts.end();
}

TEST(DashboardViewTest, ConfigureThenSignOutThroughTheConfirmation) {
  shell::ManualExecutor executor;
  auto service = std::make_shared<testing::ScriptedToolsService>();
  // Each operation outside the three scripted ones gets an empty JSON object.
  service->replies = [](const service_client::ServiceRequest& request)
      -> std::optional<service_client::ServiceClient::Response> {
    if (request.operation == "status.get") {
      return testing::ReplyWith(
          R"({"state":"running","connectors":[{"connector_id":"codex","installed":true,)"
          R"("otel_support":"supported","configuration_mode":"write"}]})");
    }
    if (request.operation == "connector.configure.preview") {
      return testing::ReplyWith(R"({"preview_id":"P","changes":[{"connector_id":"codex"}]})");
    }
    if (request.operation == "connector.configure.apply") {
      return testing::ReplyWith(R"({"results":[{"connector_id":"codex","status":"configured"}]})");
    }
    return testing::ReplyWith("{}");
  };
  int sign_outs = 0;
  // The sign-out callback counts its calls and reports failure through done(false); that failure
  // is what makes the message checked at the end appear.
  DashboardView view(
      DashboardArguments{ProductStatus{ProductStatusKind::kReporting, "bound", "Org", "Ada"},
                         [](std::function<void()>) {},
                         [&](std::function<void(bool)> done) {
                           ++sign_outs;
                           done(false);
                         },
                         service->Function(), &executor});
  view.resize(460, 600);
  view.show();
  // Running due work before processEvents lets the first status request go out; the check below
  // expects it to be the only request so far.
  executor.RunDue();
  QApplication::processEvents();
  EXPECT_EQ(service->Operations(), std::vector<std::string>{"status.get"});

  ParvelButton* configure = ButtonTitled(view, "Configure");
  ASSERT_NE(configure, nullptr);
  configure->click();
  executor.RunDue();
  QApplication::processEvents();
  EXPECT_TRUE(Shows(view, "Codex configured. Restart it so Parvel can begin observing it."));
  // The failure text must be absent before signing out, so the final check proves that signing out
  // produced it.
  EXPECT_FALSE(Shows(view, "Sign out failed. Check the local Service and try again."));

  // Cancel closes the confirmation without signing out.
  ButtonTitled(view, "Sign out")->click();
  ASSERT_NE(view.Confirmation(), nullptr);
  EXPECT_EQ(view.Confirmation()->text(), "Sign out of Parvel Desktop APP?");
  for (QAbstractButton* button : view.Confirmation()->buttons()) {
    if (button->text() == "Cancel") button->click();
  }
  executor.RunDue();
  QApplication::processEvents();
  EXPECT_EQ(sign_outs, 0);
  // Answering Cancel also clears the model's confirming flag, not just the dialog.
  EXPECT_FALSE(view.Model().Current().confirming_sign_out);

  ButtonTitled(view, "Sign out")->click();
  ASSERT_NE(view.Confirmation(), nullptr);
  for (QAbstractButton* button : view.Confirmation()->buttons()) {
    if (button->text() == "Sign out") button->click();
  }
  executor.RunDue();
  QApplication::processEvents();
  // Exactly one call: the confirmed Sign out, not the cancelled one.
  EXPECT_EQ(sign_outs, 1);
  EXPECT_TRUE(Shows(view, "Sign out failed. Check the local Service and try again."));
}

}  // namespace
}  // namespace parvel::app::screens::qt
