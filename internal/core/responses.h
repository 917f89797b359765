// The dispatcher's response builders, the strict payload reader, the
// connector-id normaliser and the dashboard address check.
//
// The codes and recovery words written here are the contract with the app
// and the outcome reporter: upper-case codes with snake_case recovery words,
// except the few identity codes that the app knows in lower case. Every
// builder fills the error's request id with the request's id unless the
// error already carries one. All functions are pure and thread-safe.
#ifndef PARVEL_INTERNAL_CORE_RESPONSES_H_
#define PARVEL_INTERNAL_CORE_RESPONSES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/contracts/contracts.h"

namespace parvel::core {

// Failures of the connector configurator, tested by identity (directly or
// wrapped). The connector packages return these values.
inline const base::Error ErrConfigChanged("CONFIG_CHANGED");
inline const base::Error ErrPreviewExpired("PREVIEW_EXPIRED");
inline const base::Error ErrConfigConflict("CONFIG_CONFLICT");
inline const base::Error ErrConfigPermission("CONFIG_PERMISSION");

// The failure of a wired handler ("sync.retry", "diagnostics.export"): a
// contract error, which reaches the client as it is, or any other error,
// which the client sees only as "DAEMON_ERROR".
using HandlerFailure = std::variant<contracts::ContractError, base::Error>;

// Codes and recovery words the dispatcher answers with.
inline constexpr std::string_view kCodeSchemaInvalid = "SCHEMA_INVALID";
inline constexpr std::string_view kCodeDaemonError = "DAEMON_ERROR";
inline constexpr std::string_view kRecoveryDaemon = "retry_or_check_daemon_status";
inline constexpr std::string_view kRecoveryCorrectPayload = "correct_request_payload";

// The response of a failure: schema version 1, the id, no payload.
contracts::IpcResponse failureResponse(std::string_view id, contracts::ContractError error);
// A failure without pointer: code and recovery word.
contracts::IpcResponse codeResponse(std::string_view id, std::string_view code, std::string_view recovery);

// Success with the JSON text of the result as payload.
contracts::IpcResponse payloadResponse(std::string_view id, std::string json);
// Success with the JSON encoding of a record.
template <base::HasMemberTable T>
contracts::IpcResponse recordResponse(std::string_view id, const T& value) {
  return payloadResponse(id, base::ToJson(value));
}

contracts::IpcResponse errorResponse(std::string_view id, const contracts::ContractError& error);
contracts::IpcResponse errorResponse(std::string_view id, const base::Error& error);
contracts::IpcResponse errorResponse(std::string_view id, const HandlerFailure& failure);
contracts::IpcResponse invalidPayloadResponse(std::string_view id);
contracts::IpcResponse connectorRefreshErrorResponse(std::string_view id);
contracts::IpcResponse configureErrorResponse(std::string_view id, const base::Error& error);
contracts::IpcResponse onboardingErrorResponse(std::string_view id, const base::Error& error);
contracts::IpcResponse pairingFailureResponse(std::string_view id, const contracts::OnboardingStatus& status);
contracts::IpcResponse pullRequestOutcomeErrorResponse(std::string_view id, const base::Error& error);

// Reads a request payload strictly: after trimming white space it must be
// exactly one JSON object whose members all belong to the destination
// (matched exactly or, failing that, without regard to letter case).
// members is the destination's member table; an empty table accepts only
// an object without members.
base::Status decodeStrict(std::string_view payload, const std::vector<base::JsonMember>& members);
// The same for a record with a member table.
template <base::HasMemberTable T>
base::Status decodeStrict(std::string_view payload, T& destination);
// The record without members: accepts exactly "{}" with white space around.
using EmptyPayload = base::NoMembers;

// The distinct ids among "codex", "claude_code", "github_copilot", in that
// order; ErrConfigConflict for an empty list or any other id.
base::Result<std::vector<std::string>> normalizeConnectorIDs(const std::vector<std::string>& ids);

// The host name of the organization web dashboard, and the address
// "dashboard.open" answers by default.
inline constexpr std::string_view kDashboardHost = "app.parvel.com";
inline constexpr std::string_view kDefaultDashboardURL = "https://app.parvel.com/";

// True only for https://<kDashboardHost>/ (port absent, empty or 443), with
// no user information, query or fragment.
bool safeDashboardURL(std::string_view address);

namespace detail {
base::Status decodeStrictWith(std::string_view payload,
                              const std::function<base::Status(const boost::json::value&)>& read);
}  // namespace detail

template <base::HasMemberTable T>
base::Status decodeStrict(std::string_view payload, T& destination) {
  return detail::decodeStrictWith(payload, [&destination](const boost::json::value& v) {
    return base::ReadJson(v, destination, base::UnknownMembers::kRefuse);
  });
}

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_RESPONSES_H_
