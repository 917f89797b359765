/*
 * Builds the IPC responses the dispatcher sends back, and holds the checks it runs on request
 * input. Every failure passes through failureResponse, directly or through codeResponse; it sets
 * the schema version, the request id and the contract error, and leaves the payload empty. The
 * per-area mappers (configure, onboarding, pairing, pull-request outcome) test an error against
 * known values in a fixed order and fall back to a generic code. onboardingErrorResponse and
 * pairingFailureResponse call each other: a pairing failure becomes a status looked up by reason
 * code, and an unknown reason is sent back as the onboarding-unavailable error. decodeStrict,
 * normalizeConnectorIDs and safeDashboardURL validate payloads, connector lists and dashboard
 * addresses.
 */
#include "internal/core/responses.h"

#include <array>
#include <boost/url/parse.hpp>
#include <cctype>

#include "internal/identity/errors.h"
#include "internal/identity/pairing_client.h"

namespace parvel::core {
namespace {

using contracts::ContractError;
using contracts::IpcResponse;

// Their texts are what callers get from decodeStrict when a payload is not an object or holds more
// than one value.
inline const base::Error errNotObject("payload must be a JSON object");
inline const base::Error errNotOneValue("payload must contain exactly one JSON value");

// Cuts white space from both ends and lower-cases the rest, e.g. "  PAIRING_CONFLICT " becomes
// "pairing_conflict". Each char is cast to unsigned char first because std::isspace and
// std::tolower are undefined for negative values other than EOF.
std::string TrimLower(std::string_view s) {
  size_t begin = 0;
  size_t end = s.size();
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (begin < end && space(static_cast<unsigned char>(s[begin]))) ++begin;
  while (end > begin && space(static_cast<unsigned char>(s[end - 1]))) --end;
  std::string out(s.substr(begin, end - begin));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// error is taken by value so its request id can be filled in. An id already present is kept, so a
// forwarded contract error keeps its own id while the envelope always carries id.
IpcResponse failureResponse(std::string_view id, ContractError error) {
  if (error.request_id.empty()) error.request_id = std::string(id);
  IpcResponse response;
  response.schema_version = contracts::kSchemaVersion;
  response.request_id = std::string(id);
  response.error = std::move(error);
  return response;
}

IpcResponse codeResponse(std::string_view id, std::string_view code, std::string_view recovery) {
  // The pointer and request id are left empty; failureResponse then sets the request id to id.
  return failureResponse(id, ContractError{std::string(code), "", "", std::string(recovery)});
}

IpcResponse payloadResponse(std::string_view id, std::string json) {
  IpcResponse response;
  response.schema_version = contracts::kSchemaVersion;
  response.request_id = std::string(id);
  response.payload = std::move(json);
  return response;
}

IpcResponse errorResponse(std::string_view id, const ContractError& error) {
  return failureResponse(id, error);
}

// The error's content is not passed on: any plain error reaches the client only as DAEMON_ERROR
// with the generic recovery word.
IpcResponse errorResponse(std::string_view id, const base::Error&) {
  return codeResponse(id, kCodeDaemonError, kRecoveryDaemon);
}

IpcResponse errorResponse(std::string_view id, const HandlerFailure& failure) {
  // A contract error goes out unchanged, apart from an empty request id being filled; anything
  // else takes the base::Error branch.
  if (const auto* contract = std::get_if<ContractError>(&failure)) return errorResponse(id, *contract);
  return errorResponse(id, std::get<base::Error>(failure));
}

// This is the only builder here that sets a JSON pointer, and "/payload" points the client at the
// whole payload.
IpcResponse invalidPayloadResponse(std::string_view id) {
  return failureResponse(id, ContractError{std::string(kCodeSchemaInvalid), "/payload", "",
                                           std::string(kRecoveryCorrectPayload)});
}

IpcResponse connectorRefreshErrorResponse(std::string_view id) {
  return codeResponse(id, "CONNECTOR_REFRESH_FAILED", "retry_refresh");
}

IpcResponse configureErrorResponse(std::string_view id, const base::Error& error) {
  // Rule holds a reference to each error object because base::Is matches by identity, including
  // through wrapping. An error with the same text but a different object does not match.
  struct Rule {
    const base::Error& value;
    std::string_view code;
    std::string_view recovery;
  };
  const std::array<Rule, 4> rules = {{
      {ErrConfigChanged, "CONFIG_CHANGED", "repeat_preview"},
      {ErrPreviewExpired, "PREVIEW_EXPIRED", "repeat_preview"},
      {ErrConfigConflict, "CONFIG_CONFLICT", "select_supported_connectors"},
      {ErrConfigPermission, "CONFIG_PERMISSION", "check_permissions"},
  }};
  // The first matching rule wins; if none matches, the answer is DAEMON_ERROR.
  for (const Rule& rule : rules) {
    if (base::Is(error, rule.value)) return codeResponse(id, rule.code, rule.recovery);
  }
  return codeResponse(id, kCodeDaemonError, kRecoveryDaemon);
}

IpcResponse onboardingErrorResponse(std::string_view id, const base::Error& error) {
  // This check runs first. A pairing failure, even a wrapped one, is mapped by its reason code in
  // pairingFailureResponse, so its recovery word comes from that table, not from the failure.
  if (auto failure = identity::AsPairingFailure(error)) {
    contracts::OnboardingStatus status;
    status.reason_code = failure->ReasonCode;
    return pairingFailureResponse(id, status);
  }
  // Only a runtime failure with the verification code gets its own lower-case code; other runtime
  // failures fall through to the checks below.
  if (const identity::RuntimeFailure* failure = identity::AsRuntimeFailure(error);
      failure != nullptr && failure->Code == identity::kDeviceVerificationFailed) {
    return codeResponse(id, "device_verification_failed", "pair_again");
  }
  if (base::Is(error, identity::ErrOnboardingInProgress)) {
    return codeResponse(id, "LOGIN_IN_PROGRESS", "wait_for_login");
  }
  if (base::Is(error, identity::ErrBrowserOpen)) {
    return codeResponse(id, "LOGIN_BROWSER_OPEN_FAILED", "open_browser_and_retry");
  }
  if (base::Is(error, identity::ErrAlreadyAuthenticated)) {
    return codeResponse(id, "LOGIN_ALREADY_AUTHENTICATED", "sign_out_before_switching");
  }
  return codeResponse(id, "LOGIN_UNAVAILABLE", "configure_login");
}

IpcResponse pairingFailureResponse(std::string_view id, const contracts::OnboardingStatus& status) {
  struct Rule {
    std::string_view reason;
    std::string_view recovery;
  };
  // Reasons are compared after TrimLower, so the entries must be lower case, and the matched entry
  // itself becomes the code.
  static constexpr std::array<Rule, 4> kRules = {{
      {"pairing_conflict", "retry"},
      {"device_identity_repair_required", "pair_again"},
      {"device_identity_unavailable", "retry_foreground_setup"},
      {"binding_environment_mismatch", "pair_again"},
  }};
  const std::string reason = TrimLower(status.reason_code);
  for (const Rule& rule : kRules) {
    if (reason == rule.reason) return codeResponse(id, rule.reason, rule.recovery);
  }
  // An unknown reason, e.g. "revoked", is answered as the onboarding-unavailable error, which
  // onboardingErrorResponse turns into LOGIN_UNAVAILABLE.
  return onboardingErrorResponse(id, identity::ErrOnboardingUnavailable);
}

IpcResponse pullRequestOutcomeErrorResponse(std::string_view id, const base::Error& error) {
  // An invalid outcome is reported as a schema error on the whole payload.
  if (base::Is(error, contracts::ErrPullRequestOutcomeInvalid)) return invalidPayloadResponse(id);
  if (base::Is(error, contracts::ErrPullRequestOutcomeUnavailable)) {
    return codeResponse(id, "TELEMETRY_UNAVAILABLE", "start_or_restart_daemon");
  }
  return codeResponse(id, "TELEMETRY_REJECTED", kRecoveryDaemon);
}

namespace detail {

base::Status decodeStrictWith(std::string_view payload,
                              const std::function<base::Status(const boost::json::value&)>& read) {
  std::string_view trimmed = base::TrimJsonWhitespace(payload);
  // Checking the first character before parsing makes "[]", "null", a quoted string and an empty
  // or blank payload fail with errNotObject.
  if (trimmed.empty() || trimmed.front() != '{') return base::Fail(errNotObject);
  auto value = base::ParseOneJsonValue(trimmed);
  if (!value) {
    // Trailing data after the object, e.g. "{} {}", becomes errNotOneValue. Other parse errors,
    // such as an unclosed "{", are returned as the parser gave them.
    if (base::Is(value.error(), base::ErrTrailingJSON)) return base::Fail(errNotOneValue);
    return base::Fail(value.error());
  }
  // read only ever sees a single value that parsed and began with '{'.
  return read(*value);
}

}  // namespace detail

base::Status decodeStrict(std::string_view payload, const std::vector<base::JsonMember>& members) {
  // Members outside the table are refused rather than skipped.
  return detail::decodeStrictWith(payload, [&members](const boost::json::value& v) {
    return base::ReadJsonObject(v, members, base::UnknownMembers::kRefuse);
  });
}

base::Result<std::vector<std::string>> normalizeConnectorIDs(const std::vector<std::string>& ids) {
  // kOrder fixes both which ids are accepted and the output order, whatever the input order.
  static constexpr std::array<std::string_view, 3> kOrder = {"codex", "claude_code", "github_copilot"};
  if (ids.empty()) return base::Fail(ErrConfigConflict);
  // seen records which known ids appeared, so duplicates collapse. E.g. the second, first and
  // second entries of kOrder give seen = {true, true, false}, and the output holds the first
  // entry, then the second.
  std::array<bool, kOrder.size()> seen{};
  for (const std::string& id : ids) {
    bool known = false;
    for (size_t i = 0; i < kOrder.size(); ++i) {
      if (id == kOrder[i]) {
        seen[i] = true;
        known = true;
      }
    }
    // The comparison is exact, with no trimming or case folding, so a padded or differently cased
    // id is refused.
    if (!known) return base::Fail(ErrConfigConflict);
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (seen[i]) out.emplace_back(kOrder[i]);
  }
  return out;
}

bool safeDashboardURL(std::string_view address) {
  // parse_uri requires a scheme, so a bare host with a path fails here.
  auto url = boost::urls::parse_uri(address);
  if (!url) return false;
  if (url->scheme_id() != boost::urls::scheme::https) return false;
  // Only a registered name equal to kDashboardHost as written is accepted; IP addresses and
  // look-alike hosts with an added suffix fail.
  if (url->host_type() != boost::urls::host_type::name || url->encoded_host() != kDashboardHost) {
    return false;
  }
  // An explicit empty port ("host:/") counts as no port; any port other than 443 is refused.
  if (url->has_port() && !url->port().empty() && url->port() != "443") return false;
  // The path must be exactly "/", so the address without a trailing slash is refused.
  if (url->encoded_path() != "/") return false;
  return !url->has_userinfo() && !url->has_query() && !url->has_fragment();
}

}  // namespace parvel::core
