/*
 * Checks that the tray content view follows the onboarding, background-service and presentation
 * models, that the move notice replaces everything else, and that the menu bar controller builds
 * its context menu and opens a popover with no tray host. Models bundles the fakes, and the view
 * holds pointers into them, so a Models must outlive any view built from its Content. Texts shows
 * a widget and flushes pending events before reading, so deferred layout work has run. The
 * presentation model is updated by hand after each change to the other models, and only after that
 * does the view show the change.
 */
#include "app/screens/qt/tray_content_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <algorithm>

#include "app/screens/qt/background_item_view.h"
#include "app/screens/qt/menu_bar_controller.h"
#include "app/screens/qt/screen_texts.h"
#include "app/screens/qt/widgets.h"
#include "app/screens/testing/scripted_onboarding_client.h"
#include "app/screens/ui_trace.h"
#include "app/shell/qt/qt_test_environment.h"

namespace parvel::app::screens::qt {
namespace {

// Members are initialised in declaration order, so executor and client must stay above onboarding,
// which is built from them.
struct Models {
  shell::ManualExecutor executor;
  std::shared_ptr<testing::ScriptedOnboardingClient> client =
      std::make_shared<testing::ScriptedOnboardingClient>();
  OnboardingModel onboarding{executor, client, nullptr, nullptr};
  shell::BackgroundServiceManager background;
  ProductPresentationModel presentation;
  // Every field but the installation state is fixed, so each test differs only in the state it
  // passes.
  shell::TrayContent Content(shell::InstallationState state) {
    return {&onboarding,    &background, &presentation, state,
            "/nonexistent", false,       nullptr,       nullptr};
  }
};

// Showing and processing events first lets layouts settle, so the strings read are the ones a user
// would see.
std::vector<std::string> Texts(QWidget& widget) {
  widget.show();
  QApplication::processEvents();
  return ShownTextStrings(widget, Clip::kAll);
}

TEST(TrayContentViewTest, FollowsTheModels) {
  Models models;
  // Run before the view exists so the first render already has a presentation state.
  models.presentation.Update(models.onboarding.CurrentStatus(), models.background.CurrentState());
  TrayContentView view(models.Content(shell::InstallationState::kCanonical));
  EXPECT_EQ(view.width(), 460);
  EXPECT_EQ(Texts(view),
            (std::vector<std::string>{
                "Parvel Desktop APP", "Get started", "Action needed", "Background Service",
                "Parvel Desktop APP is not registered to run in the background.",
                "Enable Background Service", "Version unavailable \u00b7 Unknown environment"}));
  // The service is not registered yet, so the router shows the background-service row.
  EXPECT_EQ(view.ScreenName(), "background_item");

  // Registering hides the button; enabled leaves the row for the start-up
  // screen until the first status is in, then the phase's screen.
  models.background.State().Set(shell::BackgroundServiceState::Registering());
  std::vector<std::string> texts = Texts(view);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Enable Background Service"), 0);
  // The enabled status is published with verified_ready set, and the presentation is then
  // refreshed from both models.
  models.background.verified_ready = true;
  models.background.PublishStatus(shell::BackgroundServiceState::Enabled());
  models.presentation.Update(models.onboarding.CurrentStatus(), models.background.CurrentState());
  QApplication::processEvents();
  EXPECT_EQ(view.ScreenName(), "startup_recovery");
  texts = Texts(view);
  // The third string, the slot that read "Action needed" above, now shows the paused status.
  EXPECT_EQ(texts[2], "Paused");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Preparing secure sign-in"), 1);

  // From here every operation the client is asked for answers with a signed-out projection.
  models.client->replies = [](OnboardingOperation) {
    return std::optional<OnboardingClient::Reply>(SignedOutProjection());
  };
  // Refresh only queues work on the manual executor; RunDue runs it and processEvents lets the
  // view redraw.
  models.onboarding.Spawn(models.onboarding.Refresh());
  models.executor.RunDue();
  QApplication::processEvents();
  EXPECT_EQ(view.ScreenName(), "welcome");
  texts = Texts(view);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Welcome to Parvel Desktop APP"), 1);
  ParvelButton* sign_in = nullptr;
  for (auto* button : view.findChildren<ParvelButton*>()) {
    if (button->text() == "Sign in") sign_in = button;
  }
  ASSERT_NE(sign_in, nullptr);
  // The click queues the start operation; after RunDue the client has recorded the refresh's
  // kStatus and then kStart, in that order.
  sign_in->click();
  models.executor.RunDue();
  EXPECT_EQ(models.client->asked, (std::vector<OnboardingOperation>{OnboardingOperation::kStatus,
                                                                    OnboardingOperation::kStart}));
  EXPECT_GE(view.FittingHeight(), 77);
  EXPECT_LE(view.FittingHeight(), 640);
}

// With the move state only the notice is drawn: exactly five strings, none of them from the
// onboarding area.
TEST(TrayContentViewTest, MoveNoticeAloneOutsideItsPlace) {
  Models models;
  TrayContentView view(models.Content(shell::InstallationState::kMoveToApplications));
  const std::vector<std::string> texts = Texts(view);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[3], "Move Parvel Desktop APP to Applications");
  EXPECT_EQ(view.ScreenName(), "move_to_applications");
}

TEST(MenuBarControllerTest, MenuTooltipAndPopoverWithoutATrayHost) {
  std::vector<std::string> trace;
  // The sink appends to a local vector, so it is reset to nullptr at the end before the vector
  // goes away.
  SetUiTraceSink([&](const std::string& line) { trace.push_back(line); });
  Models models;
  int shown = 0, interactions = 0;
  auto* content = new TrayContentView(models.Content(shell::InstallationState::kCanonical));
  MenuBarController controller(
      {ProductStatusKind::kStarting, {}, {}, {}}, content, true, [&] { ++shown; }, "1.0.5");
  controller.on_interaction_changed = [&] { ++interactions; };
  // Inserted at the owner's index, the item lands after the separator and before the Quit item.
  controller.InsertContextMenuItem(
      OwnerItemIndex(controller.ContextMenuItemCount()),
      {MenuItem::Role::kPlain, "Uninstall Parvel Desktop APP\u2026", true, nullptr});
  controller.Update({ProductStatusKind::kReporting, "bound", "Example Org", "Ada Lovelace"});
  std::vector<std::string> titles;
  for (QAction* action : controller.ContextMenu().actions()) {
    titles.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Parvel Desktop APP 1.0.5", "Example Org", "-",
                                              "Uninstall Parvel Desktop APP\u2026",
                                              "Quit Parvel Desktop APP"}));

  // No tray host here: the popover opens at once, in from the top-right
  // corner, and a second request does nothing.
  controller.ShowPopover();
  QApplication::processEvents();
  EXPECT_TRUE(controller.PopoverShown());
  controller.ShowPopover();
  // The second ShowPopover leaves both counters as they were; closing adds the second interaction.
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(interactions, 1);
  controller.ClosePopover();
  QApplication::processEvents();
  EXPECT_FALSE(controller.PopoverShown());
  EXPECT_EQ(interactions, 2);
  bool screen_anchor = false;
  // Passes if any trace line reports the popover shown, anchored to the screen, at 460 wide.
  for (const std::string& line : trace) {
    screen_anchor = screen_anchor ||
                    (line.find("\"event\":\"popover\",\"visible\":true") != std::string::npos &&
                     line.find("\"anchor\":\"screen\"") != std::string::npos &&
                     line.find("\"width\":460") != std::string::npos);
  }
  EXPECT_TRUE(screen_anchor);
  SetUiTraceSink(nullptr);
}

}  // namespace
}  // namespace parvel::app::screens::qt
