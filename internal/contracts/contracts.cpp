#include "internal/contracts/contracts.h"

namespace parvel::contracts {
namespace {

using base::JsonBool;
using base::JsonDouble;
using base::JsonMember;
using base::JsonRaw;
using base::JsonString;
using base::JsonStringList;
using base::JsonStringMap;
using base::JsonUint;
using base::JsonUint32;
using base::JsonWriter;
using base::ReadJsonObject;
using StringList = std::optional<std::vector<std::string>>;

void Str(JsonWriter& w, std::string_view key, std::string_view v) { w.Key(key).String(v); }
void StrOmit(JsonWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) Str(w, key, v);
}
void BoolOmit(JsonWriter& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}
void List(JsonWriter& w, std::string_view key, const StringList& v) {
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *v) w.String(s);
  w.EndArray();
}
void ListOmit(JsonWriter& w, std::string_view key, const StringList& v) {
  if (v && !v->empty()) List(w, key, v);
}
void RawOmit(JsonWriter& w, std::string_view key, std::string_view raw) {
  if (!raw.empty()) w.Key(key).Raw(raw);
}
void RawAlways(JsonWriter& w, std::string_view key, std::string_view raw) {
  w.Key(key);
  if (raw.empty()) {
    w.Null();
  } else {
    w.Raw(raw);
  }
}

template <typename T>
void RecordList(JsonWriter& w, std::string_view key, const std::optional<std::vector<T>>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *v) WriteJson(w, item);
  w.EndArray();
}

// Reads a nested record with the same unknown-member rule.
template <typename T>
base::JsonMemberReader Record(T& out, UnknownMembers unknown) {
  return [&out, unknown](const boost::json::value& v) { return ReadJson(v, out, unknown); };
}

template <typename T>
base::JsonMemberReader RecordListReader(std::optional<std::vector<T>>& out, UnknownMembers unknown) {
  return [&out, unknown](const boost::json::value& v) -> base::Status {
    if (v.is_null()) {
      out.reset();
      return base::Ok();
    }
    if (!v.is_array()) return base::Fail("json: cannot read a non-array into a list");
    std::vector<T> list(v.get_array().size());
    for (size_t i = 0; i < list.size(); ++i) {
      if (auto st = ReadJson(v.get_array()[i], list[i], unknown); !st) return st;
    }
    out = std::move(list);
    return base::Ok();
  };
}

base::JsonMemberReader DoubleList(std::vector<double>& out) {
  return [&out](const boost::json::value& v) -> base::Status {
    if (v.is_null()) {
      out.clear();
      return base::Ok();
    }
    if (!v.is_array()) return base::Fail("json: cannot read a non-array into a list");
    std::vector<double> list;
    for (const auto& item : v.get_array()) {
      double d = 0;
      if (auto st = JsonDouble(d)(item); !st) return st;
      list.push_back(d);
    }
    out = std::move(list);
    return base::Ok();
  };
}

// An optional nested record: null leaves it absent.
base::JsonMemberReader OptionalError(std::optional<ContractError>& out, UnknownMembers unknown) {
  return [&out, unknown](const boost::json::value& v) -> base::Status {
    if (v.is_null()) {
      out.reset();
      return base::Ok();
    }
    ContractError e;
    if (auto st = ReadJson(v, e, unknown); !st) return st;
    out = std::move(e);
    return base::Ok();
  };
}

}  // namespace

std::string ContractError::ErrorText() const {
  if (!json_pointer.empty()) return code + " pointer=" + json_pointer + " request=" + request_id;
  return code + " request=" + request_id;
}

void WriteJson(JsonWriter& w, const ContractError& v) {
  w.BeginObject();
  Str(w, "code", v.code);
  StrOmit(w, "json_pointer", v.json_pointer);
  StrOmit(w, "request_id", v.request_id);
  StrOmit(w, "recovery", v.recovery);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const IpcRequest& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  Str(w, "request_id", v.request_id);
  Str(w, "operation", v.operation);
  RawOmit(w, "payload", v.payload);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const IpcResponse& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  Str(w, "request_id", v.request_id);
  RawOmit(w, "payload", v.payload);
  if (v.error) {
    w.Key("error");
    WriteJson(w, *v.error);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorCapability& v) {
  w.BeginObject();
  Str(w, "telemetry", v.telemetry);
  Str(w, "control", v.control);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorSnapshot& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  Str(w, "connector_id", v.connector_id);
  Str(w, "provider", v.provider);
  Str(w, "surface", v.surface);
  Str(w, "status", v.status);
  Str(w, "version", v.version);
  w.Key("capability");
  WriteJson(w, v.capability);
  BoolOmit(w, "installed", v.installed);
  BoolOmit(w, "running", v.running);
  StrOmit(w, "otel_support", v.otel_support);
  StrOmit(w, "configuration", v.configuration);
  StrOmit(w, "configuration_mode", v.configuration_mode);
  StrOmit(w, "telemetry_state", v.telemetry_state);
  StrOmit(w, "last_seen", v.last_seen);
  StrOmit(w, "session_id", v.session_id);
  StrOmit(w, "turn_id", v.turn_id);
  Str(w, "updated_at", v.updated_at);
  StrOmit(w, "recovery", v.recovery);
  if (!v.aggregate_samples.empty()) {
    w.Key("aggregate_samples").BeginArray();
    for (double d : v.aggregate_samples) w.Double(d);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorConfigurePreviewRequest& v) {
  w.BeginObject();
  List(w, "connector_ids", v.connector_ids);
  if (!v.admin_targets.empty()) {
    // Go writes map keys in sorted order; std::map already holds them so.
    w.Key("admin_targets").BeginObject();
    for (const auto& [key, value] : v.admin_targets) w.Key(key).String(value);
    w.EndObject();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorConfigChange& v) {
  w.BeginObject();
  Str(w, "connector_id", v.connector_id);
  Str(w, "mode", v.mode);
  StrOmit(w, "target_path", v.target_path);
  ListOmit(w, "target_paths", v.target_paths);
  List(w, "data_categories", v.data_categories);
  w.Key("capability");
  WriteJson(w, v.capability);
  List(w, "settings", v.settings);
  StrOmit(w, "conflict", v.conflict);
  StrOmit(w, "recovery", v.recovery);
  ListOmit(w, "surfaces", v.surfaces);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorConfigurePreview& v) {
  w.BeginObject();
  Str(w, "preview_id", v.preview_id);
  Str(w, "expires_at", v.expires_at);
  RecordList(w, "changes", v.changes);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorConfigureApplyRequest& v) {
  w.BeginObject();
  Str(w, "preview_id", v.preview_id);
  List(w, "connector_ids", v.connector_ids);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorConfigureResult& v) {
  w.BeginObject();
  Str(w, "connector_id", v.connector_id);
  Str(w, "status", v.status);
  StrOmit(w, "recovery", v.recovery);
  ListOmit(w, "surfaces", v.surfaces);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorConfigureApplyResponse& v) {
  w.BeginObject();
  RecordList(w, "results", v.results);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConnectorRestoreRequest& v) {
  w.BeginObject();
  Str(w, "connector_id", v.connector_id);
  BoolOmit(w, "if_configured", v.if_configured);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const OnboardingStatus& v) {
  w.BeginObject();
  Str(w, "login_state", v.login_state);
  w.Key("can_switch_organization").Bool(v.can_switch_organization);
  w.Key("reassignment_allowed").Bool(v.reassignment_allowed);
  Str(w, "state", v.state);
  StrOmit(w, "user_code", v.user_code);
  StrOmit(w, "verification_uri", v.verification_uri);
  StrOmit(w, "organization_name", v.organization_name);
  StrOmit(w, "user_display_name", v.user_display_name);
  StrOmit(w, "expires_at", v.expires_at);
  StrOmit(w, "reason_code", v.reason_code);
  StrOmit(w, "recovery", v.recovery);
  StrOmit(w, "last_confirmed_at", v.last_confirmed_at);
  StrOmit(w, "authorization_valid_until", v.authorization_valid_until);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const QuotaStatus& v) {
  w.BeginObject();
  Str(w, "state", v.state);
  w.Key("configured").Bool(v.configured);
  w.Key("input_tokens").Uint(v.input_tokens);
  w.Key("output_tokens").Uint(v.output_tokens);
  w.Key("usage_tokens").Uint(v.usage_tokens);
  w.Key("limit").Uint(v.limit);
  w.Key("percent").Double(v.percent);
  StrOmit(w, "updated_at", v.updated_at);
  w.Key("stale").Bool(v.stale);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Attribution& v) {
  w.BeginObject();
  StrOmit(w, "member_id", v.member_id);
  StrOmit(w, "organization_id", v.organization_id);
  StrOmit(w, "project_id", v.workload_id);
  StrOmit(w, "resource_id", v.resource_id);
  Str(w, "fallback", v.fallback);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PullRequestOutcomeRequest& v) {
  w.BeginObject();
  Str(w, "connector_id", v.connector_id);
  Str(w, "pr_url", v.pr_url);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PullRequestOutcome& v) {
  w.BeginObject();
  Str(w, "repository", v.repository);
  w.Key("pr_number").Uint(v.pr_number);
  Str(w, "pr_url", v.pr_url);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PolicyEnvelope& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  Str(w, "tenant_id", v.tenant_id);
  Str(w, "installation_id", v.installation_id);
  Str(w, "object_id", v.object_id);
  w.Key("version").Uint(v.version);
  Str(w, "issued_at", v.issued_at);
  Str(w, "expires_at", v.expires_at);
  Str(w, "algorithm", v.algorithm);
  Str(w, "payload_digest", v.payload_digest);
  Str(w, "signature", v.signature);
  RawAlways(w, "payload", v.payload);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PolicySnapshot& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  Str(w, "policy_id", v.policy_id);
  w.Key("version").Uint(v.version);
  Str(w, "expires_at", v.expires_at);
  Str(w, "safety_mode", v.safety_mode);
  RawAlways(w, "payload", v.payload);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PolicyDecisionReceipt& v) {
  w.BeginObject();
  w.Key("schema_version").Uint(v.schema_version);
  Str(w, "receipt_id", v.receipt_id);
  Str(w, "policy_id", v.policy_id);
  Str(w, "decision", v.decision);
  Str(w, "reason_code", v.reason_code);
  Str(w, "recovery_code", v.recovery_code);
  w.EndObject();
}

base::Status ReadJson(const boost::json::value& in, ContractError& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"code", JsonString(out.code)},
                         {"json_pointer", JsonString(out.json_pointer)},
                         {"request_id", JsonString(out.request_id)},
                         {"recovery", JsonString(out.recovery)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, IpcRequest& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"schema_version", JsonUint32(out.schema_version)},
                         {"request_id", JsonString(out.request_id)},
                         {"operation", JsonString(out.operation)},
                         {"payload", JsonRaw(out.payload)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, IpcResponse& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"schema_version", JsonUint32(out.schema_version)},
                         {"request_id", JsonString(out.request_id)},
                         {"payload", JsonRaw(out.payload)},
                         {"error", OptionalError(out.error, unknown)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorCapability& out, UnknownMembers unknown) {
  return ReadJsonObject(
      in, {{"telemetry", JsonString(out.telemetry)}, {"control", JsonString(out.control)}}, unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorSnapshot& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"schema_version", JsonUint32(out.schema_version)},
                         {"connector_id", JsonString(out.connector_id)},
                         {"provider", JsonString(out.provider)},
                         {"surface", JsonString(out.surface)},
                         {"status", JsonString(out.status)},
                         {"version", JsonString(out.version)},
                         {"capability", Record(out.capability, unknown)},
                         {"installed", JsonBool(out.installed)},
                         {"running", JsonBool(out.running)},
                         {"otel_support", JsonString(out.otel_support)},
                         {"configuration", JsonString(out.configuration)},
                         {"configuration_mode", JsonString(out.configuration_mode)},
                         {"telemetry_state", JsonString(out.telemetry_state)},
                         {"last_seen", JsonString(out.last_seen)},
                         {"session_id", JsonString(out.session_id)},
                         {"turn_id", JsonString(out.turn_id)},
                         {"updated_at", JsonString(out.updated_at)},
                         {"recovery", JsonString(out.recovery)},
                         {"aggregate_samples", DoubleList(out.aggregate_samples)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorConfigurePreviewRequest& out,
                      UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"connector_ids", JsonStringList(out.connector_ids)},
                         {"admin_targets", JsonStringMap(out.admin_targets)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorConfigChange& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"connector_id", JsonString(out.connector_id)},
                         {"mode", JsonString(out.mode)},
                         {"target_path", JsonString(out.target_path)},
                         {"target_paths", JsonStringList(out.target_paths)},
                         {"data_categories", JsonStringList(out.data_categories)},
                         {"capability", Record(out.capability, unknown)},
                         {"settings", JsonStringList(out.settings)},
                         {"conflict", JsonString(out.conflict)},
                         {"recovery", JsonString(out.recovery)},
                         {"surfaces", JsonStringList(out.surfaces)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorConfigurePreview& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"preview_id", JsonString(out.preview_id)},
                         {"expires_at", JsonString(out.expires_at)},
                         {"changes", RecordListReader(out.changes, unknown)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorConfigureApplyRequest& out,
                      UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"preview_id", JsonString(out.preview_id)},
                         {"connector_ids", JsonStringList(out.connector_ids)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorConfigureResult& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"connector_id", JsonString(out.connector_id)},
                         {"status", JsonString(out.status)},
                         {"recovery", JsonString(out.recovery)},
                         {"surfaces", JsonStringList(out.surfaces)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorConfigureApplyResponse& out,
                      UnknownMembers unknown) {
  return ReadJsonObject(in, {{"results", RecordListReader(out.results, unknown)}}, unknown);
}

base::Status ReadJson(const boost::json::value& in, ConnectorRestoreRequest& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"connector_id", JsonString(out.connector_id)},
                         {"if_configured", JsonBool(out.if_configured)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, OnboardingStatus& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"login_state", JsonString(out.login_state)},
                         {"can_switch_organization", JsonBool(out.can_switch_organization)},
                         {"reassignment_allowed", JsonBool(out.reassignment_allowed)},
                         {"state", JsonString(out.state)},
                         {"user_code", JsonString(out.user_code)},
                         {"verification_uri", JsonString(out.verification_uri)},
                         {"organization_name", JsonString(out.organization_name)},
                         {"user_display_name", JsonString(out.user_display_name)},
                         {"expires_at", JsonString(out.expires_at)},
                         {"reason_code", JsonString(out.reason_code)},
                         {"recovery", JsonString(out.recovery)},
                         {"last_confirmed_at", JsonString(out.last_confirmed_at)},
                         {"authorization_valid_until", JsonString(out.authorization_valid_until)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, QuotaStatus& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"state", JsonString(out.state)},
                         {"configured", JsonBool(out.configured)},
                         {"input_tokens", JsonUint(out.input_tokens)},
                         {"output_tokens", JsonUint(out.output_tokens)},
                         {"usage_tokens", JsonUint(out.usage_tokens)},
                         {"limit", JsonUint(out.limit)},
                         {"percent", JsonDouble(out.percent)},
                         {"updated_at", JsonString(out.updated_at)},
                         {"stale", JsonBool(out.stale)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, Attribution& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"member_id", JsonString(out.member_id)},
                         {"organization_id", JsonString(out.organization_id)},
                         {"project_id", JsonString(out.workload_id)},
                         {"resource_id", JsonString(out.resource_id)},
                         {"fallback", JsonString(out.fallback)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, PullRequestOutcomeRequest& out, UnknownMembers unknown) {
  return ReadJsonObject(
      in, {{"connector_id", JsonString(out.connector_id)}, {"pr_url", JsonString(out.pr_url)}}, unknown);
}

base::Status ReadJson(const boost::json::value& in, PullRequestOutcome& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"repository", JsonString(out.repository)},
                         {"pr_number", JsonUint(out.pr_number)},
                         {"pr_url", JsonString(out.pr_url)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, PolicyEnvelope& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"schema_version", JsonUint32(out.schema_version)},
                         {"tenant_id", JsonString(out.tenant_id)},
                         {"installation_id", JsonString(out.installation_id)},
                         {"object_id", JsonString(out.object_id)},
                         {"version", JsonUint(out.version)},
                         {"issued_at", JsonString(out.issued_at)},
                         {"expires_at", JsonString(out.expires_at)},
                         {"algorithm", JsonString(out.algorithm)},
                         {"payload_digest", JsonString(out.payload_digest)},
                         {"signature", JsonString(out.signature)},
                         {"payload", JsonRaw(out.payload)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, PolicySnapshot& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"schema_version", JsonUint32(out.schema_version)},
                         {"policy_id", JsonString(out.policy_id)},
                         {"version", JsonUint(out.version)},
                         {"expires_at", JsonString(out.expires_at)},
                         {"safety_mode", JsonString(out.safety_mode)},
                         {"payload", JsonRaw(out.payload)}},
                        unknown);
}

base::Status ReadJson(const boost::json::value& in, PolicyDecisionReceipt& out, UnknownMembers unknown) {
  return ReadJsonObject(in,
                        {{"schema_version", JsonUint32(out.schema_version)},
                         {"receipt_id", JsonString(out.receipt_id)},
                         {"policy_id", JsonString(out.policy_id)},
                         {"decision", JsonString(out.decision)},
                         {"reason_code", JsonString(out.reason_code)},
                         {"recovery_code", JsonString(out.recovery_code)}},
                        unknown);
}

}  // namespace parvel::contracts
