#include "internal/core/status.h"

#include <mutex>


namespace parvel::core {
namespace {

using base::JsonWriter;

void StrOmit(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.Key(key).String(v);
}
void IntOmit(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}
void UintOmit(JsonWriter& w, std::string_view key, uint64_t v) {
  if (v != 0) w.Key(key).Uint(v);
}
void Doubles(JsonWriter& w, std::string_view key, const std::vector<double>& v) {
  w.Key(key).BeginArray();
  for (double d : v) w.Double(d);
  w.EndArray();
}

}  // namespace

void State::Start() {
  std::unique_lock lock(mu_);
  if (current_ != kStateRunning && current_ != kStateStarting) current_ = kStateRunning;
}

void State::Stop() {
  std::unique_lock lock(mu_);
  if (current_ != kStateStopped && current_ != kStateStopping) current_ = kStateStopped;
}

LifecycleState State::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

void WriteJson(JsonWriter& w, const SyncStatus& v) {
  w.BeginObject();
  StrOmit(w, "state", v.state);
  StrOmit(w, "last_success_at", v.last_success_at);
  StrOmit(w, "last_error", v.last_error);
  IntOmit(w, "queue_depth", v.queue_depth);
  StrOmit(w, "retry_at", v.retry_at);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PolicyStatus& v) {
  w.BeginObject();
  StrOmit(w, "policy_id", v.policy_id);
  UintOmit(w, "version", v.version);
  StrOmit(w, "expires_at", v.expires_at);
  StrOmit(w, "safety_mode", v.safety_mode);
  StrOmit(w, "decision", v.decision);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const OutboxStatus& v) {
  w.BeginObject();
  IntOmit(w, "pending", v.pending);
  IntOmit(w, "in_flight", v.in_flight);
  IntOmit(w, "quarantined", v.quarantined);
  IntOmit(w, "bytes", v.bytes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const CommandStatus& v) {
  w.BeginObject();
  StrOmit(w, "last_command_id", v.last_command_id);
  StrOmit(w, "last_status", v.last_status);
  StrOmit(w, "last_reason_code", v.last_reason_code);
  StrOmit(w, "last_recovery_code", v.last_recovery_code);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ErrorStatus& v) {
  w.BeginObject();
  StrOmit(w, "code", v.code);
  StrOmit(w, "recovery", v.recovery);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Status& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  w.Key("state").String(v.state);
  w.Key("version").String(v.version);
  IntOmit(w, "pid", v.pid);
  StrOmit(w, "endpoint", v.endpoint);
  StrOmit(w, "started_at", v.started_at);
  StrOmit(w, "installation_id", v.installation_id);
  StrOmit(w, "organization_name", v.organization_name);
  StrOmit(w, "user_display_name", v.user_display_name);
  w.Key("device_authorization");
  contracts::WriteJson(w, v.device_authorization);
  w.Key("attribution");
  contracts::WriteJson(w, v.attribution);
  w.Key("sync");
  WriteJson(w, v.sync);
  w.Key("policy");
  WriteJson(w, v.policy);
  if (v.connector) {
    w.Key("connector");
    contracts::WriteJson(w, *v.connector);
  }
  if (!v.connectors.empty()) {
    w.Key("connectors").BeginArray();
    for (const auto& snapshot : v.connectors) contracts::WriteJson(w, snapshot);
    w.EndArray();
  }
  w.Key("outbox");
  WriteJson(w, v.outbox);
  w.Key("command");
  WriteJson(w, v.command);
  w.Key("error");
  WriteJson(w, v.error);
  StrOmit(w, "recovery", v.recovery);
  if (!v.tray_samples.empty()) Doubles(w, "tray_samples", v.tray_samples);
  if (v.feedback) {
    w.Key("feedback");
    policy::WriteJson(w, *v.feedback);
  }
  w.Key("quota");
  contracts::WriteJson(w, v.quota);
  w.EndObject();
}

}  // namespace parvel::core
