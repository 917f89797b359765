// The "status.get" record and its parts, and the daemon's lifecycle state.
//
// WriteJson writes each record with its keys in declared order; a member
// marked "omitted when empty" is left out when it is empty text, zero, false
// or an empty list.
#ifndef PARVEL_INTERNAL_CORE_STATUS_H_
#define PARVEL_INTERNAL_CORE_STATUS_H_

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json_writer.h"
#include "internal/contracts/contracts.h"
#include "internal/core/pipeline.h"

namespace parvel::core {

using LifecycleState = std::string;
inline constexpr std::string_view kStateStopped = "stopped";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateStopping = "stopping";

// The lifecycle state under a read-write lock; starts "stopped".
// Thread-safe.
class State {
 public:
  State() : current_(kStateStopped) {}
  // "running" unless already running or starting.
  void Start();
  // "stopped" unless already stopped or stopping.
  void Stop();
  LifecycleState Current() const;

 private:
  mutable std::shared_mutex mu_;
  LifecycleState current_;
};

// Every member omitted when empty.
struct SyncStatus {
  std::string state;            // "state"
  std::string last_success_at;  // "last_success_at"
  std::string last_error;       // "last_error"
  int64_t queue_depth = 0;      // "queue_depth"
  std::string retry_at;         // "retry_at"
  bool operator==(const SyncStatus&) const = default;
};

// Every member omitted when empty.
struct PolicyStatus {
  std::string policy_id;    // "policy_id"
  uint64_t version = 0;     // "version"
  std::string expires_at;   // "expires_at"
  std::string safety_mode;  // "safety_mode"
  std::string decision;     // "decision"
};

// Every member omitted when zero.
struct OutboxStatus {
  int64_t pending = 0;      // "pending"
  int64_t in_flight = 0;    // "in_flight"
  int64_t quarantined = 0;  // "quarantined"
  int64_t bytes = 0;        // "bytes"
  bool operator==(const OutboxStatus&) const = default;
};

// Every member omitted when empty.
struct CommandStatus {
  std::string last_command_id;     // "last_command_id"
  std::string last_status;         // "last_status"
  std::string last_reason_code;    // "last_reason_code"
  std::string last_recovery_code;  // "last_recovery_code"
};

// Both members omitted when empty.
struct ErrorStatus {
  std::string code;      // "code"
  std::string recovery;  // "recovery"
};

// The device binding, as the ingest activator reports it (not serialised).
struct DeviceBindingStatus {
  std::string installation_id;
  std::string organization_id;
  std::string organization_name;
  std::string member_id;
};

struct Status {
  uint32_t schema_version = 1;                              // "schema_version"
  LifecycleState state;                                     // "state"
  std::string version;                                      // "version"
  int64_t pid = 0;                                          // "pid", omitted when 0
  std::string endpoint;                                     // "endpoint", omitted when empty
  std::string started_at;                                   // "started_at", omitted when empty
  std::string installation_id;                              // "installation_id", omitted when empty
  std::string organization_name;                            // "organization_name", omitted when empty
  std::string user_display_name;                            // "user_display_name", omitted when empty
  contracts::OnboardingStatus device_authorization;         // "device_authorization"
  contracts::Attribution attribution;                       // "attribution"
  SyncStatus sync;                                          // "sync"
  PolicyStatus policy;                                      // "policy"
  std::optional<contracts::ConnectorSnapshot> connector;    // "connector", omitted when absent
  std::vector<contracts::ConnectorSnapshot> connectors;     // "connectors", omitted when empty
  OutboxStatus outbox;                                      // "outbox"
  CommandStatus command;                                    // "command"
  ErrorStatus error;                                        // "error"
  std::string recovery;                                     // "recovery", omitted when empty
  std::vector<double> tray_samples;                         // "tray_samples", omitted when empty
  std::optional<PipelineResult> feedback;                   // "feedback", omitted when absent
  contracts::QuotaStatus quota;                             // "quota"
};

void WriteJson(base::JsonWriter& w, const SyncStatus& v);
void WriteJson(base::JsonWriter& w, const PolicyStatus& v);
void WriteJson(base::JsonWriter& w, const OutboxStatus& v);
void WriteJson(base::JsonWriter& w, const CommandStatus& v);
void WriteJson(base::JsonWriter& w, const ErrorStatus& v);
void WriteJson(base::JsonWriter& w, const Status& v);

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_STATUS_H_
