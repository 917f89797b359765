/*
 * Tests the onboarding screens as plain data, and the routing that picks among them. Shown
 * flattens a ScreenContent into the texts a person would read, so each table case compares a whole
 * screen in order. Buttons finds the row whose actions are then pressed. The PairingView cases use
 * a fixed now so that expiries are deterministic. RoutingTest drives a real OnboardingModel over a
 * scripted client and a manual executor: Holds scripts a status and runs a refresh, then Choose
 * asks ChooseRootScreen for the screen given a ProductStatus kind and a background state.
 */
#include "app/screens/onboarding_screens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/screens/root_routing.h"
#include "app/screens/testing/scripted_onboarding_client.h"

namespace parvel::app::screens {
namespace {

using namespace std::chrono_literals;
using Step = ParvelTrayStep;
using Style = ParvelButtonStyle;
using Op = OnboardingOperation;

// Every text a screen shows, frame first, in order; buttons as
// "[title]" (disabled "[title-]").
std::vector<std::string> Shown(const ScreenContent& content) {
  // The title always comes first; copy is added only when non-empty, so empty copy adds no blank
  // entry.
  std::vector<std::string> texts{content.title};
  if (!content.copy.empty()) texts.push_back(content.copy);
  for (const ScreenElement& element : content.elements) {
    if (const auto* note = std::get_if<NoteRow>(&element)) {
      // A note flattens to mark, space and text, e.g. "! Browser could not open. Your code is
      // copied; open the browser again."
      texts.push_back(note->mark + " " + note->text);
    } else if (const auto* line = std::get_if<TextLine>(&element)) {
      texts.push_back(line->text);
    } else if (const auto* card = std::get_if<PairingCodeCard>(&element)) {
      // A card flattens to label and code, plus " struck" when expired. The trailing note is
      // listed only when the countdown row shows, so an expired card's empty trailing adds
      // nothing. countdown_until is checked separately below.
      texts.push_back(card->label + " " + card->code + (card->struck_through ? " struck" : ""));
      if (card->shows_countdown_row) texts.push_back(card->trailing);
    } else if (const auto* row = std::get_if<ButtonRow>(&element)) {
      for (const ScreenButton& b : row->buttons) {
        // A disabled button gains a trailing hyphen; the copied screen's placeholder therefore
        // reads as Confirming followed by "-".
        texts.push_back("[" + b.title + (b.enabled ? "" : "-") + "]");
      }
    }
  }
  return texts;
}

// Only the first ButtonRow is returned; nullptr means the screen has no buttons, like the
// confirming screen without a code.
const ButtonRow* Buttons(const ScreenContent& content) {
  for (const ScreenElement& element : content.elements) {
    if (const auto* row = std::get_if<ButtonRow>(&element)) return row;
  }
  return nullptr;
}

TEST(OnboardingScreensTest, SignInVariants) {
  // This action does nothing. The cases depend only on whether an action is bound, never on what
  // it does.
  const auto act = [] {};
  // This must equal kCodeFirstMessage exactly, or the failure case below would list it as a text
  // line.
  const std::string code_first =
      "Parvel Desktop APP will show a code to copy before opening secure sign-in in your browser.";
  // Each SignInView is aggregate-initialized in field order: begin, begin_title, message,
  // error_code, recovery, fresh_pairing, is_starting, cancel.
  const struct {
    const char* name;
    SignInView view;
    Step step;
    std::vector<std::string> shown;
  } cases[] = {
      {"starting hides begin",
       {act, "Start pairing", code_first, std::nullopt, std::nullopt, nullptr, true, act},
       Step::kStarting,
       {"Preparing secure sign-in",
        "Parvel Desktop APP is starting the local Service and preparing a short-lived pairing "
        "attempt.",
        "\u25CC No action needed. This usually takes a few seconds.", "[Cancel]"}},
      {"starting without cancel",
       {act, "Start pairing", code_first, "unavailable", std::nullopt, nullptr, true, nullptr},
       Step::kFailed,
       {"Preparing secure sign-in",
        "Parvel Desktop APP is starting the local Service and preparing a short-lived pairing "
        "attempt.",
        "\u25CC No action needed. This usually takes a few seconds."}},
      {"revoked for good, no reason",
       {nullptr, "Start new pairing", "Device revoked \u2014 administrator action required.",
        std::nullopt, std::nullopt, nullptr, false, nullptr},
       Step::kSignIn,
       {"Sign in to Parvel Desktop APP", "Device revoked \u2014 administrator action required."}},
      {"administrator and mismatch",
       {nullptr, "Start new pairing", "ignored", "BINDING_ENVIRONMENT_MISMATCH",
        "administrator_action_required", nullptr, false, nullptr},
       Step::kRevoked,
       {"Reconnect this device",
        "This revoked binding belongs to a different or unknown environment. Return to its "
        "original environment and contact an administrator.",
        "! Existing local data remains attributed to the previous installation."}},
      {"mismatch without administrator",
       {nullptr, "Start pairing", "This installation uses a different environment.",
        "BINDING_ENVIRONMENT_MISMATCH", std::nullopt, act, false, nullptr},
       Step::kFailed,
       {"We could not finish pairing",
        "Your device is unchanged and no new connection was created.",
        "This installation uses a different environment.",
        "! This device was paired in a different or unknown environment. Start a new pairing to "
        "connect to this environment.",
        "[Start new pairing]"}},
      {"unsettled: one button, the primary",
       {act, "Retry",
        "Parvel Desktop APP could not start pairing. Retry when the service is available.",
        "LOGIN_UNAVAILABLE", "retry_pairing", act, false, nullptr},
       Step::kFailed,
       {"We could not finish pairing",
        "Your device is unchanged and no new connection was created.",
        "Parvel Desktop APP could not start pairing. Retry when the service is available.",
        "! Parvel Desktop APP is temporarily unavailable. Try again in a moment.",
        "[Start new pairing]"}},
      {"unsettled under an administrator keeps Retry",
       {act, "Retry", "not shown", std::nullopt, "administrator_action_required", act, false,
        nullptr},
       Step::kRevoked,
       {"Reconnect this device",
        "This device no longer has an active workspace connection. An administrator must release "
        "it before you can pair again.",
        "! Existing local data remains attributed to the previous installation.", "[Retry]",
        "[Start new pairing]"}},
      {"failure with the code-first message",
       {nullptr, "Start pairing", code_first, "pairing_denied", std::nullopt, nullptr, false,
        nullptr},
       Step::kFailed,
       {"We could not finish pairing",
        "Your device is unchanged and no new connection was created.",
        "! The browser confirmation was declined. Start a new pairing to try again."}},
  };
  // "revoked for good, no reason" expects kSignIn: with no error, no recovery and no
  // fresh_pairing, nothing marks a failure, so message becomes the copy and no button row follows.
  // In "unsettled: one button, the primary", begin is retitled and the secondary restart is
  // dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenContent content = c.view.Body();
    EXPECT_EQ(content.step, c.step);
    EXPECT_TRUE(content.shows_progress);
    // Comparing the whole list also checks the order, and that nothing extra is shown.
    EXPECT_EQ(Shown(content), c.shown);
  }
}

TEST(OnboardingScreensTest, BoundShowsOnlySafeNames) {
  OnboardingStatusProjection status;
  status.login_state = "enabled";
  status.state = "bound";
  // Each call overwrites the shared status before building a fresh view, so the calls run one
  // after another on one projection.
  const auto connected = [&](std::optional<std::string> name) {
    status.user_display_name = std::move(name);
    const ScreenContent content = BoundView{status, [] {}}.Body();
    EXPECT_FALSE(content.step);
    EXPECT_FALSE(content.shows_progress);
    // The Connected as line is the first element; the missing step and the absence of progress are
    // checked again for each name.
    return std::get<TextLine>(content.elements[0]).text;
  };
  EXPECT_EQ(connected("Ada Lovelace"), "Connected as Ada Lovelace");
  EXPECT_EQ(connected(std::nullopt), "Connected as your workspace member");
  EXPECT_EQ(connected(""), "Connected as your workspace member");
  // A right-to-left override makes the name unsafe, so it falls back exactly as a blank one does.
  EXPECT_EQ(connected("Ada \u202Eecalevol"), "Connected as your workspace member");
}

TEST(OnboardingScreensTest, PairingVariants) {
  // The clock is fixed so that the default expiry below lands exactly five minutes later.
  const base::Time now = *base::ParseRFC3339("2026-12-14T10:00:00Z");
  // Every view gets a verification address and, by default, an expiry five minutes after now, so
  // each case varies only the arguments under test.
  const auto pairing = [](std::string state, std::optional<std::string> code, bool copied,
                          std::optional<std::string> expires = "2026-12-14T10:05:00.000Z") {
    PairingView view;
    view.status.login_state = "signed_out";
    view.status.state = std::move(state);
    view.status.user_code = std::move(code);
    view.status.verification_uri = "https://pair.example.com/device";
    view.status.expires_at = std::move(expires);
    view.has_copied_code = copied;
    return view;
  };
  const std::string keep_waiting = "You can close this menu; Parvel Desktop APP will keep waiting.";
  const std::string connect_copy =
      "Copy the code, then open Parvel Web. Sign in there to continue the existing device "
      "connection flow.";
  // Cases that need a field the helper does not take are built first and then adjusted, because
  // the case table is const.
  PairingView no_address = pairing("pending", "K7M2Q-9XW4T", false);
  no_address.status.verification_uri.reset();
  PairingView with_error = pairing("pending", "K7M2Q-9XW4T", true);
  with_error.error_code = "browser_open_failed";
  const struct {
    const char* name;
    PairingView view;
    Step step;
    // The expected spacing_above is 14 when a card is shown and 10 otherwise.
    int spacing;
    std::vector<std::string> shown;
  } cases[] = {
      {"pending",
       pairing("pending", "K7M2Q-9XW4T", false),
       Step::kCopyCode,
       14,
       {"Connect your workspace", connect_copy, "PAIRING CODE K7M2Q-9XW4T", "Keep this window open",
        keep_waiting, "[Copy code & open browser]", "[Cancel]"}},
      {"copied",
       pairing("pending", "K7M2Q-9XW4T", true),
       Step::kConfirming,
       14,
       {"Connect your workspace", connect_copy, "PAIRING CODE K7M2Q-9XW4T", "Browser opened",
        keep_waiting, "[Confirming\u2026-]", "[Open browser again]", "[Cancel]"}},
      {"confirming without a code",
       pairing("confirming", std::nullopt, false),
       Step::kConfirming,
       10,
       {"Confirming\u2026",
        "Parvel Desktop APP will update when the local Service confirms this device.",
        "\u25CC No action needed. The local Service is confirming this device."}},
      {"no code yet",
       pairing("pending", "", false),
       Step::kCopyCode,
       10,
       {"Connect your workspace", "Pairing code is not available yet. Check again in a moment.",
        "[Check for code]", "[Cancel]"}},
      {"no address",
       no_address,
       Step::kCopyCode,
       14,
       {"Connect your workspace", connect_copy, "PAIRING CODE K7M2Q-9XW4T", "Keep this window open",
        keep_waiting, "[Start new pairing]", "[Cancel]"}},
      {"expired state",
       pairing("expired", "K7M2Q-9XW4T", true),
       Step::kExpired,
       14,
       {"This pairing code expired",
        "Pairing codes are short-lived. Start a new pairing to get a fresh code.",
        "PREVIOUS CODE K7M2Q-9XW4T struck", "[Start new pairing]"}},
      {"expiry passed",
       pairing("pending", "K7M2Q-9XW4T", false, "2026-12-14T10:00:00Z"),
       Step::kExpired,
       14,
       {"This pairing code expired",
        "Pairing codes are short-lived. Start a new pairing to get a fresh code.",
        "PREVIOUS CODE K7M2Q-9XW4T struck", "[Start new pairing]"}},
      {"error below the card",
       with_error,
       Step::kConfirming,
       14,
       {"Connect your workspace", connect_copy, "PAIRING CODE K7M2Q-9XW4T", "Browser opened",
        "! Browser could not open. Your code is copied; open the browser again.", keep_waiting,
        "[Confirming\u2026-]", "[Open browser again]", "[Cancel]"}},
  };
  // "expiry passed" has expires_at equal to now, which counts as expired although the state is
  // pending. It gets the struck card and no Cancel. "no address" keeps a live card, but its
  // primary becomes the restart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScreenContent content = c.view.Body(now);
    EXPECT_EQ(content.step, c.step);
    EXPECT_EQ(content.spacing_above, c.spacing);
    EXPECT_EQ(Shown(content), c.shown);
  }
  // The countdown reads expiries with and without fractions; an unreadable
  // one leaves a live card without a countdown.
  const auto until = [&](std::optional<std::string> expires) {
    // The card is the first element whenever a code exists, which std::get relies on.
    const ScreenContent content = pairing("pending", "K7M2Q-9XW4T", false, expires).Body(now);
    return std::get<PairingCodeCard>(content.elements[0]).countdown_until;
  };
  EXPECT_EQ(until("2026-12-14T10:05:00.000Z"), now + 5min);
  EXPECT_EQ(until("2026-12-14T10:05:00Z"), now + 5min);
  EXPECT_FALSE(until("soon"));
  // The same unreadable expiry must not count as expired either, so the screen stays live.
  EXPECT_FALSE(pairing("pending", "K7M2Q-9XW4T", false, "soon").IsExpired(now));
}

// The routing's choice over a model answering as the service would.
struct RoutingTest : ::testing::Test {
  shell::ManualExecutor executor;
  std::shared_ptr<testing::ScriptedOnboardingClient> client =
      std::make_shared<testing::ScriptedOnboardingClient>();
  OnboardingModel model{executor, client, nullptr, nullptr};

  // Every operation is answered with status; one refresh is spawned and run so that the model
  // holds that status before Choose.
  void Holds(OnboardingStatusProjection status) {
    client->replies = [status](Op) { return std::optional<OnboardingClient::Reply>(status); };
    model.Spawn(model.Refresh());
    executor.RunDue();
  }
  // The background service defaults to enabled; ProductStatus is made from the kind alone, with
  // empty remaining arguments.
  RootScreen Choose(ProductStatusKind kind, shell::BackgroundServiceState background =
                                                shell::BackgroundServiceState::Enabled()) {
    return ChooseRootScreen(background, model, ProductStatus::Make(kind, {}, {}, {}));
  }
};

// Signed out unless said otherwise.
OnboardingStatusProjection Status(std::string state, std::optional<std::string> reason = {},
                                  std::string login = "signed_out") {
  // The login state is the third argument and defaults to signed_out, so the enabled cases pass it
  // explicitly.
  return testing::StatusOf(std::move(login), std::move(state), std::move(reason));
}

TEST_F(RoutingTest, ScreenByAgentKindAndPhase) {
  using K = ProductStatusKind;
  // Each of these background states routes a pairing kind to the background item before the model
  // is consulted.
  for (auto background : {shell::BackgroundServiceState::RequiresApproval(),
                          shell::BackgroundServiceState::Registering(),
                          shell::BackgroundServiceState::Unavailable("agent_unreachable")}) {
    EXPECT_EQ(Choose(K::kPairing, background).name, "background_item");
    EXPECT_EQ(Choose(K::kPairing, background).route, AppRootRoute::kBackgroundItem);
  }
  // With the background enabled and no status held yet, a reporting kind gets startup recovery.
  EXPECT_EQ(Choose(K::kReporting).name, "startup_recovery");

  Holds(Status("signed_out"));
  OnboardingStatusProjection revoked = Status("revoked");
  revoked.recovery = "administrator_action_required";
  OnboardingStatusProjection paused = Status("paused", {}, "enabled");
  const struct {
    OnboardingStatusProjection status;
    K kind;
    const char* screen;
  } cases[] = {
      {Status("signed_out"), K::kSignedOut, "welcome"},
      {Status("denied"), K::kReporting, "dashboard_observing"},
      {revoked, K::kRevoked, "sign_in"},
      {revoked, K::kReporting, "dashboard_observing"},
      {paused, K::kReportingPaused, "dashboard_recovery"},
      {Status("pending"), K::kPairing, "pairing"},
      {Status("pending"), K::kStarting, "pairing"},
      {Status("signing_in"), K::kStarting, "sign_in"},
      {Status("expired"), K::kRefused, "pairing"},
      {Status("connected", {}, "enabled"), K::kReporting, "dashboard_observing"},
      {Status("connected", {}, "enabled"), K::kPairing, "bound"},
      {Status("unbound", {}, "enabled"), K::kSignedOut, "sign_in"},
  };
  for (const auto& c : cases) {
    // The encoded status identifies which case failed.
    SCOPED_TRACE(EncodeOnboardingStatusProjection(c.status));
    Holds(c.status);
    EXPECT_EQ(Choose(c.kind).name, c.screen);
  }
  // After bound and connected statuses have been held, the same signed_out status that first chose
  // welcome now chooses signed_out.
  Holds(Status("signed_out"));
  EXPECT_EQ(Choose(K::kSignedOut).name, "signed_out");  // a binding was seen this run
}

// Each section holds a status, chooses a screen, presses its actions, and checks which operations
// reach the client.
TEST_F(RoutingTest, ArgumentsBoundToTheModel) {
  Holds(Status("signed_out"));
  // Expired: the pairing card with only a new pairing, the reason first.
  Holds(Status("expired", "PAIRING_EXPIRED"));
  RootScreen chosen = Choose(ProductStatusKind::kPairing);
  PairingView* pairing = std::get_if<PairingView>(&chosen.screen);
  ASSERT_NE(pairing, nullptr);
  EXPECT_EQ(pairing->error_code, "PAIRING_EXPIRED");
  ScreenContent content = pairing->Body(base::Now());
  ASSERT_NE(Buttons(content), nullptr);
  ASSERT_EQ(Buttons(content)->buttons.size(), 1u);
  // Clearing the record keeps the refreshes run so far out of what the button is checked to ask.
  client->asked.clear();
  client->replies = nullptr;
  pairing->cancel();  // does nothing
  // The only button is the restart; running the executor shows that it asked for a rebind.
  Buttons(content)->buttons[0].action();
  executor.RunDue();
  EXPECT_EQ(client->asked, std::vector<Op>{Op::kRebind});

  // Denied: no begin, a working fresh pairing.
  client->Answer(Status("signed_out"));
  // The signed_out answer and its work are run before the next section, so the earlier rebind is
  // settled.
  executor.RunDue();
  client->asked.clear();
  Holds(Status("denied"));
  chosen = Choose(ProductStatusKind::kSignedOut);
  const SignInView& denied = std::get<SignInView>(chosen.screen);
  // Denied offers no begin, only fresh_pairing, and pressing it asks for a rebind first.
  EXPECT_FALSE(denied.begin);
  EXPECT_EQ(denied.message, "The previous sign-in attempt cannot continue. Start a new pairing.");
  client->asked.clear();
  denied.fresh_pairing();
  executor.RunDue();
  EXPECT_EQ(client->asked.front(), Op::kRebind);

  // Revoked without reassignment: no begin, the administrator message.
  Holds(Status("revoked"));
  chosen = Choose(ProductStatusKind::kRevoked);
  const SignInView& revoked = std::get<SignInView>(chosen.screen);
  // Revoked without an administrator recovery has no begin either. Its message is the one the
  // "revoked for good, no reason" SignInView case shows as plain copy.
  EXPECT_FALSE(revoked.begin);
  EXPECT_EQ(revoked.message, "Device revoked \u2014 administrator action required.");
}

}  // namespace
}  // namespace parvel::app::screens
