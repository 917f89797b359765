/*
 * Tests DashboardModel through a fixture that counts retry and sign-out calls and keeps their
 * completions, so each test decides when and how an operation ends. Spawned tasks advance only
 * when a test calls the ManualExecutor's RunDue. Texts flattens a screen into strings so whole
 * screens can be compared in one check.
 */
#include "app/screens/dashboard.h"

#include <gtest/gtest.h>

namespace parvel::app::screens {
namespace {

using K = ProductStatusKind;

// The texts of a screen's elements, buttons as "[title]" ("[title]x" when
// disabled).
std::vector<std::string> Texts(const ScreenContent& content) {
  std::vector<std::string> out;
  for (const ScreenElement& element : content.elements) {
    // A text line contributes its text unchanged.
    if (const auto* line = std::get_if<TextLine>(&element)) out.push_back(line->text);
    if (const auto* row = std::get_if<ButtonRow>(&element)) {
      for (const ScreenButton& b : row->buttons) {
        // A disabled sign-out button, for example, becomes "[Sign out]x".
        out.push_back("[" + b.title + "]" + (b.enabled ? "" : "x"));
      }
    }
  }
  return out;
}

class DashboardTest : public ::testing::Test {
 protected:
  // emplace destroys any earlier model first, so table loops get a fresh model per case. The
  // request function is empty, and each call keeps only the latest completion.
  DashboardModel& Make(ProductStatus status) {
    model_.emplace(DashboardArguments{std::move(status),
                                      [this](std::function<void()> done) {
                                        ++retries;
                                        retry_done = std::move(done);
                                      },
                                      [this](std::function<void(bool)> done) {
                                        ++sign_outs;
                                        sign_out_done = std::move(done);
                                      },
                                      nullptr, &executor});
    return *model_;
  }

  shell::ManualExecutor executor;
  int retries = 0;
  int sign_outs = 0;
  std::function<void()> retry_done;
  std::function<void(bool)> sign_out_done;
  // Kept in an optional so Make can rebuild it. As the last member it is destroyed first, before
  // the executor and callbacks it refers to.
  std::optional<DashboardModel> model_;
};

// The second field of the status is always left empty here.
ProductStatus Of(K kind, std::optional<std::string> org = {},
                 std::optional<std::string> user = {}) {
  return ProductStatus{kind, std::nullopt, std::move(org), std::move(user)};
}

// One recovery case per row. The rows with a user show that either organization or user is enough
// for Sign out, and that kReportingPaused never shows it.
TEST_F(DashboardTest, RecoveryScreenByKind) {
  const std::string general =
      "Parvel Desktop APP needs attention before observation can resume on this device.";
  const struct {
    ProductStatus status;
    std::string title;
    std::string copy;
    std::vector<std::string> texts;
  } cases[] = {
      {Of(K::kTemporarilyUnavailable),
       "Temporarily unavailable",
       "Parvel Desktop APP cannot reach the local Service right now. Your existing workspace "
       "connection is preserved.",
       {"[Try again]"}},
      {Of(K::kTemporarilyUnavailable, std::nullopt, "Ada"),
       "Temporarily unavailable",
       "Parvel Desktop APP cannot reach the local Service right now. Your existing workspace "
       "connection is preserved.",
       {"[Try again]", "[Sign out]"}},
      {Of(K::kReportingPaused, "Org", "Ada"),
       "Observation paused",
       "Observation is paused until you sign in again. Your device binding stays safely on this "
       "computer.",
       {"[Try again]"}},
      {Of(K::kRevoked), "Access revoked", general, {"Sign in"}},
      {Of(K::kRefused), "", general, {"Sign in"}},
      {Of(K::kIncompatibleVersion), "", general, {"Update"}},
      {Of(K::kBackgroundItemRequired), "", general, {"Enable the Background Service"}},
  };
  for (const auto& c : cases) {
    DashboardModel& model = Make(c.status);
    SCOPED_TRACE(std::string(ProductStatusKindRawValue(c.status.kind)));
    EXPECT_FALSE(model.Observing());
    EXPECT_EQ(model.ScreenName(), "dashboard_recovery");
    const ScreenContent body = model.Body();
    EXPECT_EQ(body.step, ParvelTrayStep::kRecovery);
    // Body does not set shows_progress on the recovery path, and the recovery screen is expected
    // to show progress.
    EXPECT_TRUE(body.shows_progress);
    EXPECT_EQ(body.title, c.status.Label());
    // An empty expected title means only the status label is checked.
    if (!c.title.empty()) {
      EXPECT_EQ(body.title, c.title);
    }
    EXPECT_EQ(body.copy, c.copy);
    EXPECT_EQ(Texts(body), c.texts);
  }
}

// A reporting status gives the observing screen whether or not organization and user are known,
// and without a failure it has no elements.
TEST_F(DashboardTest, ReportingAlwaysObserves) {
  for (const auto& status : {Of(K::kReporting), Of(K::kReporting, "Org", "Ada")}) {
    DashboardModel& model = Make(status);
    EXPECT_TRUE(model.Observing());
    EXPECT_EQ(model.ScreenName(), "dashboard_observing");
    const ScreenContent body = model.Body();
    EXPECT_EQ(body.title, "Parvel Desktop APP is observing");
    EXPECT_EQ(body.copy, "Parvel Desktop APP is ready to observe your coding tools.");
    EXPECT_FALSE(body.step);
    EXPECT_FALSE(body.shows_progress);
    EXPECT_TRUE(Texts(body).empty());
  }
}

// The second press is dropped while retrying, so the router's retry runs once. Only calling its
// completion restores the enabled "Try again".
TEST_F(DashboardTest, RetryRunsOnceUntilItReturns) {
  DashboardModel& model = Make(Of(K::kReportingPaused));
  model.PressRetry();
  executor.RunDue();
  EXPECT_EQ(Texts(model.Body()), std::vector<std::string>{"[Trying again\u2026]x"});
  model.PressRetry();
  executor.RunDue();
  EXPECT_EQ(retries, 1);
  retry_done();
  executor.RunDue();
  EXPECT_EQ(Texts(model.Body()), std::vector<std::string>{"[Try again]"});
}

// Walks a cancelled confirmation, a double confirmation, a failure and a successful retry on one
// model.
TEST_F(DashboardTest, SignOutOnlyAfterConfirmationAndNeverTwice) {
  DashboardModel& model = Make(Of(K::kTemporarilyUnavailable, "Org"));
  model.PressSignOut();
  EXPECT_TRUE(model.Current().confirming_sign_out);
  model.CloseConfirmation(false);
  executor.RunDue();
  EXPECT_FALSE(model.Current().confirming_sign_out);
  EXPECT_EQ(sign_outs, 0);

  model.PressSignOut();
  model.CloseConfirmation(true);
  // Two confirmations before RunDue still give one router call, because the second submission
  // finds signing_out set.
  model.PressSignOut();
  model.CloseConfirmation(true);
  executor.RunDue();
  EXPECT_EQ(sign_outs, 1);
  EXPECT_TRUE(model.Current().signing_out);
  // While signing out, the sign-out button is disabled and Try again stays enabled.
  EXPECT_EQ(Texts(model.Body()), (std::vector<std::string>{"[Try again]", "[Sign out]x"}));

  // false reports a refused sign-out, which sets sign_out_failed and shows the failure line.
  sign_out_done(false);
  executor.RunDue();
  EXPECT_EQ(Texts(model.Body()),
            (std::vector<std::string>{"[Try again]", "[Sign out]",
                                      "Sign out failed. Check the local Service and try again."}));
  // The next attempt clears it.
  model.PressSignOut();
  model.CloseConfirmation(true);
  executor.RunDue();
  // The flag is cleared as soon as the new attempt starts, before its answer arrives.
  EXPECT_FALSE(model.Current().sign_out_failed);
  sign_out_done(true);
  executor.RunDue();
  // A success leaves every flag back at its default.
  EXPECT_EQ(model.Current(), DashboardState{});
}

// The observing screen has no sign-out button, yet the failure line still appears there.
TEST_F(DashboardTest, FailedSignOutShowsOnTheObservingScreenToo) {
  DashboardModel& model = Make(Of(K::kReporting, "Org", "Ada"));
  model.PressSignOut();
  model.CloseConfirmation(true);
  executor.RunDue();
  sign_out_done(false);
  executor.RunDue();
  EXPECT_EQ(Texts(model.Body()),
            std::vector<std::string>{"Sign out failed. Check the local Service and try again."});
}

}  // namespace
}  // namespace parvel::app::screens
