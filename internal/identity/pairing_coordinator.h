// The pairing coordinator: browser-code pairing for the app, and the
// onboarding operations around it (status, cancel, sign-out, rebind,
// reassignment status).
//
// Start asks the control plane for a user code and returns once the pairing
// is created (or has failed); a poll task, one per attempt, then claims the
// pairing at the interval the control plane sets until the user approves it
// in the browser, stores the binding and hands over to the device runtime
// (on_enrolled), which confirms the installation. At most one attempt runs at
// a time; a superseded attempt finishes silently.
//
// Locks, in order: mu_ before the device authorization's locks; an attempt's
// material_mu alone. mu_ is never held across a device-API call, a
// lifecycle call or on_enrolled; every check that an attempt is still
// current re-reads it under mu_ after such a call.
//
// Pairing material (the polling secret and the device key) is copied only
// under material_mu and every copy wipes itself as soon as its user is done.
//
// All public members are thread-safe. Shutdown (also run by the destructor)
// ends every attempt and waits for the coordinator's running work; the
// lifecycle and the device authorization must outlive it.
#ifndef PARVEL_INTERNAL_IDENTITY_PAIRING_COORDINATOR_H_
#define PARVEL_INTERNAL_IDENTITY_PAIRING_COORDINATOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/wait_group.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_authorization.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/pairing_lifecycle.h"

namespace parvel::identity {

inline constexpr std::string_view kPairingDebugTrace = "parvel-pairing-debug.log";

// Runs after a pairing has been stored and its login claimed.
using EnrollmentActivation =
    std::function<base::Status(const base::Context&, const ActiveBinding&)>;
// Opens a verification address in the user's browser.
using BrowserOpener = std::function<base::Status(std::string_view url)>;
// Waits one poll interval: true when it passed, false when ctx ended first.
using PollWait = std::function<bool(const base::Context&, std::chrono::seconds)>;

// The standard PollWait.
bool waitForPairingPoll(const base::Context& ctx, std::chrono::seconds interval);

struct CoordinatorOptions {
  // Parent of every attempt's context; the background context when absent.
  std::optional<base::Context> lifetime;
  // waitForPairingPoll when empty.
  PollWait wait;
};

class Coordinator {
 public:
  struct StartResult {
    OnboardingStatus status;
    std::optional<base::Error> error;
  };

  // client and lifecycle may be null (Start then answers LOGIN_UNAVAILABLE);
  // the lifecycle is not owned. The device authorization and its clock come
  // from the lifecycle.
  Coordinator(std::shared_ptr<PairingClient> client, PairingLifecycle* lifecycle,
              EnrollmentActivation on_enrolled, CoordinatorOptions options = {});
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  StartResult Start(const base::Context& ctx);
  OnboardingStatus Status(const base::Context& ctx);
  OnboardingStatus Cancel(const base::Context& ctx);
  OnboardingStatus SignOut(const base::Context& ctx);
  OnboardingStatus Rebind(const base::Context& ctx);
  OnboardingStatus ReassignmentStatus(const base::Context& ctx);
  // The hook Start calls, instead of refusing, on a device already signed
  // in.
  void SetRetry(std::function<OnboardingStatus()> retry);
  // Starts no more pairings, ends the running attempt and waits for every
  // running Start, remote cancel and poll task.
  void Shutdown();

 private:
  struct Attempt;
  struct Material;

  bool currentLocked(const std::shared_ptr<Attempt>& a) const;
  bool isCurrent(const std::shared_ptr<Attempt>& a);
  OnboardingStatus statusLocked();
  void finish(const std::shared_ptr<Attempt>& a, OnboardingStatus status);
  void poll(std::shared_ptr<Attempt> a);
  void complete(const std::shared_ptr<Attempt>& a, PairingClaim claim);
  void applyTerminal(const std::optional<ActiveBinding>& binding, const base::Error& err);
  void cancelRemote(Material material);
  void startPollLocked(std::shared_ptr<Attempt> a);

  std::mutex mu_;
  bool closed_ = false;
  base::WaitGroup transient_;
  std::shared_ptr<PairingClient> client_;
  PairingLifecycle* lifecycle_;
  EnrollmentActivation on_enrolled_;
  PollWait wait_;
  uint64_t generation_ = 0;
  std::shared_ptr<Attempt> attempt_;
  base::Context lifetime_;
  OnboardingStatus status_;
  DeviceAuthorization* authorization_ = nullptr;
  std::function<OnboardingStatus()> retry_;
  bool resetting_ = false;
  Clock now_;
  // Poll tasks by attempt generation; a task that ended is joined by the next
  // Start or by Shutdown.
  struct PollTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::map<uint64_t, PollTask> polls_;
};

// The coordinator of the service. The browser opener and the active binding
// are accepted and not used: the app opens the browser, and the device
// authorization holds the binding.
std::shared_ptr<Coordinator> NewPairingCoordinator(std::shared_ptr<PairingClient> client,
                                                   PairingLifecycle* lifecycle,
                                                   BrowserOpener browser,
                                                   EnrollmentActivation on_enrolled,
                                                   std::optional<ActiveBinding> active,
                                                   std::optional<base::Context> parent);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_PAIRING_COORDINATOR_H_
