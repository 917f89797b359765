/*
 * Checks the response builders and validators through their visible results. Every case uses the
 * request id "r1". Of enforces the common envelope rules for each failure: schema version 1, an
 * empty payload and an error request id of "r1". ExpectOutcome then compares the code, recovery
 * word and JSON pointer. The mapping tests feed errors directly, wrapped, or as look-alikes with a
 * different identity, and the decode, connector and dashboard tests pair accepted inputs with
 * lists of refused ones.
 */
#include "internal/core/responses.h"

#include <gtest/gtest.h>

#include "internal/identity/errors.h"
#include "internal/identity/pairing_client.h"

namespace parvel::core {
namespace {

struct Outcome {
  std::string code;
  std::string pointer;
  std::string recovery;
};

Outcome Of(const contracts::IpcResponse& r) {
  EXPECT_EQ(r.schema_version, 1u);
  EXPECT_TRUE(r.payload.empty());
  if (!r.error) return {"<none>", "", ""};
  EXPECT_EQ(r.error->request_id, "r1");
  return {r.error->code, r.error->json_pointer, r.error->recovery};
}

// pointer defaults to empty because only invalidPayloadResponse sets one.
void ExpectOutcome(const contracts::IpcResponse& r, std::string_view code, std::string_view recovery,
                   std::string_view pointer = "") {
  Outcome o = Of(r);
  EXPECT_EQ(o.code, code);
  EXPECT_EQ(o.recovery, recovery);
  EXPECT_EQ(o.pointer, pointer);
}

TEST(ErrorMappings, ConfigureErrorsByIdentityThroughWrapping) {
  ExpectOutcome(configureErrorResponse("r1", base::Wrap(ErrConfigChanged, "apply")), "CONFIG_CHANGED",
                "repeat_preview");
  ExpectOutcome(configureErrorResponse("r1", base::Wrap(ErrPreviewExpired, "preview not found")),
                "PREVIEW_EXPIRED", "repeat_preview");
  ExpectOutcome(configureErrorResponse("r1", ErrConfigConflict), "CONFIG_CONFLICT",
                "select_supported_connectors");
  ExpectOutcome(configureErrorResponse("r1", ErrConfigPermission), "CONFIG_PERMISSION", "check_permissions");
  // Same text, different error: not recognised.
  ExpectOutcome(configureErrorResponse("r1", base::Error("CONFIG_CONFLICT")), "DAEMON_ERROR",
                "retry_or_check_daemon_status");
}

TEST(ErrorMappings, PairingAndOnboarding) {
  contracts::OnboardingStatus status;
  // The reason is padded and upper case; TrimLower folds it to a known reason, and the code comes
  // back in lower case.
  status.reason_code = "  PAIRING_CONFLICT ";
  ExpectOutcome(pairingFailureResponse("r1", status), "pairing_conflict", "retry");
  // This reason is not in the pairing table, so it falls back to the onboarding-unavailable
  // answer.
  status.reason_code = "revoked";
  ExpectOutcome(pairingFailureResponse("r1", status), "LOGIN_UNAVAILABLE", "configure_login");
  status.reason_code = "DEVICE_IDENTITY_REPAIR_REQUIRED";
  ExpectOutcome(pairingFailureResponse("r1", status), "device_identity_repair_required", "pair_again");
  status.reason_code = "binding_environment_mismatch";
  ExpectOutcome(pairingFailureResponse("r1", status), "binding_environment_mismatch", "pair_again");

  // The pairing failure is wrapped to show it is still found inside the chain; its recovery word
  // matches the table entry for this reason.
  auto failure = identity::PairingFailure{"device_identity_unavailable", "retry_foreground_setup", false};
  ExpectOutcome(onboardingErrorResponse("r1", base::Wrap(failure.ToError(), "start")),
                "device_identity_unavailable", "retry_foreground_setup");
  ExpectOutcome(onboardingErrorResponse("r1", identity::ErrOnboardingInProgress), "LOGIN_IN_PROGRESS",
                "wait_for_login");
  ExpectOutcome(onboardingErrorResponse("r1", identity::ErrBrowserOpen), "LOGIN_BROWSER_OPEN_FAILED",
                "open_browser_and_retry");
  ExpectOutcome(onboardingErrorResponse("r1", identity::ErrAlreadyAuthenticated),
                "LOGIN_ALREADY_AUTHENTICATED", "sign_out_before_switching");
  ExpectOutcome(onboardingErrorResponse("r1", base::Error("boom")), "LOGIN_UNAVAILABLE", "configure_login");

  // A failed signed call: only a verification failure has a row of its own.
  const identity::RuntimeFailure unverified("DEVICE_VERIFICATION_FAILED", false, 200);
  // The runtime failure sits inside a WrapKind error and is still recognised by its code.
  ExpectOutcome(onboardingErrorResponse("r1", base::WrapKind(identity::ErrOnboardingUnavailable,
                                                             unverified.ToError())),
                "device_verification_failed", "pair_again");
  // Any other runtime code has no row of its own and ends at LOGIN_UNAVAILABLE.
  const identity::RuntimeFailure unavailable("DEVICE_AUTHORIZATION_UNAVAILABLE", true, 0);
  ExpectOutcome(onboardingErrorResponse("r1", unavailable.ToError()), "LOGIN_UNAVAILABLE",
                "configure_login");
}

TEST(ErrorMappings, PullRequestOutcomesAndGeneric) {
  ExpectOutcome(
      pullRequestOutcomeErrorResponse("r1", base::Wrap(contracts::ErrPullRequestOutcomeInvalid, "x")),
      "SCHEMA_INVALID", "correct_request_payload", "/payload");
  ExpectOutcome(pullRequestOutcomeErrorResponse("r1", contracts::ErrPullRequestOutcomeUnavailable),
                "TELEMETRY_UNAVAILABLE", "start_or_restart_daemon");
  ExpectOutcome(pullRequestOutcomeErrorResponse("r1", base::Error("io")), "TELEMETRY_REJECTED",
                "retry_or_check_daemon_status");
  ExpectOutcome(connectorRefreshErrorResponse("r1"), "CONNECTOR_REFRESH_FAILED", "retry_refresh");
  ExpectOutcome(errorResponse("r1", base::Error("disk")), "DAEMON_ERROR", "retry_or_check_daemon_status");

  // A contract error passes as it is; its own request id stays, an empty
  // one takes the request's.
  contracts::ContractError own{"QUOTA", "/x", "other", "wait"};
  auto kept = errorResponse("r1", HandlerFailure(own));
  // The whole contract error compares equal, including its pointer and its own request id "other".
  EXPECT_EQ(*kept.error, own);
  own.request_id.clear();
  EXPECT_EQ(errorResponse("r1", HandlerFailure(own)).error->request_id, "r1");
}

TEST(DecodeStrict, EmptyObjectPayload) {
  EmptyPayload empty;
  // White space around the empty object, and inside its braces, is allowed.
  EXPECT_TRUE(decodeStrict(" \n{ }\t", empty));
  // The refused inputs cover empty and blank text, non-object JSON, a second value, trailing text,
  // an unknown member, a quoted object and an unclosed brace.
  for (std::string_view bad : {"", "   ", "null", "[]", "{}{}", "{} x", "{\"a\":1}", "\"{}\"", "{"}) {
    EXPECT_FALSE(decodeStrict(bad, empty)) << bad;
  }
  // The two error texts tell a non-object payload apart from trailing data.
  EXPECT_EQ(decodeStrict("[]", empty).error().Text(), "payload must be a JSON object");
  EXPECT_EQ(decodeStrict("{} {}", empty).error().Text(), "payload must contain exactly one JSON value");
}

TEST(DecodeStrict, MembersMatchExactlyOrWithoutLetterCase) {
  contracts::PullRequestOutcomeRequest request;
  // "Connector_ID" matches connector_id without regard to letter case.
  ASSERT_TRUE(decodeStrict(R"({"Connector_ID":"codex","pr_url":"u"})", request));
  EXPECT_EQ(request.connector_id, "codex");
  // One unknown member fails the whole decode.
  EXPECT_FALSE(decodeStrict(R"({"connector_id":"codex","extra":1})", request));
  // A member of the wrong type is refused as well.
  EXPECT_FALSE(decodeStrict(R"({"connector_id":5})", request));
}

TEST(NormalizeConnectorIDs, OrderAndRefusals) {
  // Duplicates collapse, and the result follows the fixed order, not the input order.
  EXPECT_EQ(*normalizeConnectorIDs({"claude_code", "codex", "claude_code"}),
            (std::vector<std::string>{"codex", "claude_code"}));
  EXPECT_EQ(*normalizeConnectorIDs({"github_copilot", "codex", "codex"}),
            (std::vector<std::string>{"codex", "github_copilot"}));
  // An empty list, a wrong case, an empty id and a space-padded id are all refused with
  // ErrConfigConflict.
  for (const auto& bad : std::vector<std::vector<std::string>>{{}, {"Codex"}, {""}, {"codex", " codex"}}) {
    auto r = normalizeConnectorIDs(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrConfigConflict));
  }
}

TEST(SafeDashboardURL, OnlyTheDashboardRoot) {
  EXPECT_TRUE(safeDashboardURL(kDefaultDashboardURL));
  // An explicit port 443 and an upper-case scheme are both accepted.
  EXPECT_TRUE(safeDashboardURL("https://app.parvel.com:443/"));
  EXPECT_TRUE(safeDashboardURL("HTTPS://app.parvel.com/"));
  // Refused: a missing path slash, another port, a non-root path, a query, a fragment, user
  // information, plain http, another host, a host with an added suffix, empty input and a missing
  // scheme.
  for (std::string_view bad :
       {"https://app.parvel.com", "https://app.parvel.com:8443/", "https://app.parvel.com/home",
        "https://app.parvel.com/?a=1", "https://app.parvel.com/#x", "https://u@app.parvel.com/",
        "http://app.parvel.com/", "https://evil.example/", "https://app.parvel.com.evil/", "",
        "app.parvel.com/"}) {
    EXPECT_FALSE(safeDashboardURL(bad)) << bad;
  }
}

}  // namespace
}  // namespace parvel::core
