/*
 * Maps a background-service state to the row's sentence and whether the enable button shows. Each
 * kind has a fixed sentence. For unavailable, the failure code is looked up in a fixed table, with
 * a generic fallback that echoes the code.
 */
#include "app/shell/background_item.h"

#include <array>
#include <utility>

namespace parvel::app::shell {
namespace {

// Known failure codes, compared as text in this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kUnavailableDetails{{
    {"remove_application_manually",
     "Background observation has stopped. Move Parvel Desktop APP.app from Applications to Trash "
     "to finish uninstalling. Your device data is retained."},
    {"receiver_port_in_use",
     "The saved telemetry port is in use. Close the conflicting service, then retry."},
    {"legacy_service_conflict",
     "An older Parvel service could not be verified. Contact support to review the conflicting "
     "startup item. Your device data is retained."},
    {"legacy_service_stop_failed",
     "The older Parvel service has not stopped. Retry after it exits."},
    {"permission_required",
     "Parvel Desktop APP needs access to its local files. Check permissions, then retry."},
    {"installation_changed",
     "This installation was replaced. Open Parvel Desktop APP from Applications."},
    {"ParvelLifecycle:1", "The previous Service has not stopped safely. Close it, then retry."},
}};

}  // namespace

BackgroundItemPresentation::BackgroundItemPresentation(const BackgroundServiceState& state) {
  using Kind = BackgroundServiceState::Kind;
  // Each case returns, so detail is set once per construction.
  switch (state.kind) {
    case Kind::kNotRegistered:
      detail = "Parvel Desktop APP is not registered to run in the background.";
      shows_enable_button = true;
      return;
    // Registering and enabled are the only kinds without the button; the field keeps its default
    // of false.
    case Kind::kRegistering:
      detail = "Registering Parvel Desktop APP\u2026";
      return;
    case Kind::kEnabled:
      detail = "Parvel Desktop APP is running in the background.";
      return;
    case Kind::kRequiresApproval:
      // Approval on this desktop is the user unit being unmasked.
      detail = "Approval is required: unmask the Background Service in your user session.";
      shows_enable_button = true;
      return;
    case Kind::kDisabled:
      detail = "The Background Service is disabled.";
      shows_enable_button = true;
      return;
    // Every unavailable state offers the button, whatever its code.
    case Kind::kUnavailable:
      shows_enable_button = true;
      // Matching is exact and case-sensitive, so "PERMISSION_REQUIRED" falls through to the
      // generic sentence.
      for (const auto& [code, text] : kUnavailableDetails) {
        if (state.code == code) {
          detail = text;
          return;
        }
      }
      // Unknown codes, the empty one included, are shown in parentheses; for example
      // "agent_unreachable" gives "Background Service unavailable (agent_unreachable).".
      detail = "Background Service unavailable (" + state.code + ").";
      return;
  }
}

}  // namespace parvel::app::shell
