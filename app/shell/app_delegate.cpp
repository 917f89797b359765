/*
 * Reads the installation state from the gate at construction and again at launch; any
 * non-canonical result asks the application to show the move notice.
 */
#include "app/shell/app_delegate.h"

namespace parvel::app::shell {

AppDelegate::AppDelegate(Application& application, std::string bundle_path, InstallationGate gate)
    : application_(application),
      bundle_path_(std::move(bundle_path)),
      gate_(std::move(gate)),
      installation_state_(gate_.State(bundle_path_)) {}

void AppDelegate::ApplicationDidFinishLaunching() {
  // Read again so that a change since construction counts at launch.
  installation_state_ = gate_.State(bundle_path_);
  if (installation_state_ != InstallationState::kCanonical) {
    application_.ShowMoveToApplications(installation_state_);
  }
}

bool AppDelegate::ApplicationShouldHandleReopen(bool) { return true; }

}  // namespace parvel::app::shell
