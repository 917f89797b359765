/*
 * Derives the product's status from an onboarding status and the background service state, gives
 * each kind a raw word and a label, and builds the header and menu texts. From checks the
 * background service first, then maps the state word to a kind. Make keeps organization and user
 * names, filtered by SafeIdentity, only for kReporting. ProductPresentationModel::Update holds the
 * current status. While an enabled login reports an unavailable state, it keeps the names of a
 * reporting or unavailable status instead of rebuilding it, so the header can still show them.
 */
#include "app/screens/product_status.h"

#include <utf8proc.h>

#include <initializer_list>

namespace parvel::app::screens {
namespace {

using Kind = ProductStatusKind;

// Exact, case-sensitive comparison against each listed word.
bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

// Characters that must never reach the header: C0 and C1 controls, DEL,
// the bidirectional embeddings, overrides and isolates (which reorder the
// text around a name), and the line and paragraph separators.
bool Forbidden(utf8proc_int32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// Unicode White_Space (what a trim of white space and line breaks removes).
bool WhiteSpace(utf8proc_int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Counted in grapheme clusters, not in bytes or code points.
constexpr size_t kMaxIdentityCharacters = 128;

constexpr std::string_view kGetStarted = "Get started";
constexpr std::string_view kNotConnected = "Not connected";

}  // namespace

std::string_view ProductStatusKindRawValue(ProductStatusKind kind) {
  switch (kind) {
    case Kind::kMoveToApplications:
      return "move_to_applications";
    case Kind::kBackgroundItemRequired:
      return "background_item_required";
    case Kind::kStarting:
      return "starting";
    case Kind::kSignedOut:
      return "signed_out";
    case Kind::kPairing:
      return "pairing";
    case Kind::kReporting:
      return "reporting";
    case Kind::kTemporarilyUnavailable:
      return "temporarily_unavailable";
    case Kind::kReportingPaused:
      return "reporting_paused";
    case Kind::kRefused:
      return "refused";
    case Kind::kRevoked:
      return "revoked";
    case Kind::kIncompatibleVersion:
      return "incompatible_version";
  }
  // Reached only for a value outside the listed enumerators, such as a cast integer.
  return "";
}

std::string_view ProductStatusLabel(ProductStatusKind kind) {
  switch (kind) {
    case Kind::kMoveToApplications:
      return "Move Parvel Desktop APP to Applications";
    case Kind::kBackgroundItemRequired:
      return "Background Service must be enabled";
    case Kind::kStarting:
      return "Starting Parvel Desktop APP";
    case Kind::kSignedOut:
      return "Signed out";
    case Kind::kPairing:
      return "Pairing Parvel Desktop APP";
    case Kind::kReporting:
      return "Parvel Desktop APP is observing";
    case Kind::kTemporarilyUnavailable:
      return "Temporarily unavailable";
    case Kind::kReportingPaused:
      return "Observation paused";
    case Kind::kRefused:
      return "Pairing declined";
    case Kind::kRevoked:
      return "Access revoked";
    case Kind::kIncompatibleVersion:
      return "Update Parvel Desktop APP to continue";
  }
  return "";
}

// The whole name is scanned even past the cut point, so invalid UTF-8 or a forbidden character
// anywhere rejects the name, not only in the part that is kept.
std::optional<std::string> ProductStatus::SafeIdentity(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(value->data());
  const auto size = static_cast<utf8proc_ssize_t>(value->size());
  bool blank = true;
  size_t characters = 0;
  // Stays at the full size unless a 129th character is found; then substr keeps the first 128
  // whole characters.
  size_t cut = value->size();
  utf8proc_int32_t previous = -1;
  // Carries utf8proc's segmentation state between calls, so a multi-scalar cluster such as an
  // emoji with modifiers counts once.
  utf8proc_int32_t break_state = 0;
  for (utf8proc_ssize_t at = 0; at < size;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes + at, size - at, &c);
    if (n <= 0) return std::nullopt;  // not UTF-8: nothing safe to show
    if (Forbidden(c)) return std::nullopt;
    // A name made only of white space, such as spaces and U+3000, stays blank and is dropped.
    if (!WhiteSpace(c)) blank = false;
    // A new character begins at the first scalar and at every grapheme
    // break; the 129th one is where the name is cut.
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, c, &break_state)) {
      // For example, in a name of 130 ASCII letters, the 129th starts at byte 128, so cut becomes
      // 128. A letter followed by a combining accent is one character, so the cut never separates
      // them.
      if (++characters == kMaxIdentityCharacters + 1 && cut == value->size()) {
        cut = static_cast<size_t>(at);
      }
    }
    previous = c;
    at += n;
  }
  if (blank) return std::nullopt;
  return value->substr(0, cut);
}

ProductStatus ProductStatus::Make(ProductStatusKind kind, std::optional<std::string> organization,
                                  std::optional<std::string> user,
                                  std::optional<std::string> pairing_state) {
  ProductStatus status;
  status.kind = kind;
  status.pairing_state = std::move(pairing_state);
  // Names are dropped for every other kind, so From gives names only to a reporting status.
  if (kind == Kind::kReporting) {
    status.organization = SafeIdentity(organization);
    status.user = SafeIdentity(user);
  }
  return status;
}

ProductStatus ProductStatus::From(const OnboardingStatusProjection& projection,
                                  const shell::BackgroundServiceState& background) {
  // A background service that is not enabled outranks any onboarding state.
  if (background.kind != shell::BackgroundServiceState::Kind::kEnabled) {
    return ProductStatus{Kind::kBackgroundItemRequired, std::nullopt, std::nullopt, std::nullopt};
  }
  const std::string& state = projection.state;
  Kind kind;
  if (OneOf(state, {"connected", "bound"})) {
    // A connected or bound device counts as reporting only with an enabled login; otherwise it is
    // still starting.
    kind = projection.login_state == "enabled" ? Kind::kReporting : Kind::kStarting;
  } else if (OneOf(state, {"paused", "reporting_paused"})) {
    kind = Kind::kReportingPaused;
  } else if (OneOf(state, {"incompatible_version", "version_mismatch"})) {
    kind = Kind::kIncompatibleVersion;
  } else if (OneOf(state, {"unavailable", "temporarily_unavailable", "network_unavailable"})) {
    kind = Kind::kTemporarilyUnavailable;
  } else if (state == "starting") {
    kind = Kind::kStarting;
  } else if (OneOf(state, {"pending", "confirming", "signing_in"})) {
    kind = Kind::kPairing;
  } else if (state == "revoked") {
    kind = Kind::kRevoked;
  } else if (state == "denied") {
    kind = Kind::kRefused;
  } else if (OneOf(state, {"signed_out", "cancelled", "expired"})) {
    kind = Kind::kSignedOut;
  } else {
    // Words no branch lists, such as "unbound", land here.
    kind = Kind::kTemporarilyUnavailable;
  }
  // pairing_state keeps the raw state word whatever kind was chosen.
  return Make(kind, projection.organization_name, projection.user_display_name, projection.state);
}

std::string_view ProductStatus::Label() const { return ProductStatusLabel(kind); }

std::string ProductStatus::HeaderSubtitle() const {
  // Names show for kReporting, and for kTemporarilyUnavailable when Update kept them. User comes
  // first, then organization, joined by a middle dot; with only an organization, the subtitle is
  // that organization alone.
  if (kind == Kind::kReporting ||
      (kind == Kind::kTemporarilyUnavailable && (user || organization))) {
    std::string joined;
    for (const auto* part : {&user, &organization}) {
      if (!*part) continue;
      if (!joined.empty()) joined += " \u00b7 ";
      joined += **part;
    }
    // If both names are absent, the kind's default text follows.
    if (!joined.empty()) return joined;
  }
  switch (kind) {
    case Kind::kMoveToApplications:
    case Kind::kBackgroundItemRequired:
    case Kind::kSignedOut:
      return std::string(kGetStarted);
    case Kind::kPairing:
      return "Waiting for confirmation";
    // Covers every remaining kind, including a reporting status without names.
    default:
      return std::string(kNotConnected);
  }
}

std::string ProductStatus::MenuOrganization() const {
  if (!organization) return std::string(kNotConnected);
  // From never gives this kind names, because Make clears them; Update's kept copy can still hold
  // them.
  if (kind == Kind::kTemporarilyUnavailable)
    return *organization + " \u00b7 Temporarily unavailable";
  return *organization;
}

void ProductPresentationModel::Update(const OnboardingStatusProjection& projection,
                                      const shell::BackgroundServiceState& background) {
  const ProductStatus& current = status_.Get();
  // All four conditions must hold. With the background service off, a login that is not enabled,
  // another state, or a prior kind other than reporting or unavailable, From rebuilds the status
  // and the names are dropped.
  if (background.kind == shell::BackgroundServiceState::Kind::kEnabled &&
      projection.login_state == "enabled" &&
      OneOf(projection.state, {"unavailable", "temporarily_unavailable", "network_unavailable"}) &&
      (current.kind == Kind::kReporting || current.kind == Kind::kTemporarilyUnavailable)) {
    ProductStatus kept = current;
    // Only the kind changes: organization, user and pairing_state stay as they were in the earlier
    // status.
    kept.kind = Kind::kTemporarilyUnavailable;
    status_.Set(std::move(kept));
    return;
  }
  status_.Set(ProductStatus::From(projection, background));
}

}  // namespace parvel::app::screens
