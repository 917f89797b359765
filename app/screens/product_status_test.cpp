/*
 * Tests how an onboarding projection and the launch agent's state become a ProductStatus, how
 * SafeIdentity cleans display names, which texts and pills each kind shows, and how the
 * presentation model keeps a paired identity through an outage. Most tests are tables run in a
 * loop, with SCOPED_TRACE naming the failing row. The last test drives one
 * ProductPresentationModel through a sequence of updates and also counts what its Published value
 * sends to a subscriber.
 */
#include "app/screens/product_status.h"

#include <gtest/gtest.h>

#include <string>

#include "app/screens/menu_bar.h"

namespace parvel::app::screens {
namespace {

using Kind = ProductStatusKind;
using shell::BackgroundServiceState;

// Fills in both names by default, so every mapping row starts with an identity that could be kept;
// passing std::nullopt stands for a service that stopped sending the names.
OnboardingStatusProjection Projection(std::string login, std::string state,
                                      std::optional<std::string> org = "Example Org",
                                      std::optional<std::string> user = "Ada Lovelace") {
  OnboardingStatusProjection p;
  p.login_state = std::move(login);
  p.state = std::move(state);
  p.organization_name = std::move(org);
  p.user_display_name = std::move(user);
  return p;
}

// With the agent enabled, the table fixes which login and state pairs give each kind. "signed_out"
// with "bound" gives kStarting, not kReporting. The last two rows expect an unlisted word to fall
// to kTemporarilyUnavailable, and "Revoked" with a capital counts as unlisted.
TEST(ProductStatusTest, MappingFromProjectionAndAgentState) {
  const struct {
    std::string login, state;
    Kind kind;
  } cases[] = {
      {"enabled", "connected", Kind::kReporting},
      {"enabled", "bound", Kind::kReporting},
      {"signed_out", "bound", Kind::kStarting},
      {"enabled", "paused", Kind::kReportingPaused},
      {"enabled", "reporting_paused", Kind::kReportingPaused},
      {"enabled", "incompatible_version", Kind::kIncompatibleVersion},
      {"enabled", "version_mismatch", Kind::kIncompatibleVersion},
      {"enabled", "unavailable", Kind::kTemporarilyUnavailable},
      {"enabled", "temporarily_unavailable", Kind::kTemporarilyUnavailable},
      {"enabled", "network_unavailable", Kind::kTemporarilyUnavailable},
      {"enabled", "starting", Kind::kStarting},
      {"signing_in", "pending", Kind::kPairing},
      {"enabled", "confirming", Kind::kPairing},
      {"signing_in", "signing_in", Kind::kPairing},
      {"enabled", "revoked", Kind::kRevoked},
      {"enabled", "denied", Kind::kRefused},
      {"signed_out", "signed_out", Kind::kSignedOut},
      {"signed_out", "cancelled", Kind::kSignedOut},
      {"signed_out", "expired", Kind::kSignedOut},
      {"enabled", "unbound", Kind::kTemporarilyUnavailable},
      {"enabled", "Revoked", Kind::kTemporarilyUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login + "/" + c.state);
    const ProductStatus status =
        ProductStatus::From(Projection(c.login, c.state), BackgroundServiceState::Enabled());
    EXPECT_EQ(status.kind, c.kind);
    // The raw state word is carried through for every kind, not just the ones that show it.
    EXPECT_EQ(status.pairing_state, c.state);
    // Names only while reporting.
    EXPECT_EQ(status.organization.has_value(), c.kind == Kind::kReporting);
    // Projection supplies both names in every row, so this proves From drops them for any kind
    // other than kReporting.
    EXPECT_EQ(status.user.has_value(), c.kind == Kind::kReporting);
  }
  // Any agent state but enabled needs the background item, whatever the
  // service says.
  for (const BackgroundServiceState& background :
       {BackgroundServiceState::NotRegistered(), BackgroundServiceState::Registering(),
        BackgroundServiceState::RequiresApproval(), BackgroundServiceState::Disabled(),
        BackgroundServiceState::Unavailable("agent_unreachable")}) {
    // Even the projection that maps to kReporting gives kBackgroundItemRequired here, with the
    // state word and both names cleared, for each agent state other than enabled.
    const ProductStatus status = ProductStatus::From(Projection("enabled", "bound"), background);
    EXPECT_EQ(status, (ProductStatus{Kind::kBackgroundItemRequired, std::nullopt, std::nullopt,
                                     std::nullopt}));
  }
}

TEST(ProductStatusTest, SafeIdentity) {
  // 200 one-byte characters, each its own grapheme, so the cut keeps the first 128 bytes.
  const std::string long_name(200, 'a');
  // "é" as e and a combining accent: one character of two scalars.
  std::string combined;
  // Each pass adds one byte for "e" and two for U+0301, so this is 130 characters in 390 bytes.
  for (int i = 0; i < 130; ++i) combined += "e\xCC\x81";
  // A blank string gives nullopt whether its spaces are ASCII or other Unicode spaces, and a
  // single forbidden code point anywhere in a name gives nullopt rather than a shortened name.
  const struct {
    std::string name;
    std::optional<std::string> in;
    std::optional<std::string> out;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"spaces", "   ", std::nullopt},
      {"no-break space and line break", "\u00a0\u2003", std::nullopt},
      {"tab", "Ada\tLovelace", std::nullopt},
      {"delete", "Ada\x7f", std::nullopt},
      {"C1 control", "Ada\u0085", std::nullopt},
      {"C1 CSI", "Ada\u009b", std::nullopt},
      {"right-to-left override", "Ada \u202eecalevoL", std::nullopt},
      {"left-to-right embedding", "\u202aAda", std::nullopt},
      {"isolate", "Ada\u2067x\u2069", std::nullopt},
      {"line separator", "Ada\u2028Lovelace", std::nullopt},
      {"paragraph separator", "Ada\u2029", std::nullopt},
      {"not UTF-8", "Ada\xff", std::nullopt},
      {"plain", "Example Org", "Example Org"},
      {"spaces kept", "  Example Org ", "  Example Org "},
      {"accents and emoji", "Zoë \U0001F469\u200D\U0001F4BB", "Zoë \U0001F469\u200D\U0001F4BB"},
      {"200 cut to 128", long_name, std::string(128, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProductStatus::SafeIdentity(c.in), c.out);
  }
  // The cut never splits a character.
  const std::optional<std::string> cut = ProductStatus::SafeIdentity(combined);
  ASSERT_TRUE(cut);
  // 128 characters of 3 bytes each is 384 bytes. A cut at 128 bytes or at 128 code points would
  // land in the middle of a character; here the combining accent stays with its "e".
  EXPECT_EQ(cut->size(), 128u * 3);
}

// Label depends only on the kind, but the subtitle and the menu line also depend on which names
// are present. For example, a reporting status with only the organization shows "Example Org" as
// its subtitle.
TEST(ProductStatusTest, TextsPerKind) {
  const struct {
    Kind kind;
    std::optional<std::string> org, user;
    std::string label, subtitle, menu;
  } cases[] = {
      {Kind::kMoveToApplications,
       {},
       {},
       "Move Parvel Desktop APP to Applications",
       "Get started",
       "Not connected"},
      {Kind::kBackgroundItemRequired,
       {},
       {},
       "Background Service must be enabled",
       "Get started",
       "Not connected"},
      {Kind::kStarting, {}, {}, "Starting Parvel Desktop APP", "Not connected", "Not connected"},
      {Kind::kSignedOut, {}, {}, "Signed out", "Get started", "Not connected"},
      {Kind::kPairing,
       {},
       {},
       "Pairing Parvel Desktop APP",
       "Waiting for confirmation",
       "Not connected"},
      {Kind::kReporting, "Example Org", "Ada Lovelace", "Parvel Desktop APP is observing",
       "Ada Lovelace \u00b7 Example Org", "Example Org"},
      {Kind::kReporting,
       "Example Org",
       {},
       "Parvel Desktop APP is observing",
       "Example Org",
       "Example Org"},
      {Kind::kReporting,
       {},
       {},
       "Parvel Desktop APP is observing",
       "Not connected",
       "Not connected"},
      {Kind::kTemporarilyUnavailable, "Example Org", "Ada Lovelace", "Temporarily unavailable",
       "Ada Lovelace \u00b7 Example Org", "Example Org \u00b7 Temporarily unavailable"},
      {Kind::kTemporarilyUnavailable,
       {},
       {},
       "Temporarily unavailable",
       "Not connected",
       "Not connected"},
      {Kind::kReportingPaused, {}, {}, "Observation paused", "Not connected", "Not connected"},
      {Kind::kRefused, {}, {}, "Pairing declined", "Not connected", "Not connected"},
      {Kind::kRevoked, {}, {}, "Access revoked", "Not connected", "Not connected"},
      {Kind::kIncompatibleVersion,
       {},
       {},
       "Update Parvel Desktop APP to continue",
       "Not connected",
       "Not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ProductStatusKindRawValue(c.kind)));
    // Aggregate order is kind, pairing_state, organization, user. Building the value directly
    // skips Make, so a kTemporarilyUnavailable status can carry names the way the presentation
    // model keeps them.
    const ProductStatus status{c.kind, std::nullopt, c.org, c.user};
    EXPECT_EQ(status.Label(), c.label);
    EXPECT_EQ(status.HeaderSubtitle(), c.subtitle);
    EXPECT_EQ(status.MenuOrganization(), c.menu);
  }
}

// Checks StatusPillFor from menu_bar.h. Only the pairing kind reads the state word: "confirming"
// gives "Confirming" and "pending" gives "Action needed", both blue.
TEST(ProductStatusTest, PillsPerKind) {
  const struct {
    Kind kind;
    std::optional<std::string> pairing_state;
    std::string title;
    Rgb color;
  } cases[] = {
      {Kind::kMoveToApplications, {}, "Ready", colors::kGreenDark},
      // The service is missing or failing: never a green "Ready".
      {Kind::kBackgroundItemRequired, {}, "Action needed", colors::kAmber},
      {Kind::kStarting, {}, "Ready", colors::kGreenDark},
      {Kind::kSignedOut, {}, "Paused", colors::kAmber},
      {Kind::kPairing, "confirming", "Confirming", colors::kBlue},
      {Kind::kPairing, "pending", "Action needed", colors::kBlue},
      {Kind::kReporting, {}, "Observing", colors::kGreenDark},
      {Kind::kTemporarilyUnavailable, {}, "Needs attention", colors::kRed},
      {Kind::kReportingPaused, {}, "Needs attention", colors::kRed},
      {Kind::kRefused, {}, "Needs attention", colors::kRed},
      {Kind::kRevoked, {}, "Needs attention", colors::kRed},
      {Kind::kIncompatibleVersion, {}, "Needs attention", colors::kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(ProductStatusKindRawValue(c.kind)));
    const StatusPill pill = StatusPillFor({c.kind, c.pairing_state, std::nullopt, std::nullopt});
    EXPECT_EQ(pill.title, c.title);
    EXPECT_EQ(pill.color, c.color);
  }
}

TEST(ProductPresentationModelTest, KeepsIdentityThroughABriefOutage) {
  ProductPresentationModel model;
  std::vector<Kind> published;
  // Records each kind the model sends; the count checked at the end includes the value sent when
  // subscribing.
  shell::Subscription subscription = model.Status().Subscribe(
      [&](const ProductStatus& status) { published.push_back(status.kind); });
  EXPECT_EQ(model.CurrentStatus().kind, Kind::kStarting);
  const BackgroundServiceState enabled = BackgroundServiceState::Enabled();

  // Unavailable before any identity: nothing to keep.
  model.Update(Projection("enabled", "network_unavailable"), enabled);
  EXPECT_EQ(model.CurrentStatus().kind, Kind::kTemporarilyUnavailable);
  EXPECT_FALSE(model.CurrentStatus().organization);
  EXPECT_EQ(model.CurrentStatus().HeaderSubtitle(), "Not connected");

  model.Update(Projection("enabled", "bound"), enabled);
  EXPECT_EQ(model.CurrentStatus().kind, Kind::kReporting);
  // Outage words keep the names, again and again.
  for (const char* outage : {"network_unavailable", "unavailable", "temporarily_unavailable"}) {
    // The projection drops the names on purpose. The expected status keeps both names and the
    // state word "bound" from the reporting status, not the outage word.
    model.Update(Projection("enabled", outage, std::nullopt, std::nullopt), enabled);
    EXPECT_EQ(model.CurrentStatus(), (ProductStatus{Kind::kTemporarilyUnavailable, "bound",
                                                    "Example Org", "Ada Lovelace"}));
  }
  EXPECT_EQ(model.CurrentStatus().MenuOrganization(), "Example Org \u00b7 Temporarily unavailable");
  // A word outside the three recomputes from scratch.
  model.Update(Projection("enabled", "paused"), enabled);
  EXPECT_EQ(model.CurrentStatus(), (ProductStatus{Kind::kReportingPaused, "paused", {}, {}}));

  // Signed out during the outage: the names go.
  model.Update(Projection("enabled", "bound"), enabled);
  // A signed-out login with an outage word does not keep the names.
  model.Update(Projection("signed_out", "network_unavailable"), enabled);
  EXPECT_FALSE(model.CurrentStatus().organization);
  // So do they when the agent is not enabled.
  model.Update(Projection("enabled", "bound"), enabled);
  // With the agent not enabled, the kind becomes kBackgroundItemRequired and any kept identity is
  // lost.
  model.Update(Projection("enabled", "unavailable"), BackgroundServiceState::Registering());
  EXPECT_EQ(model.CurrentStatus().kind, Kind::kBackgroundItemRequired);
  // One value on subscribe plus ten Update calls gives 11. The three outage updates produce equal
  // statuses and each one is still sent, so publishing does not skip a value equal to the last
  // one.
  EXPECT_EQ(published.size(), 11u);  // the first value and every update
}

}  // namespace
}  // namespace parvel::app::screens
