/*
 * Tests the row presentation over a table of states. Also tests the manager's publishing rule:
 * enabled shows as registering until verified_ready is set.
 */
#include "app/shell/background_item.h"

#include <gtest/gtest.h>

namespace parvel::app::shell {
namespace {

TEST(BackgroundItemPresentationTest, SentenceAndButtonPerState) {
  using S = BackgroundServiceState;
  // One row per state: every known failure code, plus unknown, differently cased and empty codes
  // that must fall back to the generic sentence.
  const struct {
    S state;
    std::string detail;
    bool button;
  } cases[] = {
      {S::NotRegistered(), "Parvel Desktop APP is not registered to run in the background.", true},
      {S::Registering(), "Registering Parvel Desktop APP\u2026", false},
      {S::Enabled(), "Parvel Desktop APP is running in the background.", false},
      {S::RequiresApproval(),
       "Approval is required: unmask the Background Service in your user session.", true},
      {S::Disabled(), "The Background Service is disabled.", true},
      {S::Unavailable("remove_application_manually"),
       "Background observation has stopped. Move Parvel Desktop APP.app from Applications to "
       "Trash to finish uninstalling. Your device data is retained.",
       true},
      {S::Unavailable("receiver_port_in_use"),
       "The saved telemetry port is in use. Close the conflicting service, then retry.", true},
      {S::Unavailable("legacy_service_conflict"),
       "An older Parvel service could not be verified. Contact support to review the conflicting "
       "startup item. Your device data is retained.",
       true},
      {S::Unavailable("legacy_service_stop_failed"),
       "The older Parvel service has not stopped. Retry after it exits.", true},
      {S::Unavailable("permission_required"),
       "Parvel Desktop APP needs access to its local files. Check permissions, then retry.", true},
      {S::Unavailable("installation_changed"),
       "This installation was replaced. Open Parvel Desktop APP from Applications.", true},
      {S::Unavailable("ParvelLifecycle:1"),
       "The previous Service has not stopped safely. Close it, then retry.", true},
      {S::Unavailable("agent_unreachable"), "Background Service unavailable (agent_unreachable).",
       true},
      {S::Unavailable("SMAppServiceErrorDomain:1"),
       "Background Service unavailable (SMAppServiceErrorDomain:1).", true},
      {S::Unavailable("PERMISSION_REQUIRED"),
       "Background Service unavailable (PERMISSION_REQUIRED).", true},
      {S::Unavailable(""), "Background Service unavailable ().", true},
  };
  for (const auto& c : cases) {
    // Traced by the expected sentence so that a failing row can be told apart.
    SCOPED_TRACE(c.detail);
    const BackgroundItemPresentation presentation(c.state);
    EXPECT_EQ(presentation.detail, c.detail);
    EXPECT_EQ(presentation.shows_enable_button, c.button);
  }
}

// Only the status provider is replaced. It reads the local variable system by reference, so the
// test steers what the manager sees.
TEST(BackgroundServiceManagerTest, EnabledReadsAsRegisteringUntilVerified) {
  BackgroundServiceState system = BackgroundServiceState::Enabled();
  BackgroundServiceManager::Providers providers = BackgroundServiceManager::DetachedProviders();
  providers.status = [&] { return system; };
  BackgroundServiceManager manager(providers);
  std::vector<BackgroundServiceState> seen;
  // Subscribing delivers the current value first, which is why seen begins with NotRegistered
  // before any publish.
  Subscription subscription =
      manager.State().Subscribe([&](const BackgroundServiceState& s) { seen.push_back(s); });
  // Enabled but not yet verified: published as Registering.
  manager.PublishCurrentStatus();
  manager.verified_ready = true;
  // Once verified, the same Enabled status is published unchanged.
  manager.PublishCurrentStatus();
  system = BackgroundServiceState::RequiresApproval();
  manager.verified_ready = false;
  // A non-enabled status passes through whatever verified_ready holds.
  manager.PublishCurrentStatus();
  EXPECT_EQ(seen,
            (std::vector<BackgroundServiceState>{
                BackgroundServiceState::NotRegistered(), BackgroundServiceState::Registering(),
                BackgroundServiceState::Enabled(), BackgroundServiceState::RequiresApproval()}));
  // After Reset the callback no longer runs, so the next publish adds nothing.
  subscription.Reset();
  manager.PublishCurrentStatus();
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace parvel::app::shell
