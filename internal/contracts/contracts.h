// The vocabulary the service shares with its clients: the contract request
// and response that the native router hands to the core dispatcher and the
// memory handler, the error record of every contract failure, and the
// records that the contract operations carry as payloads.
//
// Every record is written by WriteJson/ToJson as one JSON object with its
// keys in a fixed order; members documented as omitted when empty are left
// out when they are empty text, false, zero, an absent list or map, or an
// empty raw payload. A list that is always written is null while it was
// never filled (std::nullopt) and an array otherwise.
//
// ReadJson fills a record from a parsed JSON value. The contract layer reads
// tolerantly (UnknownMembers::kIgnore, unknown keys skipped); the strict
// readers of the dispatcher pass UnknownMembers::kRefuse. Both match keys as
// base::ReadJsonObject does.
//
// Numbers and flags start at zero, as a record read from JSON does, so a
// producer sets the schema version itself (kSchemaVersion).
//
// Raw payload members hold the bytes of one JSON value and are embedded
// verbatim when written; an always-written raw payload that is empty is
// written as null.
#ifndef PARVEL_INTERNAL_CONTRACTS_CONTRACTS_H_
#define PARVEL_INTERNAL_CONTRACTS_CONTRACTS_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"

namespace parvel::contracts {

using base::UnknownMembers;

inline constexpr uint32_t kSchemaVersion = 1;

// Failures of the pull-request outcome path (mapped to contract codes by the
// core).
inline const base::Error ErrPullRequestOutcomeInvalid("pull-request outcome is invalid");
inline const base::Error ErrPullRequestOutcomeUnavailable(
    "pull-request outcome reporter is unavailable");

// The error record of every contract failure.
struct ContractError {
  std::string code;          // "code": "SCHEMA_INVALID", ...
  std::string json_pointer;  // "json_pointer", omitted when empty
  std::string request_id;    // "request_id", omitted when empty
  std::string recovery;      // "recovery", omitted when empty

  // "<code> pointer=<pointer> request=<id>" with a pointer, otherwise
  // "<code> request=<id>". The recovery word is never part of it.
  std::string ErrorText() const;

  bool operator==(const ContractError&) const = default;
};

// The contract request.
struct IpcRequest {
  uint32_t schema_version = 0;  // "schema_version"
  std::string request_id;                    // "request_id"
  std::string operation;                     // "operation"
  std::string payload;                       // "payload": raw JSON, omitted when empty
};

// The contract response: a payload on success, an error on failure.
struct IpcResponse {
  uint32_t schema_version = 0;  // "schema_version"
  std::string request_id;                    // "request_id"
  std::string payload;                       // "payload": raw JSON, omitted when empty
  std::optional<ContractError> error;        // "error", omitted when absent
};

using CapabilityLevel = std::string;              // "full", "partial", "monitor_only", "unsupported", "unknown"
using OTelSupport = std::string;                  // "supported", "unsupported", "unknown"
using ConnectorConfigurationState = std::string;  // "configured", "needs_configuration", "conflict", "unknown"
using ConnectorTelemetryState = std::string;      // "receiving", "idle", "not_seen"
using QuotaState = std::string;                   // "unavailable", "normal", "warning", "blocked"

struct ConnectorCapability {
  CapabilityLevel telemetry;  // "telemetry"
  CapabilityLevel control;    // "control"
  bool operator==(const ConnectorCapability&) const = default;
};

// One assistant surface, as discovered and configured by the connectors.
struct ConnectorSnapshot {
  uint32_t schema_version = 0;
  std::string connector_id;
  std::string provider;
  std::string surface;  // "cli", "ide", "desktop", "unknown"
  std::string status;
  std::string version;
  ConnectorCapability capability;
  bool installed = false;                     // omitted when false
  bool running = false;                       // omitted when false
  OTelSupport otel_support;                   // omitted when empty
  ConnectorConfigurationState configuration;  // omitted when empty
  std::string configuration_mode;             // "write" / "monitor_only"; omitted when empty
  ConnectorTelemetryState telemetry_state;    // omitted when empty
  std::string last_seen;                      // RFC 3339; omitted when empty
  std::string session_id;                     // omitted when empty
  std::string turn_id;                        // omitted when empty
  std::string updated_at;                     // RFC 3339
  std::string recovery;                       // omitted when empty
  std::vector<double> aggregate_samples;      // omitted when empty
  bool operator==(const ConnectorSnapshot&) const = default;
};

struct ConnectorConfigurePreviewRequest {
  std::optional<std::vector<std::string>> connector_ids;  // "connector_ids"
  std::map<std::string, std::string> admin_targets;       // "admin_targets", omitted when empty
};

struct ConnectorConfigChange {
  std::string connector_id;
  std::string mode;
  std::string target_path;                                  // omitted when empty
  std::optional<std::vector<std::string>> target_paths;     // omitted when empty
  std::optional<std::vector<std::string>> data_categories;  // always written
  ConnectorCapability capability;
  std::optional<std::vector<std::string>> settings;  // always written
  std::string conflict;                              // omitted when empty
  std::string recovery;                              // omitted when empty
  std::optional<std::vector<std::string>> surfaces;  // omitted when empty
};

struct ConnectorConfigurePreview {
  std::string preview_id;
  std::string expires_at;
  std::optional<std::vector<ConnectorConfigChange>> changes;
};

struct ConnectorConfigureApplyRequest {
  std::string preview_id;
  std::optional<std::vector<std::string>> connector_ids;
};

struct ConnectorConfigureResult {
  std::string connector_id;
  std::string status;
  std::string recovery;                              // omitted when empty
  std::optional<std::vector<std::string>> surfaces;  // omitted when empty
};

struct ConnectorConfigureApplyResponse {
  std::optional<std::vector<ConnectorConfigureResult>> results;
};

struct ConnectorRestoreRequest {
  std::string connector_id;
  bool if_configured = false;  // omitted when false
};

struct OnboardingStatus {
  std::string login_state;               // always written
  bool can_switch_organization = false;  // always written
  bool reassignment_allowed = false;     // always written
  std::string state;                     // always written
  std::string user_code;                 // the rest: omitted when empty
  std::string verification_uri;
  std::string organization_name;
  std::string user_display_name;
  std::string expires_at;
  std::string reason_code;
  std::string recovery;
  std::string last_confirmed_at;
  std::string authorization_valid_until;
};

struct QuotaStatus {
  QuotaState state;
  bool configured = false;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t usage_tokens = 0;
  uint64_t limit = 0;
  double percent = 0;
  std::string updated_at;  // omitted when empty
  bool stale = false;      // always written
};

struct Attribution {
  std::string member_id;        // omitted when empty
  std::string organization_id;  // omitted when empty
  std::string workload_id;      // key "project_id", omitted when empty
  std::string resource_id;      // omitted when empty
  std::string fallback;         // always written: "member" or "unattributed"
};

struct PullRequestOutcomeRequest {
  std::string connector_id;  // "connector_id"
  std::string pr_url;        // "pr_url"
};

struct PullRequestOutcome {
  std::string repository;
  uint64_t pr_number = 0;
  std::string pr_url;
};

// A signed policy as issued. All keys always written.
struct PolicyEnvelope {
  uint32_t schema_version = 0;
  std::string tenant_id;
  std::string installation_id;
  std::string object_id;
  uint64_t version = 0;
  std::string issued_at;
  std::string expires_at;
  std::string algorithm;
  std::string payload_digest;
  std::string signature;
  std::string payload;  // raw JSON, null when empty
};

// The effective content of a policy. All keys always written.
struct PolicySnapshot {
  uint32_t schema_version = 0;
  std::string policy_id;
  uint64_t version = 0;
  std::string expires_at;
  std::string safety_mode;
  std::string payload;  // raw JSON, null when empty
};

// Proof of one policy decision. All keys always written.
struct PolicyDecisionReceipt {
  uint32_t schema_version = 0;
  std::string receipt_id;
  std::string policy_id;
  std::string decision;
  std::string reason_code;
  std::string recovery_code;
};

// Writers, one per record.
void WriteJson(base::JsonWriter& w, const ContractError& v);
void WriteJson(base::JsonWriter& w, const IpcRequest& v);
void WriteJson(base::JsonWriter& w, const IpcResponse& v);
void WriteJson(base::JsonWriter& w, const ConnectorCapability& v);
void WriteJson(base::JsonWriter& w, const ConnectorSnapshot& v);
void WriteJson(base::JsonWriter& w, const ConnectorConfigurePreviewRequest& v);
void WriteJson(base::JsonWriter& w, const ConnectorConfigChange& v);
void WriteJson(base::JsonWriter& w, const ConnectorConfigurePreview& v);
void WriteJson(base::JsonWriter& w, const ConnectorConfigureApplyRequest& v);
void WriteJson(base::JsonWriter& w, const ConnectorConfigureResult& v);
void WriteJson(base::JsonWriter& w, const ConnectorConfigureApplyResponse& v);
void WriteJson(base::JsonWriter& w, const ConnectorRestoreRequest& v);
void WriteJson(base::JsonWriter& w, const OnboardingStatus& v);
void WriteJson(base::JsonWriter& w, const QuotaStatus& v);
void WriteJson(base::JsonWriter& w, const Attribution& v);
void WriteJson(base::JsonWriter& w, const PullRequestOutcomeRequest& v);
void WriteJson(base::JsonWriter& w, const PullRequestOutcome& v);
void WriteJson(base::JsonWriter& w, const PolicyEnvelope& v);
void WriteJson(base::JsonWriter& w, const PolicySnapshot& v);
void WriteJson(base::JsonWriter& w, const PolicyDecisionReceipt& v);

// The compact JSON text of a record.
template <typename T>
std::string ToJson(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return std::move(w).Take();
}

// Readers, one per record. A raw payload member keeps the value re-written
// as compact JSON text.
base::Status ReadJson(const boost::json::value& in, ContractError& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, IpcRequest& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, IpcResponse& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorCapability& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorSnapshot& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorConfigurePreviewRequest& out,
                      UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorConfigChange& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorConfigurePreview& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorConfigureApplyRequest& out,
                      UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorConfigureResult& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorConfigureApplyResponse& out,
                      UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, ConnectorRestoreRequest& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, OnboardingStatus& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, QuotaStatus& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, Attribution& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, PullRequestOutcomeRequest& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, PullRequestOutcome& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, PolicyEnvelope& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, PolicySnapshot& out, UnknownMembers unknown);
base::Status ReadJson(const boost::json::value& in, PolicyDecisionReceipt& out, UnknownMembers unknown);

// Parses one JSON value from text and reads it into a new record.
template <typename T>
base::Result<T> FromJson(std::string_view text, UnknownMembers unknown = UnknownMembers::kIgnore) {
  auto value = base::ParseOneJsonValue(text);
  if (!value) return std::unexpected(std::move(value).error());
  T out{};
  if (auto st = ReadJson(*value, out, unknown); !st) return std::unexpected(std::move(st).error());
  return out;
}

}  // namespace parvel::contracts

#endif  // PARVEL_INTERNAL_CONTRACTS_CONTRACTS_H_
