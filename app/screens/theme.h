// The popover's one visual language as values: the palette, the steps of
// the screen frame with their captions and progress, and the label that
// names the installed package. The Qt views turn these into colours,
// fonts and widgets.
#ifndef PARVEL_APP_SCREENS_THEME_H_
#define PARVEL_APP_SCREENS_THEME_H_

#include <optional>
#include <string>
#include <string_view>

namespace parvel::app::screens {

// An opaque sRGB colour, components from 0 to 1.
struct Rgb {
  double red = 0;
  double green = 0;
  double blue = 0;
  bool operator==(const Rgb&) const = default;
};

namespace colors {
inline constexpr Rgb kInk{0.106, 0.106, 0.094};
inline constexpr Rgb kInkSoft{0.345, 0.345, 0.322};
inline constexpr Rgb kMuted{0.533, 0.529, 0.498};
inline constexpr Rgb kLine{0.906, 0.898, 0.871};
inline constexpr Rgb kLineStrong{0.839, 0.827, 0.788};
inline constexpr Rgb kSurface{1.0, 0.996, 0.98};
inline constexpr Rgb kSurfaceSoft{0.973, 0.969, 0.953};
inline constexpr Rgb kGreen{0.176, 0.545, 0.333};
inline constexpr Rgb kGreenDark{0.129, 0.424, 0.251};
inline constexpr Rgb kBlue{0.278, 0.486, 0.663};
inline constexpr Rgb kAmber{0.655, 0.455, 0.106};
inline constexpr Rgb kAmberSoft{0.984, 0.945, 0.859};
inline constexpr Rgb kRed{0.694, 0.286, 0.306};
inline constexpr Rgb kRedSoft{0.98, 0.914, 0.914};
inline constexpr Rgb kWhite{1.0, 1.0, 1.0};
// The header's background.
inline constexpr Rgb kHeader{0.988, 0.984, 0.973};
// The screen frame's progress bar only.
inline constexpr Rgb kUpcomingStep{0.91, 0.902, 0.871};
inline constexpr Rgb kCurrentStep{0.525, 0.776, 0.627};
}  // namespace colors

enum class ParvelTrayStep {
  kSignIn,
  kStarting,
  kCopyCode,
  kConfirming,
  kRecovery,
  kSignedOut,
  kFailed,
  kExpired,
  kRevoked,
};
inline constexpr ParvelTrayStep kAllTraySteps[] = {
    ParvelTrayStep::kSignIn,     ParvelTrayStep::kStarting, ParvelTrayStep::kCopyCode,
    ParvelTrayStep::kConfirming, ParvelTrayStep::kRecovery, ParvelTrayStep::kSignedOut,
    ParvelTrayStep::kFailed,     ParvelTrayStep::kExpired,  ParvelTrayStep::kRevoked};

// The three button styles of every popover screen: the filled green
// primary action, the outlined secondary one and the quiet text button.
enum class ParvelButtonStyle { kPrimary, kSecondary, kQuiet };

// "Step 1 · Sign in", ...; shown in capitals.
std::string_view StepCaption(ParvelTrayStep step);
// "sign_in", "starting", "copy_code", ...
std::string_view StepSnakeName(ParvelTrayStep step);
// 1, 1, 2, 3 for the pairing steps; nothing for the recovery ones.
std::optional<int> StepProgressPosition(ParvelTrayStep step);
// The colour of capsule index (0, 1, 2) of the progress bar.
Rgb ProgressCapsuleColor(std::optional<ParvelTrayStep> step, int index);

// "v" and the bundle's short version (else "Version unavailable"), " · ",
// and the one service environment its packaged launch agent enables with
// the value "1": "DEV", "UAT" or "PROD" (else "Unknown environment").
std::string InstalledPackageLabel(const std::string& bundle_path);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_THEME_H_
