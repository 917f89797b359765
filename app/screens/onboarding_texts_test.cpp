/*
 * Pins the onboarding sentences, the expiry countdown and its parsing, and the checks that
 * SystemBrowser::ValidatedURL applies to verification addresses. Each is a table of inputs and
 * exact expected outputs.
 */
#include "app/screens/onboarding_texts.h"

#include <gtest/gtest.h>

#include "app/screens/system_browser.h"

namespace parvel::app::screens {
namespace {

using namespace std::chrono_literals;

TEST(OnboardingTextsTest, MessageTable) {
  const std::string unavailable =
      "Parvel Desktop APP is temporarily unavailable. Try again in a moment.";
  const std::string could_not_finish =
      "We couldn\u2019t finish pairing. Start a new pairing to try again.";
  const std::string administrator =
      "An administrator needs to release this device before it can be paired again.";
  // Rows trace the lookup order. "DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE" is not in the reason
  // table and "revoked" has no state sentence, so the administrator recovery answers. With no
  // reason, state "failed" answers before that same recovery. "SOMETHING_NEW" falls to the
  // "expired" state, and "Expired" with a capital falls to the generic sentence.
  const struct {
    const char* state;
    std::optional<std::string> reason;
    std::optional<std::string> recovery;
    // Only changes the browser_open_failed rows; on the code_copy_failed row it is true without
    // effect.
    bool copied;
    std::string sentence;
  } cases[] = {
      {"failed", "LOGIN_UNAVAILABLE", "retry_pairing", false, unavailable},
      {"failed", "unavailable", std::nullopt, false, unavailable},
      {"failed", "network_unavailable", std::nullopt, false, unavailable},
      {"revoked", "DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE", "administrator_action_required", false,
       administrator},
      {"failed", std::nullopt, "administrator_action_required", false, could_not_finish},
      {"pending", "browser_open_failed", std::nullopt, true,
       "Browser could not open. Your code is copied; open the browser again."},
      {"pending", "BROWSER_OPEN_FAILED", std::nullopt, false,
       "Parvel Desktop APP could not open your browser. Try again from this window."},
      {"pending", "code_copy_failed", std::nullopt, true,
       "Parvel Desktop APP could not copy the pairing code. Try again."},
      {"failed", "PAIRING_CONFLICT", std::nullopt, false,
       "A pairing attempt is already in progress. Wait a moment and try again."},
      {"failed", "MEMBERSHIP_INACTIVE", std::nullopt, false,
       "This device needs administrator approval before it can be paired again."},
      {"expired", "SOMETHING_NEW", std::nullopt, false,
       "This pairing code expired. Start a new pairing to continue."},
      {"denied", std::nullopt, std::nullopt, false,
       "The browser confirmation was declined. Start a new pairing to try again."},
      {"Expired", std::nullopt, std::nullopt, false, could_not_finish},
  };
  for (const auto& c : cases) {
    // Rows are labelled by state and reason, with "-" for an absent reason.
    SCOPED_TRACE(std::string(c.state) + " " + c.reason.value_or("-"));
    EXPECT_EQ(OnboardingUserFacingMessage(c.state, c.reason, c.recovery, c.copied), c.sentence);
  }
}

TEST(OnboardingTextsTest, ExpiryCountdown) {
  // A fixed instant keeps the countdown independent of the real clock.
  const base::Time now = *base::ParseRFC3339("2026-12-14T10:00:00Z");
  // Each offset is added to now and rounded up to whole seconds. For example, 61000 ms is 61 s,
  // shown as 01:01, and 6000000 ms is 6000 s, shown as 100:00 because minutes are not capped.
  const struct {
    std::chrono::milliseconds left;
    const char* text;
  } cases[] = {{200ms, "Expires in 00:01"},      {59000ms, "Expires in 00:59"},
               {61000ms, "Expires in 01:01"},    {299200ms, "Expires in 05:00"},
               {6000000ms, "Expires in 100:00"}, {0ms, "Code expired"},
               {-3000ms, "Code expired"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(PairingExpiryText(now + c.left, now), c.text);
  }
  EXPECT_FALSE(PairingExpiryText(std::nullopt, now));

  EXPECT_EQ(PairingExpiry("2026-12-14T10:05:00Z"), now + 5min);
  // The fractional part is kept to the millisecond, not dropped.
  EXPECT_EQ(PairingExpiry("2026-12-14T10:05:00.250Z"), now + 5min + 250ms);
  // Free text gives no instant rather than an error.
  EXPECT_FALSE(PairingExpiry("in five minutes"));
  EXPECT_FALSE(PairingExpiry(std::nullopt));
}

TEST(OnboardingTextsTest, VerificationAddresses) {
  // Accepted addresses must come back unchanged, so an upper-case scheme is not rewritten.
  for (const char* good : {"https://pair.example.com/device", "HTTPS://pair.example.com/device",
                           "https://pair.example.com:8443/device?code=K7M2Q"}) {
    SCOPED_TRACE(good);
    auto url = SystemBrowser::ValidatedURL(good);
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, good);  // unchanged
  }
  // Rejected are empty or non-URL text, plain http, a missing scheme or host, any user info (even
  // empty), any fragment (even empty), a space in the host, and other schemes.
  for (const char* bad :
       {"", "not a url", "http://pair.example.com/device", "pair.example.com/device",
        "https:///device", "https://ada@pair.example.com/", "https://ada:pw@pair.example.com/",
        "https://@pair.example.com/", "https://pair.example.com/device#code",
        "https://pair.example.com/device#", "https://pair example.com/", "javascript:alert(1)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SystemBrowser::ValidatedURL(bad));
  }
}

}  // namespace
}  // namespace parvel::app::screens
