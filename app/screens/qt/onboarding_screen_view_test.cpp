/*
 * Tests the pairing card, the root view's appearance refresh and the clipboard writer. The card
 * tests use a clock lambda that returns a local time variable; they advance that variable and call
 * Tick directly instead of waiting for the timer. The root view test uses a manual executor and a
 * scripted client, so it can count exactly which status requests each show or route change causes.
 * Helpers find the card by dynamic type and buttons by title.
 */
#include "app/screens/qt/onboarding_screen_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>

#include "app/screens/qt/onboarding_root_view.h"
#include "app/screens/qt/pairing_browser.h"
#include "app/screens/qt/screen_texts.h"
#include "app/screens/testing/scripted_onboarding_client.h"

namespace parvel::app::screens::qt {
namespace {

using namespace std::chrono_literals;

// The card (the view has no meta-object of its own, so findChild cannot
// tell it from other widgets).
PairingCodeCardView* Card(QWidget& screen) {
  for (QWidget* child : screen.findChildren<QWidget*>()) {
    if (auto* card = dynamic_cast<PairingCodeCardView*>(child)) return card;
  }
  return nullptr;
}

// Returns the first button with exactly this title, or null when there is none.
ParvelButton* ButtonTitled(QWidget& widget, const QString& title) {
  for (auto* button : widget.findChildren<ParvelButton*>()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

TEST(OnboardingScreenViewTest, PairingCardCountsDownOnItsClock) {
  const base::Time start = *base::ParseRFC3339("2026-12-14T10:00:00Z");
  base::Time now = start;
  PairingView pairing;
  pairing.status.login_state = "signed_out";
  pairing.status.state = "pending";
  pairing.status.user_code = "K7M2Q-9XW4T";
  pairing.status.verification_uri = "https://pair.example.com/device";
  pairing.status.expires_at = "2026-12-14T10:04:59.200Z";
  int copies = 0;
  pairing.copy_and_open = [&] { ++copies; };
  // The clock captures now by reference, so advancing now changes what the card reads on its next
  // Tick.
  std::unique_ptr<QWidget> screen(MakeOnboardingScreen(pairing.Body(now), [&] { return now; }));
  screen->show();
  QApplication::processEvents();

  PairingCodeCardView* card = Card(*screen);
  ASSERT_NE(card, nullptr);
  // The code expires 299.2 seconds after start and the text shows 05:00, so the remaining time is
  // rounded up to the whole second.
  EXPECT_EQ(card->Countdown().toStdString(), "Expires in 05:00");
  EXPECT_TRUE(card->Timer().isActive());
  EXPECT_EQ(card->Timer().interval(), 1000);
  now += 61s;
  // Tick is called by hand instead of waiting a second for the timer. 238.2 seconds remain, and
  // rounding up gives 03:59.
  card->Tick();
  EXPECT_EQ(card->Countdown().toStdString(), "Expires in 03:59");
  now += 5min;
  card->Tick();
  // 361 seconds have now passed, which is beyond the 299.2 seconds to expiry.
  EXPECT_EQ(card->Countdown().toStdString(), "Code expired");
  // The code is struck through only on the expired card.
  EXPECT_FALSE(card->findChild<QLabel*>("code")->font().strikeOut());

  ParvelButton* copy = ButtonTitled(*screen, "Copy code & open browser");
  ASSERT_NE(copy, nullptr);
  copy->click();
  EXPECT_EQ(copies, 1);
  ASSERT_NE(ButtonTitled(*screen, "Cancel"), nullptr);

  // Copied: "Confirming…" shows disabled.
  pairing.has_copied_code = true;
  // Built at start, before expiry; has_copied_code is the only difference from the first screen.
  std::unique_ptr<QWidget> copied(MakeOnboardingScreen(pairing.Body(start), [&] { return now; }));
  ParvelButton* confirming = ButtonTitled(*copied, "Confirming\u2026");
  ASSERT_NE(confirming, nullptr);
  EXPECT_FALSE(confirming->isEnabled());

  // Evaluated once the code expired: struck through, no countdown.
  std::unique_ptr<QWidget> expired(MakeOnboardingScreen(pairing.Body(now), [&] { return now; }));
  expired->show();
  QApplication::processEvents();
  const std::vector<std::string> texts = ShownTextStrings(*expired, Clip::kAll);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "This pairing code expired"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Code expired"), 0);
  ASSERT_NE(Card(*expired), nullptr);
  // This card has no countdown label, so its timer was never started.
  EXPECT_FALSE(Card(*expired)->Timer().isActive());
  EXPECT_TRUE(expired->findChild<QLabel*>("code")->font().strikeOut());
}

TEST(OnboardingRootViewTest, AppearanceRefreshesOnTheOnboardingRouteOnly) {
  shell::ManualExecutor executor;
  auto client = std::make_shared<testing::ScriptedOnboardingClient>();
  OnboardingStatusProjection bound;
  bound.login_state = "enabled";
  bound.state = "bound";
  bound.user_display_name = "Ada Lovelace";
  client->replies = [&](OnboardingOperation) {
    return std::optional<OnboardingClient::Reply>(bound);
  };
  OnboardingModel model(executor, client, nullptr, nullptr);
  shell::BackgroundServiceManager background;
  ProductPresentationModel presentation;
  // refresh_on_appear is on and the clock is the real one.
  OnboardingRootView view(model, background, presentation, true, base::Now);

  // The row: showing it asks nothing.
  background.State().Set(shell::BackgroundServiceState::RequiresApproval());
  view.show();
  QApplication::processEvents();
  // Even after the executor runs what is due, the client has been asked nothing.
  executor.RunDue();
  EXPECT_EQ(view.ScreenName(), "background_item");
  EXPECT_TRUE(client->asked.empty());

  // Enabled: the route changes, the status is refreshed once and the
  // product status follows.
  background.verified_ready = true;
  // Publishing triggers Evaluate right away, so the screen changes before any refresh has run.
  background.PublishStatus(shell::BackgroundServiceState::Enabled());
  EXPECT_EQ(view.ScreenName(), "startup_recovery");
  executor.RunDue();
  QApplication::processEvents();
  // The route change while visible caused exactly one status request.
  EXPECT_EQ(client->asked, std::vector<OnboardingOperation>{OnboardingOperation::kStatus});
  EXPECT_EQ(presentation.CurrentStatus().kind, ProductStatusKind::kReporting);
  EXPECT_EQ(view.ScreenName(), "dashboard_observing");
  EXPECT_EQ(ShownTextStrings(view, Clip::kAll).front(), "Parvel Desktop APP is observing");

  // Hidden and shown again: one more refresh.
  view.hide();
  view.show();
  executor.RunDue();
  EXPECT_EQ(client->asked.size(), 2u);
}

TEST(PairingBrowserTest, ClipboardHoldsWhatWasWritten) {
  // Success means the text read back from the clipboard matched what was written.
  ASSERT_TRUE(WriteToClipboard("K7M2Q-9XW4T"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "K7M2Q-9XW4T");
}

}  // namespace
}  // namespace parvel::app::screens::qt
