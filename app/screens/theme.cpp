/*
 * Maps each tray step to its caption, its snake-case name and its place in the three-capsule
 * progress bar, and builds the installed-package label from the bundle's short version and its
 * packaged service environment. StepCaption and StepSnakeName are plain switches.
 * ProgressCapsuleColor gets its answer from StepProgressPosition, so the recovery steps and an
 * absent step leave every capsule upcoming. InstalledPackageLabel reads both of its parts through
 * InstallationGate and joins them with a middle dot.
 */
#include "app/screens/theme.h"

#include <array>
#include <utility>

#include "app/shell/installation_gate.h"

namespace parvel::app::screens {

std::string_view StepCaption(ParvelTrayStep step) {
  switch (step) {
    case ParvelTrayStep::kSignIn:
      return "Step 1 \u00b7 Sign in";
    case ParvelTrayStep::kStarting:
      return "Step 1 \u00b7 Starting";
    case ParvelTrayStep::kCopyCode:
      return "Step 2 \u00b7 Copy code";
    case ParvelTrayStep::kConfirming:
      return "Step 3 \u00b7 Confirming";
    case ParvelTrayStep::kRecovery:
      return "Recovery";
    case ParvelTrayStep::kSignedOut:
      return "Recovery \u00b7 Signed out";
    case ParvelTrayStep::kFailed:
      return "Recovery \u00b7 Pairing failed";
    case ParvelTrayStep::kExpired:
      return "Recovery \u00b7 Code expired";
    case ParvelTrayStep::kRevoked:
      return "Recovery \u00b7 Access revoked";
  }
  // Reached only for a value outside the enumerators, since each listed step returns above.
  return "";
}

std::string_view StepSnakeName(ParvelTrayStep step) {
  switch (step) {
    case ParvelTrayStep::kSignIn:
      return "sign_in";
    case ParvelTrayStep::kStarting:
      return "starting";
    case ParvelTrayStep::kCopyCode:
      return "copy_code";
    case ParvelTrayStep::kConfirming:
      return "confirming";
    case ParvelTrayStep::kRecovery:
      return "recovery";
    case ParvelTrayStep::kSignedOut:
      return "signed_out";
    case ParvelTrayStep::kFailed:
      return "failed";
    case ParvelTrayStep::kExpired:
      return "expired";
    case ParvelTrayStep::kRevoked:
      return "revoked";
  }
  return "";
}

std::optional<int> StepProgressPosition(ParvelTrayStep step) {
  switch (step) {
    // Signing in and starting share the first capsule, so the bar looks the same for either.
    case ParvelTrayStep::kSignIn:
    case ParvelTrayStep::kStarting:
      return 1;
    case ParvelTrayStep::kCopyCode:
      return 2;
    case ParvelTrayStep::kConfirming:
      return 3;
    // Every recovery step lands here, and ProgressCapsuleColor reads that as no progress at all.
    default:
      return std::nullopt;
  }
}

Rgb ProgressCapsuleColor(std::optional<ParvelTrayStep> step, int index) {
  const std::optional<int> position = step ? StepProgressPosition(*step) : std::nullopt;
  // A capsule at or past the position is upcoming, and with no position all three are. For
  // kCopyCode (position 2): index 0 is green, index 1 is current because 2 == 1 + 1, and index 2
  // is upcoming because 2 >= 2.
  if (!position || index >= *position) return colors::kUpcomingStep;
  if (*position == index + 1) return colors::kCurrentStep;
  return colors::kGreen;
}

std::string InstalledPackageLabel(const std::string& bundle_path) {
  const std::optional<std::string> version = shell::InstallationGate::ShortVersion(bundle_path);
  // A bundle with no readable short version gets the fixed text instead of a "v" prefix.
  const std::string version_part = version ? "v" + *version : "Version unavailable";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kEnvironments{{
      {"PARVEL_ALLOW_REMOTE_DEV_INGEST", "DEV"},
      {"PARVEL_ALLOW_UAT_INGEST", "UAT"},
      {"PARVEL_ALLOW_PROD_INGEST", "PROD"},
  }};
  // A bundle without a readable packaged environment counts as an empty one, which ends in the
  // unknown label.
  const shell::ServiceEnvironment environment =
      shell::InstallationGate::PackagedServiceEnvironment(bundle_path)
          .value_or(shell::ServiceEnvironment{});
  std::string_view environment_part = "Unknown environment";
  // Counts how many of the three variables are exactly "1". A value such as "true" or " 1" does
  // not count.
  int matches = 0;
  for (const auto& [variable, label] : kEnvironments) {
    const auto it = environment.find(std::string(variable));
    if (it != environment.end() && it->second == "1") {
      environment_part = label;
      ++matches;
    }
  }
  // Only exactly one enabled environment names the label. With none, or several (such as UAT and
  // PROD both "1"), the label goes back to unknown, even though the loop already stored a name.
  if (matches != 1) environment_part = "Unknown environment";
  return version_part + " \u00b7 " + std::string(environment_part);
}

}  // namespace parvel::app::screens
