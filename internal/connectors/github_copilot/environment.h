// The Copilot launch-environment controller. GitHub Copilot Chat in VS Code
// takes its OpenTelemetry settings from environment variables, so the
// service sets seven variables in the user's launch environment (the
// systemd user manager's environment, which VS Code started afterwards
// inherits) to point its exporter at the loopback receiver with the Copilot
// connector's bearer.
//
// The launch environment has no file to back up, so the controller keeps
// the user's earlier values and its own progress in one secure-store record
// ("parvel.connector.launch-environment.github_copilot") and runs every
// change as a small journaled transaction:
//
//   no record --first apply ("applying")--> steady --restore ("restoring")-->
//   no record steady --rotation ("rotating")--> steady older-form steady
//   --conversion ("migrating")--> steady
//
// The record is written with the phase before any variable changes and
// made steady (or deleted) after the last; a failed step is undone, and
// when even the undo fails the record keeps an "interrupted_" phase. Apply,
// Reconcile, Restore and ApplyHandoff recover a record left in a phase
// (crash or failed undo) before anything else: nothing written, all
// written, or any mix of the two each have one way forward. No operation
// overwrites a variable whose value it cannot account for: a first apply
// keeps the user's values in the record, and rotation, restore and
// conversion require the variables to match the digest of what the service
// last wrote.
//
// Errors: ErrEnvironmentConflict when the user's own configuration is in
// the way (a VS Code setting, a variable the user set or changed);
// ErrEnvironmentPermission for everything else (no launch environment, a
// failed step, a bad record, a refused recovery). A failure that leaves the
// record in a phase is ErrEnvironmentInterrupted, which is also
// ErrEnvironmentPermission: the caller must keep the bearer the pending
// digest was made from, or the next recovery is refused.
//
// Thread-safe: one mutex per controller serialises its operations. Two
// controllers over the same environment and store share the variables and
// the record but not the mutex (the service's steady controller and its
// legacy-settings migration controller never run at once).
#ifndef PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_ENVIRONMENT_H_
#define PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_ENVIRONMENT_H_

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/connectors/github_copilot/settings_probe.h"
#include "internal/platform/launch_environment.h"
#include "internal/platform/secure_store.h"

namespace parvel::github_copilot {

inline const base::Error ErrEnvironmentConflict(
    "copilot launch environment conflicts with user configuration");
inline const base::Error ErrEnvironmentPermission("copilot launch environment is unavailable");
// The operation failed and left the record in a phase for the next
// recovery.
inline const base::Error ErrEnvironmentInterrupted =
    base::WrapText(ErrEnvironmentPermission, "copilot launch environment change was interrupted");
inline const base::Error errUnsafeEnvironmentValue("environment value contains a line break");

inline constexpr std::string_view kEnvironmentBackupKey =
    "parvel.connector.launch-environment.github_copilot";
inline constexpr size_t kMaxEnvironmentBackupBytes = 65536;

// Inspection reasons.
inline constexpr std::string_view kNeedsConfiguration = "needs_configuration";
inline constexpr std::string_view kEnvironmentConflictReason = "environment_conflict";
inline constexpr std::string_view kEnvironmentUnavailableReason = "environment_unavailable";

inline constexpr std::string_view kCaptureContentVariable = "COPILOT_OTEL_CAPTURE_CONTENT";
inline constexpr std::string_view kProtocolVariable = "COPILOT_OTEL_PROTOCOL";
inline constexpr std::string_view kCopilotEndpointVariable = "COPILOT_OTEL_ENDPOINT";
inline constexpr std::string_view kEnabledVariable = "COPILOT_OTEL_ENABLED";
inline constexpr std::string_view kOTLPEndpointVariable = "OTEL_EXPORTER_OTLP_ENDPOINT";
inline constexpr std::string_view kOTLPHeadersVariable = "OTEL_EXPORTER_OTLP_HEADERS";
inline constexpr std::string_view kGenAICaptureVariable =
    "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT";

// The order the service writes its values in; values being taken away are
// written in reverse.
inline constexpr std::array<std::string_view, 7> managedEnvironmentOrder = {
    kCaptureContentVariable, kProtocolVariable,    kCopilotEndpointVariable, kEnabledVariable,
    kOTLPEndpointVariable,   kOTLPHeadersVariable, kGenAICaptureVariable};
// The variables earlier versions of the service set: the previous one
// without the GenAI capture variable, the legacy one also without
// "OTEL_EXPORTER_OTLP_ENDPOINT".
inline constexpr std::array<std::string_view, 6> previousManagedEnvironmentOrder = {
    kCaptureContentVariable, kProtocolVariable,     kCopilotEndpointVariable,
    kEnabledVariable,        kOTLPEndpointVariable, kOTLPHeadersVariable};
inline constexpr std::array<std::string_view, 5> legacyManagedEnvironmentOrder = {
    kCaptureContentVariable, kProtocolVariable, kCopilotEndpointVariable, kEnabledVariable,
    kOTLPHeadersVariable};

using EnvironmentOrder = std::span<const std::string_view>;

inline constexpr std::string_view kBearerHeaderPrefix = "Authorization=Bearer ";

// "http" (any letter case) to "localhost", 127.0.0.0/8 (also IPv4-mapped)
// or the IPv6 loopback, with a port from 1 to 65535 and nothing else: no
// user information, path (not even "/"), query or fragment.
bool validManagedEndpoint(std::string_view endpoint);
// 1 to 4096 bytes of letters, digits and "-._~+/", then optionally a run of
// "=" and nothing after it.
bool validManagedBearer(std::string_view bearer);

using ManagedEnvironment = std::map<std::string, std::string, std::less<>>;
// The seven variables for endpoint, bearer and the prompt-capture flag;
// errUnsafeEnvironmentValue when the endpoint or bearer breaks its rule.
base::Result<ManagedEnvironment> ManagedIDEEnvironment(std::string_view endpoint,
                                                       std::string_view bearer, bool capture);

// A variable's state: set with a value, or not set.
struct environmentValue {
  bool present = false;
  std::string value;

  bool operator==(const environmentValue&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("present", &environmentValue::present),
                             Member("value", &environmentValue::value, base::kOmitEmpty));
  }
};

// Variables by name (the seven, or the states of some of them).
using environmentSnapshot = std::map<std::string, environmentValue, std::less<>>;

// The secure-store record.
struct environmentBackup {
  // What each managed variable was before the service first set it.
  environmentSnapshot original;
  // Managed digest of the values the service last finished writing.
  std::string digest;
  // The step in progress; empty when steady.
  std::string phase;
  // Managed digest of the values being written.
  std::string pending_digest;

  bool operator==(const environmentBackup&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = environmentBackup;
    return base::MemberTable(Member("original", &R::original),
                             Member("digest", &R::digest, base::kOmitEmpty),
                             Member("phase", &R::phase, base::kOmitEmpty),
                             Member("pending_digest", &R::pending_digest, base::kOmitEmpty));
  }
};

// SHA-256 over, for each variable of order in byte order of the names: the
// name, a zero byte, the value (empty when not set), a zero byte; as 64
// lower-case hexadecimal digits.
std::string managedDigestForOrder(const environmentSnapshot& values, EnvironmentOrder order);
// Every variable of order is set, and their digest is digest.
bool matchesDigestForOrder(const environmentSnapshot& snapshot, std::string_view digest,
                           EnvironmentOrder order);
// The record's form and phase agree with each other (see the table in
// environment.cpp); the order its original covers, or nullopt when it is
// not a valid record.
std::optional<EnvironmentOrder> validBackup(const environmentBackup& backup);

struct EnvironmentInspection {
  bool configured = false;
  std::string reason;  // one of the inspection reasons when not configured
};

class EnvironmentController {
 public:
  virtual ~EnvironmentController() = default;
  // Whether a first apply would be allowed (also when a record in a phase
  // awaits recovery: Apply recovers it first, or fails).
  virtual base::Status Check(const base::Context& ctx) = 0;
  virtual base::Status Apply(const base::Context& ctx, std::string_view endpoint,
                             std::string_view bearer) = 0;
  // configured: the service's values for endpoint and bearer are in place
  // and its own.
  virtual EnvironmentInspection Inspect(const base::Context& ctx, std::string_view endpoint,
                                        std::string_view bearer) = 0;
  // Brings an environment the service owns up to date; nothing when it
  // owns none.
  virtual base::Status Reconcile(const base::Context& ctx, std::string_view endpoint,
                                 std::string_view bearer) = 0;
  // Puts the user's earlier values back and drops the record; nothing when
  // there is none.
  virtual base::Status Restore(const base::Context& ctx, std::string_view endpoint,
                               std::string_view bearer) = 0;
};

// A controller that can also take over an environment holding the service's
// values for an earlier receiver endpoint (one the service's own Codex or
// Claude Code configuration proves).
class EnvironmentHandoffController : public EnvironmentController {
 public:
  virtual base::Status CheckHandoff(const base::Context& ctx, std::string_view handoffEndpoint) = 0;
  virtual base::Status ApplyHandoff(const base::Context& ctx, std::string_view endpoint,
                                    std::string_view bearer, std::string_view handoffEndpoint) = 0;
};

class environmentController final : public EnvironmentHandoffController {
 public:
  // Any of environment, store and settings may be null: every operation
  // then fails with ErrEnvironmentPermission. promptAvailable gives the
  // content-capture flag (absent: off).
  environmentController(std::shared_ptr<platform::LaunchEnvironment> environment,
                        std::shared_ptr<platform::SecureStore> store,
                        std::shared_ptr<SettingsProbe> settings,
                        std::function<bool()> promptAvailable);

  base::Status Check(const base::Context& ctx) override;
  base::Status CheckHandoff(const base::Context& ctx, std::string_view handoffEndpoint) override;
  base::Status Apply(const base::Context& ctx, std::string_view endpoint,
                     std::string_view bearer) override;
  base::Status ApplyHandoff(const base::Context& ctx, std::string_view endpoint,
                            std::string_view bearer, std::string_view handoffEndpoint) override;
  EnvironmentInspection Inspect(const base::Context& ctx, std::string_view endpoint,
                                std::string_view bearer) override;
  base::Status Reconcile(const base::Context& ctx, std::string_view endpoint,
                         std::string_view bearer) override;
  base::Status Restore(const base::Context& ctx, std::string_view endpoint,
                       std::string_view bearer) override;

 private:
  struct loadedBackup;

  base::Status available(const base::Context& ctx) const;
  base::Result<environmentSnapshot> managedEnvironment(std::string_view endpoint,
                                                       std::string_view bearer) const;
  base::Result<std::optional<loadedBackup>> loadBackup(const base::Context& ctx);
  base::Status putBackup(const base::Context& ctx, const environmentBackup& backup);
  base::Status checkSettings(const base::Context& ctx);
  base::Status checkWithoutBackup(const base::Context& ctx);
  base::Result<environmentSnapshot> snapshot(const base::Context& ctx);
  base::Status writeValues(const base::Context& ctx, const environmentSnapshot& values,
                           EnvironmentOrder order, bool reverse);

  // The passes of an operation that changes the environment: a record in a
  // phase is recovered on the first pass, an older-form one converted, each
  // followed by one more pass; then finish decides on the record (null:
  // none; with nothingWithoutRecord, no record ends the operation) and
  // the variables.
  enum class settingsCheck { kNone, kBeforeSnapshot, kAfterSnapshot };
  using finishStep =
      std::function<base::Status(const loadedBackup* backup, const environmentSnapshot& before)>;
  base::Status change(const base::Context& ctx, std::string_view endpoint,
                      const environmentSnapshot& target, bool nothingWithoutRecord,
                      settingsCheck check, const finishStep& finish);

  // The transactions, their undo steps and the recovery of a record left
  // in a phase.
  base::Status applyInitialWithOriginal(const base::Context& ctx, const environmentSnapshot& target,
                                        const environmentSnapshot& before,
                                        const environmentSnapshot& original);
  base::Status rotate(const base::Context& ctx, const environmentSnapshot& target,
                      const environmentSnapshot& before, const loadedBackup& backup);
  // Rotation of an environment the service owns (or that the user emptied).
  base::Status rotateOwned(const base::Context& ctx, const environmentSnapshot& target,
                           const environmentSnapshot& before, const loadedBackup& backup);
  base::Status restore(const base::Context& ctx, const environmentSnapshot& before,
                       const loadedBackup& backup);
  base::Status abortInitial(const environmentSnapshot& before, const environmentBackup& backup);
  base::Status abortRotate(const environmentSnapshot& before, const loadedBackup& backup,
                           const std::string& staged);
  base::Status abortRestore(const environmentSnapshot& before, const loadedBackup& backup);
  base::Status recoverPhase(const environmentSnapshot& target, const loadedBackup& backup);
  base::Status recoverMigration(const base::Context& ctx, const environmentSnapshot& current,
                                const loadedBackup& backup, EnvironmentOrder targetOrder,
                                const environmentSnapshot& requested);
  base::Status migrateLegacyBackup(const base::Context& ctx, std::string_view endpoint,
                                   const environmentSnapshot& before, const loadedBackup& backup);

  const std::shared_ptr<platform::LaunchEnvironment> environment_;
  const std::shared_ptr<platform::SecureStore> store_;
  const std::shared_ptr<SettingsProbe> settings_;
  const std::function<bool()> promptAvailable_;
  std::mutex mu_;
};

}  // namespace parvel::github_copilot

#endif  // PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_ENVIRONMENT_H_
