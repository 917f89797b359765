// The onboarding model: the tray's one owner of the onboarding conversation
// with the service. It keeps the last status the service sent, turns the
// user's actions into onboarding operations (start a pairing, cancel it,
// start a new one after a revocation, sign out, copy the code and open the
// confirmation page), polls once a second while a pairing waits for the
// browser, and publishes what the screens show.
//
// Every request goes through one step that drops an answer a newer user
// action overtook (each action raises a generation) and turns a failure
// into a status and an error code the screens can present: the model never
// passes an error on. Main thread only; its operations are coroutines on
// the executor (app/shell/task.h), and every task it starts is dropped with
// it.
#ifndef PARVEL_APP_SCREENS_ONBOARDING_MODEL_H_
#define PARVEL_APP_SCREENS_ONBOARDING_MODEL_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/onboarding_status.h"
#include "app/service-client/wire_records.h"
#include "app/shell/executor.h"
#include "app/shell/published.h"
#include "app/shell/task.h"

namespace parvel::app::screens {

// The service's onboarding operations, by wire name.
enum class OnboardingOperation {
  kStart,               // "onboarding.start"
  kStatus,              // "onboarding.status"
  kReassignmentStatus,  // "onboarding.reassignment_status"
  kCancel,              // "onboarding.cancel"
  kSignOut,             // "onboarding.sign_out"
  kRebind,              // "onboarding.rebind"
};
std::string_view OnboardingOperationName(OnboardingOperation operation);
// Whether the operation changes state on the service (all but the two
// status reads).
bool IsMutation(OnboardingOperation operation);

// The road to the service: one operation, answered with the status, or the
// service client's failure, or the error decoding the answer.
class OnboardingClient {
 public:
  using Reply = std::expected<OnboardingStatusProjection, service_client::ServiceOperationError>;
  using Completion = std::function<void(Reply)>;

  virtual ~OnboardingClient() = default;
  // Calls completion exactly once, on any thread (also before returning).
  virtual void Request(OnboardingOperation operation, Completion completion) = 0;
};

// Codes the model puts into ErrorCode() itself; the others are the
// service's error codes.
inline constexpr std::string_view kPairingCodeUnavailable = "pairing_code_unavailable";
inline constexpr std::string_view kBrowserOpenFailed = "browser_open_failed";
inline constexpr std::string_view kCodeCopyFailed = "code_copy_failed";
inline constexpr std::string_view kUnavailable = "unavailable";

class OnboardingModel {
 public:
  // Closes a browser the opener opened (may do nothing).
  using CloseBrowser = std::function<void()>;
  // Opens a validated verification address; on_dismissed may run later on
  // the main thread when the browser reports that it closed.
  using BrowserOpener = std::function<base::Result<CloseBrowser>(
      const std::string& url, std::function<void()> on_dismissed)>;
  // Writes the pairing code to the clipboard.
  using CodeCopier = std::function<base::Status(const std::string& code)>;

  static constexpr int kMaximumInitialStatusRetries = 3;
  static constexpr auto kPollInterval = std::chrono::seconds(1);

  // Starts signed out, resolving the first status; asks nothing yet.
  OnboardingModel(shell::Executor& executor, std::shared_ptr<OnboardingClient> client,
                  BrowserOpener browser_opener, CodeCopier code_copier);
  ~OnboardingModel();
  OnboardingModel(const OnboardingModel&) = delete;
  OnboardingModel& operator=(const OnboardingModel&) = delete;

  // The last status the model accepted.
  shell::Published<OnboardingStatusProjection>& Status() { return status_; }
  const OnboardingStatusProjection& CurrentStatus() const { return status_.Get(); }
  // The code of the last failed action: a local code above or the
  // service's error code.
  shell::Published<std::optional<std::string>>& ErrorCode() { return error_code_; }
  // True until the first settled status is in, or its retries are spent.
  shell::Published<bool>& IsResolvingInitialStatus() { return is_resolving_initial_status_; }
  // The current pairing code was written to the clipboard.
  shell::Published<bool>& HasCopiedCode() { return has_copied_code_; }
  // A paired answer was seen during this run.
  bool HasRetainedBinding() const { return has_retained_binding_; }
  // The last request failed because the service could not be reached (no
  // answer, a broken connection, "agent_unavailable" or
  // "agent_unreachable"); cleared by the next answer.
  bool ServiceUnreachable() const { return service_unreachable_; }

  // Asks for the current status (the first one up to four times, each
  // retry a second after the previous attempt ended); after a revocation,
  // whether the device may be paired again. One refresh at a time: a
  // refresh asked for while one is under way waits for it instead of
  // asking again, and one asked for between the start-up attempts waits
  // until the first status has settled.
  shell::Task<> Refresh();
  // Starts a pairing attempt and polls while it waits for confirmation.
  shell::Task<> Start();
  shell::Task<> Cancel();
  // Releases a revoked binding (when reassignment is allowed) and starts a
  // new pairing.
  shell::Task<> Rebind();
  // True when the service accepted the sign-out; false when it failed or
  // another sign-out is under way.
  shell::Task<bool> SignOut();
  // Copies the code and opens the verification page; failures land in
  // ErrorCode().
  void CopyCodeAndOpenCurrentVerification();

  // The user is in the middle of onboarding: a changing request under way,
  // a pairing browser tracked, or a sign-in or pairing phase.
  bool IsInteracting() const;
  OnboardingPhase Phase(const OnboardingStatusProjection& status) const {
    return PhaseFor(status, has_retained_binding_);
  }
  shell::Executor& MainExecutor() const { return executor_; }
  // Starts task as one of the model's: on its executor, dropped with it.
  shell::RunningTask Spawn(shell::Task<> task);

 private:
  using Reply = OnboardingClient::Reply;

  // The pairing browser the model opened and still tracks.
  struct BrowserWindow {
    uint64_t id = 0;
    std::string code;  // the user code copied for it
    std::optional<std::string> expires_at;
    CloseBrowser dismiss;
  };

  shell::AwaitCompletion<Reply> Ask(OnboardingOperation operation);
  shell::Task<bool> Perform(OnboardingOperation operation);
  shell::Task<bool> RestoreFailedStatus(OnboardingOperation failed);
  shell::Task<bool> RefreshReassignmentStatus();
  shell::Task<> RefreshOnce();
  // Whether this device holds a binding, as far as the model knows.
  bool KnowsBinding() const;
  shell::Task<> Poll();
  shell::Task<> RefreshAfterBrowserClosed(uint64_t generation);
  bool NeedsInitialStatusRecovery(const OnboardingStatusProjection& status) const;
  void BeginPolling();
  // The first status is in, or its retries are spent.
  void SettleInitialStatus();
  void ReleaseInitialStatusWaiters();
  // Raises the generation, stops polling, closes the browser.
  void ResetInteraction();
  void UpdatePairingBrowser(const OnboardingStatusProjection& answer);
  void PairingBrowserDidClose(uint64_t id);
  void DismissPairingBrowser();

  shell::Executor& executor_;
  std::shared_ptr<OnboardingClient> client_;
  BrowserOpener browser_opener_;
  CodeCopier code_copier_;

  shell::Published<OnboardingStatusProjection> status_{SignedOutProjection()};
  shell::Published<std::optional<std::string>> error_code_;
  shell::Published<bool> is_resolving_initial_status_{true};
  shell::Published<bool> has_copied_code_{false};
  bool has_retained_binding_ = false;
  shell::RunningTask polling_task_;
  bool sign_out_in_flight_ = false;
  int mutations_in_flight_ = 0;
  uint64_t status_generation_ = 0;
  std::optional<BrowserWindow> browser_window_;
  uint64_t last_browser_id_ = 0;
  int initial_status_retries_ = 0;
  bool service_unreachable_ = false;
  bool refresh_in_flight_ = false;
  std::vector<std::function<void(bool)>> refresh_waiters_;
  // A start-up retry is scheduled; the refreshes asked for until it runs
  // wait here for the first status to settle.
  bool initial_retry_pending_ = false;
  std::vector<std::function<void(bool)>> initial_status_waiters_;
  // Destroyed first: no task of the model outlives its members.
  shell::Lifetime lifetime_;
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_ONBOARDING_MODEL_H_
