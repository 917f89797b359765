// The vocabulary the service shares with its clients: the contract request
// and response that the native router hands to the core dispatcher and the
// memory handler, the error record of every contract failure, and the
// records that the contract operations carry as payloads.
//
// Each record's member table (base/record.h) gives its JSON form: the keys
// in the order written, which are omitted when empty, which lists are
// written as null while never filled (std::nullopt), and which members hold
// raw JSON (embedded verbatim; an always-written raw payload that is empty
// is written as null). WriteJson/ToJson write a record; ReadJson/FromJson
// read one under Go's member rules, tolerantly (UnknownMembers::kIgnore) in
// the contract layer and strictly (kRefuse) in the dispatcher's readers. A
// raw payload read keeps the value as compact JSON text.
//
// Numbers and flags start at zero, as a record read from JSON does, so a
// producer sets the schema version itself (kSchemaVersion).
#ifndef PARVEL_INTERNAL_CONTRACTS_CONTRACTS_H_
#define PARVEL_INTERNAL_CONTRACTS_CONTRACTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"

namespace parvel::contracts {

using base::FromJson;
using base::ReadJson;
using base::ToJson;
using base::UnknownMembers;
using base::WriteJson;

// Every record below that has schema_version starts it at 0, so a writer that does not assign this
// value sends version 0.
inline constexpr uint32_t kSchemaVersion = 1;

// Failures of the pull-request outcome path (mapped to contract codes by the
// core).
inline const base::Error ErrPullRequestOutcomeInvalid("pull-request outcome is invalid");
// A namespace-scope inline const, so every translation unit that includes this header refers to
// the same object.
inline const base::Error ErrPullRequestOutcomeUnavailable(
    "pull-request outcome reporter is unavailable");

// The error record of every contract failure.
struct ContractError {
  // Always written, even when empty; the other three members are left out of the JSON when empty.
  std::string code;  // "SCHEMA_INVALID", ...
  // Left empty when the failure is not tied to one place in the request, in which case ErrorText
  // omits it.
  std::string json_pointer;
  std::string request_id;
  // Written to JSON when set but left out of ErrorText, so two errors with the same text can still
  // differ.
  std::string recovery;

  // "<code> pointer=<pointer> request=<id>" with a pointer, otherwise
  // "<code> request=<id>". The recovery word is never part of it.
  std::string ErrorText() const;

  // Compares all four members, recovery included, so equality is stricter than comparing
  // ErrorText.
  bool operator==(const ContractError&) const = default;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    // A bare code error is written as {"code":"SCHEMA_INVALID"} with no other keys.
    return base::MemberTable(Member("code", &ContractError::code),
                             Member("json_pointer", &ContractError::json_pointer, kOmitEmpty),
                             Member("request_id", &ContractError::request_id, kOmitEmpty),
                             Member("recovery", &ContractError::recovery, kOmitEmpty));
  }
};

// The contract request.
struct IpcRequest {
  // Starts at 0; a request read from JSON without the key stays 0.
  uint32_t schema_version = 0;
  std::string request_id;
  std::string operation;
  std::string payload;  // raw JSON

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("schema_version", &IpcRequest::schema_version),
        Member("request_id", &IpcRequest::request_id),
        Member("operation", &IpcRequest::operation),
        Member("payload", &IpcRequest::payload, base::kRawJson, base::kOmitEmpty));
  }
};

// The contract response: a payload on success, an error on failure.
struct IpcResponse {
  // Written even when 0, as are request_id and an empty request_id.
  uint32_t schema_version = 0;
  std::string request_id;
  std::string payload;  // raw JSON
  // Omitted while std::nullopt, just as an empty payload is; nothing in the type stops both from
  // being set, or neither.
  std::optional<ContractError> error;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    return base::MemberTable(Member("schema_version", &IpcResponse::schema_version),
                             Member("request_id", &IpcResponse::request_id),
                             Member("payload", &IpcResponse::payload, base::kRawJson, kOmitEmpty),
                             Member("error", &IpcResponse::error, kOmitEmpty));
  }
};

using CapabilityLevel = std::string;              // "full", "partial", "monitor_only", "unsupported", "unknown"
using OTelSupport = std::string;                  // "supported", "unsupported", "unknown"
using ConnectorConfigurationState = std::string;  // "configured", "needs_configuration", "conflict", "unknown"
using ConnectorTelemetryState = std::string;      // "receiving", "idle", "not_seen"
using QuotaState = std::string;                   // "unavailable", "normal", "warning", "blocked"

// Both levels are always written, even when empty.
struct ConnectorCapability {
  CapabilityLevel telemetry;
  CapabilityLevel control;
  bool operator==(const ConnectorCapability&) const = default;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("telemetry", &ConnectorCapability::telemetry),
                             base::Member("control", &ConnectorCapability::control));
  }
};

// One assistant surface, as discovered and configured by the connectors.
struct ConnectorSnapshot {
  // Starts at 0 like the other records; the producer sets it.
  uint32_t schema_version = 0;
  std::string connector_id;
  std::string provider;
  std::string surface;  // "cli", "ide", "desktop", "unknown"
  std::string status;
  std::string version;
  ConnectorCapability capability;
  // With kOmitEmpty, false is not written, so a reader sees a missing key as false.
  bool installed = false;
  bool running = false;
  OTelSupport otel_support;
  ConnectorConfigurationState configuration;
  std::string configuration_mode;  // "write" / "monitor_only"
  ConnectorTelemetryState telemetry_state;
  // Omitted when empty, whereas updated_at is always written, even as an empty string.
  std::string last_seen;  // RFC 3339
  std::string session_id;
  std::string turn_id;
  std::string updated_at;  // RFC 3339
  std::string recovery;
  // A plain vector, not an optional, so an empty list is left out instead of being written as
  // null.
  std::vector<double> aggregate_samples;
  bool operator==(const ConnectorSnapshot&) const = default;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = ConnectorSnapshot;
    return base::MemberTable(Member("schema_version", &R::schema_version),
                             Member("connector_id", &R::connector_id),
                             Member("provider", &R::provider),
                             Member("surface", &R::surface),
                             Member("status", &R::status),
                             Member("version", &R::version),
                             Member("capability", &R::capability),
                             Member("installed", &R::installed, kOmitEmpty),
                             Member("running", &R::running, kOmitEmpty),
                             Member("otel_support", &R::otel_support, kOmitEmpty),
                             Member("configuration", &R::configuration, kOmitEmpty),
                             Member("configuration_mode", &R::configuration_mode, kOmitEmpty),
                             Member("telemetry_state", &R::telemetry_state, kOmitEmpty),
                             Member("last_seen", &R::last_seen, kOmitEmpty),
                             Member("session_id", &R::session_id, kOmitEmpty),
                             Member("turn_id", &R::turn_id, kOmitEmpty),
                             Member("updated_at", &R::updated_at),
                             Member("recovery", &R::recovery, kOmitEmpty),
                             Member("aggregate_samples", &R::aggregate_samples, kOmitEmpty));
  }
};

struct ConnectorConfigurePreviewRequest {
  // Optional, so an unset list is written as null, while an empty list set by the caller is
  // written as [].
  std::optional<std::vector<std::string>> connector_ids;
  // Left out of the JSON when the map is empty.
  std::map<std::string, std::string> admin_targets;

  static constexpr auto JsonMembers() {
    using R = ConnectorConfigurePreviewRequest;
    return base::MemberTable(base::Member("connector_ids", &R::connector_ids),
                             base::Member("admin_targets", &R::admin_targets, base::kOmitEmpty));
  }
};

struct ConnectorConfigChange {
  std::string connector_id;
  std::string mode;
  std::string target_path;
  // Left out while nullopt, unlike data_categories and settings, which are written as null while
  // never filled.
  std::optional<std::vector<std::string>> target_paths;
  std::optional<std::vector<std::string>> data_categories;
  ConnectorCapability capability;
  // Always written, as null while never filled.
  std::optional<std::vector<std::string>> settings;
  std::string conflict;
  std::string recovery;
  std::optional<std::vector<std::string>> surfaces;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = ConnectorConfigChange;
    return base::MemberTable(Member("connector_id", &R::connector_id),
                             Member("mode", &R::mode),
                             Member("target_path", &R::target_path, kOmitEmpty),
                             Member("target_paths", &R::target_paths, kOmitEmpty),
                             Member("data_categories", &R::data_categories),
                             Member("capability", &R::capability),
                             Member("settings", &R::settings),
                             Member("conflict", &R::conflict, kOmitEmpty),
                             Member("recovery", &R::recovery, kOmitEmpty),
                             Member("surfaces", &R::surfaces, kOmitEmpty));
  }
};

struct ConnectorConfigurePreview {
  std::string preview_id;
  std::string expires_at;
  // Written as null while never filled, never left out.
  std::optional<std::vector<ConnectorConfigChange>> changes;

  static constexpr auto JsonMembers() {
    using R = ConnectorConfigurePreview;
    return base::MemberTable(base::Member("preview_id", &R::preview_id),
                             base::Member("expires_at", &R::expires_at),
                             base::Member("changes", &R::changes));
  }
};

struct ConnectorConfigureApplyRequest {
  std::string preview_id;
  // Optional: unset is written as null and not as an empty list.
  std::optional<std::vector<std::string>> connector_ids;

  static constexpr auto JsonMembers() {
    using R = ConnectorConfigureApplyRequest;
    return base::MemberTable(base::Member("preview_id", &R::preview_id),
                             base::Member("connector_ids", &R::connector_ids));
  }
};

struct ConnectorConfigureResult {
  std::string connector_id;
  std::string status;
  std::string recovery;
  // Omitted while nullopt, unlike the results list that holds these records.
  std::optional<std::vector<std::string>> surfaces;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = ConnectorConfigureResult;
    return base::MemberTable(Member("connector_id", &R::connector_id),
                             Member("status", &R::status),
                             Member("recovery", &R::recovery, kOmitEmpty),
                             Member("surfaces", &R::surfaces, kOmitEmpty));
  }
};

struct ConnectorConfigureApplyResponse {
  // Written as null while never filled, never left out.
  std::optional<std::vector<ConnectorConfigureResult>> results;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("results", &ConnectorConfigureApplyResponse::results));
  }
};

struct ConnectorRestoreRequest {
  std::string connector_id;
  // Left out when false, so a reader treats a missing key as false.
  bool if_configured = false;

  static constexpr auto JsonMembers() {
    using R = ConnectorRestoreRequest;
    return base::MemberTable(base::Member("connector_id", &R::connector_id),
                             base::Member("if_configured", &R::if_configured, base::kOmitEmpty));
  }
};

struct OnboardingStatus {
  std::string login_state;
  // Both flags and state are always written, even when false or empty; the other strings are
  // omitted when empty.
  bool can_switch_organization = false;
  bool reassignment_allowed = false;
  std::string state;
  std::string user_code;
  std::string verification_uri;
  std::string organization_name;
  std::string user_display_name;
  std::string expires_at;
  std::string reason_code;
  std::string recovery;
  std::string last_confirmed_at;
  std::string authorization_valid_until;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = OnboardingStatus;
    return base::MemberTable(
        Member("login_state", &R::login_state),
        Member("can_switch_organization", &R::can_switch_organization),
        Member("reassignment_allowed", &R::reassignment_allowed),
        Member("state", &R::state),
        Member("user_code", &R::user_code, kOmitEmpty),
        Member("verification_uri", &R::verification_uri, kOmitEmpty),
        Member("organization_name", &R::organization_name, kOmitEmpty),
        Member("user_display_name", &R::user_display_name, kOmitEmpty),
        Member("expires_at", &R::expires_at, kOmitEmpty),
        Member("reason_code", &R::reason_code, kOmitEmpty),
        Member("recovery", &R::recovery, kOmitEmpty),
        Member("last_confirmed_at", &R::last_confirmed_at, kOmitEmpty),
        Member("authorization_valid_until", &R::authorization_valid_until, kOmitEmpty));
  }
};

struct QuotaStatus {
  QuotaState state;
  // All counters and flags are written even at zero or false, so a reader can tell zero from
  // missing; only updated_at is omitted when empty.
  bool configured = false;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t usage_tokens = 0;
  uint64_t limit = 0;
  // A double, unlike the unsigned counts above.
  double percent = 0;
  std::string updated_at;
  bool stale = false;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = QuotaStatus;
    return base::MemberTable(Member("state", &R::state),
                             Member("configured", &R::configured),
                             Member("input_tokens", &R::input_tokens),
                             Member("output_tokens", &R::output_tokens),
                             Member("usage_tokens", &R::usage_tokens),
                             Member("limit", &R::limit),
                             Member("percent", &R::percent),
                             Member("updated_at", &R::updated_at, base::kOmitEmpty),
                             Member("stale", &R::stale));
  }
};

struct Attribution {
  std::string member_id;
  std::string organization_id;
  // Written under the JSON key "project_id", not under its C++ name, so renaming either side alone
  // breaks the JSON form.
  std::string workload_id;  // named for workloads, keyed for projects
  std::string resource_id;
  // Always written, even when empty, unlike the ids above.
  std::string fallback;  // "member" or "unattributed"

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    return base::MemberTable(Member("member_id", &Attribution::member_id, kOmitEmpty),
                             Member("organization_id", &Attribution::organization_id, kOmitEmpty),
                             Member("project_id", &Attribution::workload_id, kOmitEmpty),
                             Member("resource_id", &Attribution::resource_id, kOmitEmpty),
                             Member("fallback", &Attribution::fallback));
  }
};

struct PullRequestOutcomeRequest {
  std::string connector_id;
  std::string pr_url;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("connector_id", &PullRequestOutcomeRequest::connector_id),
                             base::Member("pr_url", &PullRequestOutcomeRequest::pr_url));
  }
};

struct PullRequestOutcome {
  std::string repository;
  // Starts at 0 and is written even at 0.
  uint64_t pr_number = 0;
  std::string pr_url;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("repository", &PullRequestOutcome::repository),
                             base::Member("pr_number", &PullRequestOutcome::pr_number),
                             base::Member("pr_url", &PullRequestOutcome::pr_url));
  }
};

// A signed policy as issued. All keys always written.
struct PolicyEnvelope {
  uint32_t schema_version = 0;
  std::string tenant_id;
  std::string installation_id;
  std::string object_id;
  // Unsigned and written even at 0, like every member of this record.
  uint64_t version = 0;
  std::string issued_at;
  std::string expires_at;
  std::string algorithm;
  std::string payload_digest;
  std::string signature;
  // Always written: an empty payload goes out as null, following the raw-payload rule.
  std::string payload;  // raw JSON

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = PolicyEnvelope;
    return base::MemberTable(Member("schema_version", &R::schema_version),
                             Member("tenant_id", &R::tenant_id),
                             Member("installation_id", &R::installation_id),
                             Member("object_id", &R::object_id),
                             Member("version", &R::version),
                             Member("issued_at", &R::issued_at),
                             Member("expires_at", &R::expires_at),
                             Member("algorithm", &R::algorithm),
                             Member("payload_digest", &R::payload_digest),
                             Member("signature", &R::signature),
                             Member("payload", &R::payload, base::kRawJson));
  }
};

// The effective content of a policy. All keys always written.
struct PolicySnapshot {
  uint32_t schema_version = 0;
  std::string policy_id;
  uint64_t version = 0;
  std::string expires_at;
  std::string safety_mode;
  // Always written, so an empty payload is written as null, as in PolicyEnvelope.
  std::string payload;  // raw JSON

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = PolicySnapshot;
    return base::MemberTable(Member("schema_version", &R::schema_version),
                             Member("policy_id", &R::policy_id),
                             Member("version", &R::version),
                             Member("expires_at", &R::expires_at),
                             Member("safety_mode", &R::safety_mode),
                             Member("payload", &R::payload, base::kRawJson));
  }
};

// Proof of one policy decision. All keys always written.
struct PolicyDecisionReceipt {
  uint32_t schema_version = 0;
  std::string receipt_id;
  std::string policy_id;
  std::string decision;
  std::string reason_code;
  // Written even when empty, as is reason_code.
  std::string recovery_code;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = PolicyDecisionReceipt;
    return base::MemberTable(Member("schema_version", &R::schema_version),
                             Member("receipt_id", &R::receipt_id),
                             Member("policy_id", &R::policy_id),
                             Member("decision", &R::decision),
                             Member("reason_code", &R::reason_code),
                             Member("recovery_code", &R::recovery_code));
  }
};

}  // namespace parvel::contracts

#endif  // PARVEL_INTERNAL_CONTRACTS_CONTRACTS_H_
