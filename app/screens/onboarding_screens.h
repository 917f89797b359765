// The onboarding screens as values: each screen's arguments, which the
// root routing builds (root_routing.h), and what it shows, decided without
// a display: the frame (step, title, copy, progress) and the elements under
// it (note rows, text lines, the pairing code's card, a row of buttons).
// The Qt view (qt/onboarding_screen_view.h) only draws a ScreenContent.
//
// The screens keep no state, never call the service and never read the
// models: what they show arrives as arguments, and each button calls an
// action the routing bound to an onboarding operation.
#ifndef PARVEL_APP_SCREENS_ONBOARDING_SCREENS_H_
#define PARVEL_APP_SCREENS_ONBOARDING_SCREENS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/screens/onboarding_status.h"
#include "app/screens/theme.h"
#include "internal/base/time_text.h"

namespace parvel::app::screens {

// A button's action; an empty one stands for "none".
using Action = std::function<void()>;

// A one-character mark beside a note, on a rounded, filled row.
struct NoteRow {
  std::string mark;
  Rgb mark_color;
  std::string text;
  Rgb text_color;
  Rgb background;
  bool operator==(const NoteRow&) const = default;
};

// A line of text that wraps.
struct TextLine {
  std::string text;
  int size = 11;
  Rgb color;
  bool operator==(const TextLine&) const = default;
};

// The pairing code on its card: live, with a countdown row, or expired,
// struck through.
struct PairingCodeCard {
  Rgb fill;
  Rgb outline;
  std::string label;  // "PAIRING CODE", "PREVIOUS CODE"
  Rgb label_color;
  std::string code;
  Rgb code_color;
  bool struck_through = false;
  std::string line;
  // The live card's row: the countdown (only when the expiry was read)
  // and, at its end, the trailing note.
  bool shows_countdown_row = false;
  std::optional<base::Time> countdown_until;
  std::string trailing;
  bool operator==(const PairingCodeCard&) const = default;
};

struct ScreenButton {
  std::string title;
  ParvelButtonStyle style = ParvelButtonStyle::kPrimary;
  bool enabled = true;
  // Pressed by Return.
  bool default_action = false;
  Action action;
  // Read out by assistive technology after the title.
  std::string_view accessibility_hint;
  // The same look; the actions are not compared.
  bool operator==(const ScreenButton& o) const {
    return title == o.title && style == o.style && enabled == o.enabled &&
           default_action == o.default_action && accessibility_hint == o.accessibility_hint;
  }
};

// Buttons side by side, 8 apart.
struct ButtonRow {
  std::vector<ScreenButton> buttons;
  bool operator==(const ButtonRow&) const = default;
};

using ScreenElement = std::variant<NoteRow, TextLine, PairingCodeCard, ButtonRow>;

// What one screen shows: its frame, then its elements, 14 apart, below
// spacing_above.
struct ScreenContent {
  std::optional<ParvelTrayStep> step;
  std::string title;
  std::string copy;
  bool shows_progress = true;
  int spacing_above = 14;
  std::vector<ScreenElement> elements;
  bool operator==(const ScreenContent&) const = default;
};

// The first run.
struct WelcomeView {
  Action sign_in;
  ScreenContent Body() const;
};

// Signed out with the binding kept.
struct SignedOutView {
  Action sign_in;
  ScreenContent Body() const;
};

// While the first status is being resolved.
struct StartupRecoveryView {
  ScreenContent Body() const;
};

// Start, retry or restart a pairing, with its failure and revocation
// variants.
struct SignInView {
  Action begin;
  std::string begin_title;
  std::string message;
  std::optional<std::string> error_code;
  std::optional<std::string> recovery;
  Action fresh_pairing;
  bool is_starting = false;
  Action cancel;
  ScreenContent Body() const;
};

// Paired. The display name is shown as the header shows names (a blank,
// absent or unsafe one as "your workspace member").
struct BoundView {
  OnboardingStatusProjection status;
  Action sign_out;
  ScreenContent Body() const;
};

// A pairing in progress: the code on its card with a countdown, and the
// steps around it.
struct PairingView {
  OnboardingStatusProjection status;
  Action cancel;
  Action open;
  Action fresh_pairing;
  Action refresh_code;
  Action copy_and_open;
  bool has_copied_code = false;
  std::optional<std::string> error_code;

  // The state is "expired", or the code's expiry is not later than now.
  bool IsExpired(base::Time now) const;
  ScreenContent Body(base::Time now) const;
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_ONBOARDING_SCREENS_H_
