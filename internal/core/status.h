// The "status.get" record and its parts, and the daemon's lifecycle state.
//
// Each record's member table (base/record.h) gives its JSON form; WriteJson
// writes it with its keys in that order.
#ifndef PARVEL_INTERNAL_CORE_STATUS_H_
#define PARVEL_INTERNAL_CORE_STATUS_H_

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "internal/contracts/contracts.h"
#include "internal/core/pipeline.h"

namespace parvel::core {

using LifecycleState = std::string;
// State only ever assigns stopped and running; Start and Stop compare against starting and
// stopping but never set them.
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopping = "stopping";

// The lifecycle state under a read-write lock; starts "stopped".
// Thread-safe.
class State {
 public:
  // A new State reports stopped until Start is called.
  State() : current_(kStateStopped) {}
  // "running" unless already running or starting.
  void Start();
  // "stopped" unless already stopped or stopping.
  void Stop();
  // Returns a copy of the string taken under the shared lock, so callers never see it change
  // underneath them.
  LifecycleState Current() const;

 private:
  // mutable so that the const Current can still take the shared lock.
  mutable std::shared_mutex mu_;
  LifecycleState current_;
};

// Every member omitted when empty.
struct SyncStatus {
  std::string state;
  std::string last_success_at;
  std::string last_error;
  // Zero counts as empty here, so an idle queue leaves queue_depth out.
  int64_t queue_depth = 0;
  std::string retry_at;
  // Compares all five members; PolicyStatus and CommandStatus declare no such operator.
  bool operator==(const SyncStatus&) const = default;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = SyncStatus;
    return base::MemberTable(Member("state", &R::state, kOmitEmpty),
                             Member("last_success_at", &R::last_success_at, kOmitEmpty),
                             Member("last_error", &R::last_error, kOmitEmpty),
                             Member("queue_depth", &R::queue_depth, kOmitEmpty),
                             Member("retry_at", &R::retry_at, kOmitEmpty));
  }
};

// Every member omitted when empty.
struct PolicyStatus {
  std::string policy_id;
  // A version of 0 is left out of the JSON, like the empty strings.
  uint64_t version = 0;
  std::string expires_at;
  std::string safety_mode;
  std::string decision;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = PolicyStatus;
    return base::MemberTable(Member("policy_id", &R::policy_id, kOmitEmpty),
                             Member("version", &R::version, kOmitEmpty),
                             Member("expires_at", &R::expires_at, kOmitEmpty),
                             Member("safety_mode", &R::safety_mode, kOmitEmpty),
                             Member("decision", &R::decision, kOmitEmpty));
  }
};

// Every member omitted when zero.
struct OutboxStatus {
  // A default OutboxStatus therefore writes none of these four keys.
  int64_t pending = 0;
  int64_t in_flight = 0;
  int64_t quarantined = 0;
  int64_t bytes = 0;
  bool operator==(const OutboxStatus&) const = default;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = OutboxStatus;
    return base::MemberTable(Member("pending", &R::pending, kOmitEmpty),
                             Member("in_flight", &R::in_flight, kOmitEmpty),
                             Member("quarantined", &R::quarantined, kOmitEmpty),
                             Member("bytes", &R::bytes, kOmitEmpty));
  }
};

// Every member omitted when empty.
struct CommandStatus {
  std::string last_command_id;
  std::string last_status;
  std::string last_reason_code;
  std::string last_recovery_code;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = CommandStatus;
    return base::MemberTable(Member("last_command_id", &R::last_command_id, kOmitEmpty),
                             Member("last_status", &R::last_status, kOmitEmpty),
                             Member("last_reason_code", &R::last_reason_code, kOmitEmpty),
                             Member("last_recovery_code", &R::last_recovery_code, kOmitEmpty));
  }
};

// Both members omitted when empty.
struct ErrorStatus {
  // When both are empty, the error record carries no keys of its own.
  std::string code;
  std::string recovery;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("code", &ErrorStatus::code, base::kOmitEmpty),
                             base::Member("recovery", &ErrorStatus::recovery, base::kOmitEmpty));
  }
};

// The device binding, as the ingest activator reports it (not serialised).
struct DeviceBindingStatus {
  // Unlike every other record in this header, no JsonMembers table is declared for it.
  std::string installation_id;
  std::string organization_id;
  std::string organization_name;
  std::string member_id;
};

struct Status {
  // Defaults to 1 and has no kOmitEmpty, so it is always written; with state and version it opens
  // every status object, as the routed daemon test checks.
  uint32_t schema_version = 1;
  // Written even when empty, since it has no kOmitEmpty.
  LifecycleState state;
  std::string version;
  int64_t pid = 0;
  std::string endpoint;
  std::string started_at;
  std::string installation_id;
  std::string organization_name;
  std::string user_display_name;
  // Nested records without kOmitEmpty always appear as keys; only their own members may be
  // omitted.
  contracts::OnboardingStatus device_authorization;
  contracts::Attribution attribution;
  SyncStatus sync;
  PolicyStatus policy;
  // connector is omitted when unset and connectors when the list is empty, so a status may carry
  // neither, one or both.
  std::optional<contracts::ConnectorSnapshot> connector;
  std::vector<contracts::ConnectorSnapshot> connectors;
  OutboxStatus outbox;
  CommandStatus command;
  ErrorStatus error;
  // A top-level recovery word, separate from error.recovery; left out when empty.
  std::string recovery;
  // Omitted when the list is empty.
  std::vector<double> tray_samples;
  // Left out unless a pipeline result is set.
  std::optional<PipelineResult> feedback;
  // Always written, e.g. with state "unavailable" in the routed daemon test.
  contracts::QuotaStatus quota;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = Status;
    // This order is the key order of the output: schema_version, state and version come first.
    return base::MemberTable(Member("schema_version", &R::schema_version),
                             Member("state", &R::state),
                             Member("version", &R::version),
                             Member("pid", &R::pid, kOmitEmpty),
                             Member("endpoint", &R::endpoint, kOmitEmpty),
                             Member("started_at", &R::started_at, kOmitEmpty),
                             Member("installation_id", &R::installation_id, kOmitEmpty),
                             Member("organization_name", &R::organization_name, kOmitEmpty),
                             Member("user_display_name", &R::user_display_name, kOmitEmpty),
                             Member("device_authorization", &R::device_authorization),
                             Member("attribution", &R::attribution),
                             Member("sync", &R::sync),
                             Member("policy", &R::policy),
                             Member("connector", &R::connector, kOmitEmpty),
                             Member("connectors", &R::connectors, kOmitEmpty),
                             Member("outbox", &R::outbox),
                             Member("command", &R::command),
                             Member("error", &R::error),
                             Member("recovery", &R::recovery, kOmitEmpty),
                             Member("tray_samples", &R::tray_samples, kOmitEmpty),
                             Member("feedback", &R::feedback, kOmitEmpty),
                             Member("quota", &R::quota));
  }
};

using base::WriteJson;

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_STATUS_H_
