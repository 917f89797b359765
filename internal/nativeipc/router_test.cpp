/*
 * Tests the router through Handle and HandleEnvelope, using a fake daemon and fake wired functions
 * that record what they receive in the fixture's fields. The tests cover role allow-lists,
 * envelope validation, contract-error mapping, the update, upgrade, restart and uninstall
 * operations, the uninstall fence and its lock order, and the cases where the envelope path sends
 * no reply. Each test builds its own Router from Config(), so the never-cleared fence state cannot
 * carry over from one test to the next. A last test checks the mapping from signing identifier to
 * role.
 */
#include "internal/nativeipc/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "internal/nativeipc/caller_role.h"

namespace parvel::nativeipc {
namespace {

using contracts::ContractError;
using contracts::IpcRequest;
using contracts::IpcResponse;

// Stands in for the core daemon: it counts calls, keeps the last request and answers a copy of
// `answer`.
class FakeDaemon : public contracts::ContractHandler {
 public:
  IpcResponse HandleContext(const base::Context&, const IpcRequest& request) override {
    ++calls;
    last = request;
    IpcResponse r = answer;
    r.schema_version = 1;
    // An empty id becomes "inner-id", so a test can see that the router replaces the inner
    // response's id with the request's own id.
    if (r.request_id.empty()) r.request_id = "inner-id";
    return r;
  }
  IpcResponse answer{.schema_version = 1, .request_id = "", .payload = R"({"state":"running"})",
                     .error = std::nullopt};
  std::atomic<int> calls = 0;
  IpcRequest last;
};

// Most refusals reduce to one of these two errors: validation failures and refused operations give
// kIncompatible, while oversized data and unmapped contract codes give kNetwork.
const Error kIncompatible{"incompatible_version", "replace_application"};
const Error kNetwork{"network_unavailable", "retry"};

// Builds a protocol-1 request with the fixed id "req-1". The payload defaults to "{}", the empty
// object that most of the router's own operations require.
Request Req(std::string op, std::string payload = "{}") {
  return Request{1, "req-1", std::move(op), std::move(payload)};
}

class RouterTest : public ::testing::Test {
 protected:
  // Wires every function, and each one records its arguments in the fixture. A test clears single
  // members to reach the missing-function paths.
  RouterConfig Config() {
    RouterConfig c;
    c.daemon = &daemon_;
    c.service_version = "0.0.67";
    c.memory_handle = [this](const base::Context&, const IpcRequest& r) {
      ++memory_calls_;
      return IpcResponse{.schema_version = 1, .request_id = r.request_id, .payload = R"({"status":"ready"})",
                         .error = std::nullopt};
    };
    c.prepare_restart = [this](const base::Context&, std::string_view version, uint64_t protocol)
        -> base::Result<std::string> {
      // Records "version/protocol", e.g. "0.0.68/1" when the router passes protocol version 1.
      restart_args_ = std::string(version) + "/" + std::to_string(protocol);
      // Answers restart_state_, so a test can set a state other than "restart_ready" and expect
      // restart_failed.
      return restart_state_;
    };
    c.upgrade_status = [](const base::Context&) {
      upgrades::Status s;
      s.state = "idle";
      return s;
    };
    c.upgrade_run = [this](const base::Context&, std::string_view source, std::string_view target,
                           bool retry) {
      // Encodes the arguments as "source>target", with "!" when retry is set, e.g.
      // "0.0.66>0.0.67!".
      run_args_ = std::string(source) + ">" + std::string(target) + (retry ? "!" : "");
      upgrades::Status s;
      s.state = "completed";
      s.result = "migrated";
      return s;
    };
    c.check_updates = [](const base::Context&) -> base::Result<std::string> {
      return std::string(R"({"state":"up_to_date"})");
    };
    c.prepare_uninstall = [this](const base::Context&) -> base::Result<bool> {
      ++uninstall_calls_;
      // When uninstall_error_ is set, preparation fails with it; otherwise it reports that
      // administrator clean-up is required.
      if (uninstall_error_) return base::Fail(*uninstall_error_);
      return true;
    };
    return c;
  }

  // Uses a background context with no deadline, so no test depends on timing inside Handle.
  Response Handle(Router& router, std::string_view role, const Request& request) {
    return router.Handle(base::Context::Background(), role, request);
  }

  FakeDaemon daemon_;
  std::atomic<int> memory_calls_ = 0;
  std::atomic<int> uninstall_calls_ = 0;
  std::optional<base::Error> uninstall_error_;
  std::string restart_state_ = "restart_ready";
  std::string restart_args_;
  std::string run_args_;
};

// Roles are compared exactly: "UI", "admin" and the empty role are refused just like operations
// outside a known role. No refused request reaches the daemon or the memory handler.
TEST_F(RouterTest, RefusesOperationsOutsideTheRole) {
  Router router(Config());
  struct Case {
    std::string_view role;
    std::string_view op;
  };
  const Case refused[] = {
      {kRoleUI, "outcome.pr.record"},   {kRoleUI, "daemon.stop"},      {kRoleUI, "memory.hook"},
      {kRoleOutcomeReporter, "status.get"}, {kRoleMemoryHook, "settings.get"}, {"admin", "status.get"},
      {"", "status.get"},               {"UI", "status.get"},
  };
  for (const auto& c : refused) {
    Response r = Handle(router, c.role, Req(std::string(c.op)));
    EXPECT_EQ(r.error, kIncompatible) << c.role << " " << c.op;
    EXPECT_EQ(r.payload, "");
  }
  EXPECT_EQ(daemon_.calls, 0);
  EXPECT_EQ(memory_calls_, 0);
}

// Both checks come before dispatch (the daemon count stays 0). A payload one byte over
// kMaxPayloadBytes maps to network_unavailable, and protocol version 2 maps to
// incompatible_version.
TEST_F(RouterTest, ValidatesTheEnvelopeFirst) {
  Router router(Config());
  Request big = Req("status.get", std::string(kMaxPayloadBytes + 1, ' '));
  EXPECT_EQ(Handle(router, kRoleUI, big).error, kNetwork);
  Request v2 = Req("status.get");
  v2.protocol_version = 2;
  EXPECT_EQ(Handle(router, kRoleUI, v2).error, kIncompatible);
  EXPECT_EQ(daemon_.calls, 0);
}

TEST_F(RouterTest, HandsContractOperationsOn) {
  Router router(Config());
  // An empty payload is passed to the daemon unchanged rather than being replaced with "{}", as
  // the check on daemon_.last.payload shows.
  Response r = Handle(router, kRoleUI, Req("status.get", ""));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.payload, R"({"state":"running"})");
  EXPECT_EQ(r.request_id, "req-1");  // never the inner response's id
  EXPECT_EQ(r.service_version, "0.0.67");
  EXPECT_EQ(r.protocol_version, 1u);
  EXPECT_EQ(daemon_.last.schema_version, 1u);
  EXPECT_EQ(daemon_.last.request_id, "req-1");
  EXPECT_EQ(daemon_.last.operation, "status.get");
  EXPECT_EQ(daemon_.last.payload, "");

  r = Handle(router, kRoleOutcomeReporter, Req("outcome.pr.record", R"({"connector_id":"codex"})"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(daemon_.last.payload, R"({"connector_id":"codex"})");

  r = Handle(router, kRoleMemoryHook, Req("memory.status"));
  EXPECT_EQ(r.payload, R"({"status":"ready"})");
  EXPECT_EQ(memory_calls_, 1);
  EXPECT_EQ(daemon_.calls, 2);

  // A successful daemon answer is still size-checked: 70000 bytes turns into an error with an
  // empty payload, not a truncated payload.
  daemon_.answer.payload = std::string(70000, ' ');
  r = Handle(router, kRoleUI, Req("status.get"));
  EXPECT_EQ(r.error, kNetwork);
  EXPECT_EQ(r.payload, "");
}

// With the daemon and the memory handler both absent, both contract routes answer the same native
// error instead of calling through a null handler.
TEST_F(RouterTest, MissingHandlersAnswerSecureStorageUnavailable) {
  RouterConfig c = Config();
  c.daemon = nullptr;
  c.memory_handle = nullptr;
  Router router(std::move(c));
  const Error want{"secure_storage_unavailable", "retry_foreground_setup"};
  EXPECT_EQ(Handle(router, kRoleUI, Req("status.get")).error, want);
  EXPECT_EQ(Handle(router, kRoleMemoryHook, Req("memory.hook")).error, want);
}

// Upper-case table codes match only exactly: "config_conflict" falls through to
// network_unavailable. The pairing and setup codes match after lowering: "Revoked" becomes
// "revoked" / "pair_again". Unknown codes such as "DAEMON_ERROR" become network_unavailable.
TEST_F(RouterTest, MapsContractErrors) {
  struct Case {
    std::string code;
    Error want;
  };
  const Case cases[] = {
      {"CONFIG_CONFLICT", {"CONFIG_CONFLICT", "select_supported_connectors"}},
      {"config_conflict", kNetwork},
      {"CONFIG_CHANGED", {"CONFIG_CHANGED", "repeat_preview"}},
      {"PREVIEW_EXPIRED", {"PREVIEW_EXPIRED", "repeat_preview"}},
      {"CONFIG_PERMISSION", {"CONFIG_PERMISSION", "check_permissions"}},
      {"Revoked", {"revoked", "pair_again"}},
      {"UNBOUND", {"unbound", "pair_again"}},
      {"device_verification_failed", {"device_verification_failed", "pair_again"}},
      {"binding_environment_mismatch", {"binding_environment_mismatch", "pair_again"}},
      {"device_identity_repair_required", {"device_identity_repair_required", "pair_again"}},
      {"INCOMPATIBLE_VERSION", kIncompatible},
      {"background_item_disabled", {"background_item_disabled", "enable_background_item"}},
      {"secure_storage_unavailable", {"secure_storage_unavailable", "retry_foreground_setup"}},
      {"device_identity_unavailable", {"device_identity_unavailable", "retry_foreground_setup"}},
      {"pairing_conflict", {"pairing_conflict", "retry"}},
      {"network_unavailable", kNetwork},
      {"SCHEMA_INVALID", kNetwork},
      {"DAEMON_ERROR", kNetwork},
      {"LOGIN_UNAVAILABLE", kNetwork},
      {"restart_failed", kNetwork},
  };
  Router router(Config());
  for (const auto& c : cases) {
    // The answer carries both a payload and an error with a different id. Only the error counts:
    // the payload is dropped, and the id stays the request's own.
    daemon_.answer.payload = R"({"ignored":true})";
    daemon_.answer.error = ContractError{c.code, "/payload", "other-id", "something"};
    Response r = Handle(router, kRoleUI, Req("settings.get"));
    EXPECT_EQ(r.error, c.want) << c.code;
    EXPECT_EQ(r.payload, "") << c.code;
    EXPECT_EQ(r.request_id, "req-1");
  }
}

// Only a single empty JSON object is accepted, and whitespace around it is allowed. "null", an
// empty payload, an array, an object with members, or a second value is refused. A failing check
// becomes network_unavailable and an absent one incompatible_version.
TEST_F(RouterTest, UpdateCheckNeedsAnEmptyObject) {
  Router router(Config());
  Response r = Handle(router, kRoleUI, Req("updates.check", " {} "));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.payload, R"({"state":"up_to_date"})");
  for (std::string payload : {"null", "", "[]", R"({"force":true})", "{}{}"}) {
    EXPECT_EQ(Handle(router, kRoleUI, Req("updates.check", payload)).error, kIncompatible) << payload;
  }

  RouterConfig failing = Config();
  failing.check_updates = [](const base::Context&) -> base::Result<std::string> {
    return base::Fail("appcast_unavailable");
  };
  Router failing_router(std::move(failing));
  EXPECT_EQ(Handle(failing_router, kRoleUI, Req("updates.check")).error, kNetwork);

  RouterConfig absent = Config();
  absent.check_updates = nullptr;
  Router absent_router(std::move(absent));
  EXPECT_EQ(Handle(absent_router, kRoleUI, Req("updates.check")).error, kIncompatible);
}

// upgrade.status accepts "null" or "{}", but not an empty payload or an object with members. The
// status is written with only its set members, as the idle answer shows.
TEST_F(RouterTest, UpgradeStatusAndRun) {
  Router router(Config());
  Response r = Handle(router, kRoleUI, Req("upgrade.status", "null"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.payload, R"({"state":"idle"})");
  EXPECT_FALSE(Handle(router, kRoleUI, Req("upgrade.status", "{}")).error);
  EXPECT_EQ(Handle(router, kRoleUI, Req("upgrade.status", "")).error, kIncompatible);
  EXPECT_EQ(Handle(router, kRoleUI, Req("upgrade.status", R"({"x":1})")).error, kIncompatible);

  const std::string refused[] = {
      R"({"source_version":"0.0.66","target_version":"0.0.68"})",
      R"({"source_version":"1.2","target_version":"0.0.67"})",
      R"({"source_version":"01.2.3","target_version":"0.0.67"})",
      R"({"target_version":"0.0.67"})",
      R"({"source_version":"0.0.66","target_version":"0.0.67","extra":1})",
      R"({"source_version":"0.0.66","target_version":"0.0.67","retry_failed":"yes"})",
      "null",
      "",
  };
  // Every refused run payload answers incompatible_version before upgrade_run is called, which is
  // why run_args_ stays empty afterwards.
  for (const auto& payload : refused) {
    EXPECT_EQ(Handle(router, kRoleUI, Req("upgrade.run", payload)).error, kIncompatible) << payload;
  }
  EXPECT_EQ(run_args_, "");

  r = Handle(router, kRoleUI,
             Req("upgrade.run", R"({"source_version":"0.0.66","target_version":"0.0.67","retry_failed":true})"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.payload, R"({"state":"completed","result":"migrated"})");
  EXPECT_EQ(run_args_, "0.0.66>0.0.67!");
}

TEST_F(RouterTest, PrepareRestart) {
  Router router(Config());
  // The agent version is passed with protocol version 1, and a "restart_ready" state becomes the
  // payload {"state":"restart_ready"}.
  Response r = Handle(router, kRoleUI, Req("agent.prepare_restart", R"({"agent_version":"0.0.68"})"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.payload, R"({"state":"restart_ready"})");
  // Checking the size fixes the exact bytes: 25 is the length of the record with no whitespace at
  // all.
  EXPECT_EQ(r.payload.size(), 25u);
  EXPECT_EQ(restart_args_, "0.0.68/1");

  // An empty object, an empty agent_version, an empty payload and an extra member are each refused
  // before prepare_restart runs.
  for (std::string payload : {"{}", R"({"agent_version":""})", "", R"({"agent_version":"1","x":2})"}) {
    EXPECT_EQ(Handle(router, kRoleUI, Req("agent.prepare_restart", payload)).error, kIncompatible)
        << payload;
  }
  restart_state_ = "restart_pending";
  EXPECT_EQ(Handle(router, kRoleUI, Req("agent.prepare_restart", R"({"agent_version":"0.0.68"})")).error,
            (Error{"restart_failed", "retry"}));
}

// A failure wrapping ErrUninstallLegacyKeychain gets its own code, and any other failure gets the
// connector code. A failed preparation sets no fence. After a success, connector apply and restore
// and every memory_hook request answer uninstall_in_progress, while status, preview and further
// preparations still run.
TEST_F(RouterTest, UninstallPreparationFencesTheSensitiveOperations) {
  Router router(Config());
  uninstall_error_ = base::Wrap(ErrUninstallLegacyKeychain, "delete item");
  EXPECT_EQ(Handle(router, kRoleUI, Req("application.uninstall.prepare")).error,
            (Error{"uninstall_legacy_keychain_cleanup_failed", "retry"}));
  uninstall_error_ = base::Error("connector cleanup failed");
  EXPECT_EQ(Handle(router, kRoleUI, Req("application.uninstall.prepare")).error,
            (Error{"uninstall_connector_cleanup_failed", "retry"}));
  // Failures do not fence.
  EXPECT_FALSE(Handle(router, kRoleUI, Req("connector.configure.apply")).error);
  // Unlike upgrade.status, preparation refuses "null": it takes only the empty object.
  EXPECT_EQ(Handle(router, kRoleUI, Req("application.uninstall.prepare", "null")).error, kIncompatible);

  uninstall_error_.reset();
  Response r = Handle(router, kRoleUI, Req("application.uninstall.prepare"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.payload, R"({"administrator_cleanup_required":true})");

  const Error in_progress{"uninstall_in_progress", "retry"};
  EXPECT_EQ(Handle(router, kRoleUI, Req("connector.configure.apply")).error, in_progress);
  EXPECT_EQ(Handle(router, kRoleUI, Req("connector.configure.restore")).error, in_progress);
  EXPECT_EQ(Handle(router, kRoleMemoryHook, Req("memory.hook")).error, in_progress);
  EXPECT_EQ(Handle(router, kRoleMemoryHook, Req("memory.status")).error, in_progress);
  EXPECT_FALSE(Handle(router, kRoleUI, Req("status.get")).error);
  EXPECT_FALSE(Handle(router, kRoleUI, Req("connector.configure.preview")).error);
  // A repeated preparation calls prepare_uninstall again rather than answering from the remembered
  // state.
  int before = uninstall_calls_;
  EXPECT_FALSE(Handle(router, kRoleUI, Req("application.uninstall.prepare")).error);
  EXPECT_EQ(uninstall_calls_, before + 1);

  // Without an uninstall preparation there is no fence at all.
  RouterConfig c = Config();
  // With no prepare_uninstall wired, the operation is refused and memory_hook requests keep
  // flowing, because the fence can never be set.
  c.prepare_uninstall = nullptr;
  Router plain(std::move(c));
  EXPECT_EQ(Handle(plain, kRoleUI, Req("application.uninstall.prepare")).error, kIncompatible);
  EXPECT_FALSE(Handle(plain, kRoleMemoryHook, Req("memory.hook")).error);
}

// Latches hold the memory relay inside its handler while the uninstall request starts. The
// expected event order shows that preparation waits on the same lock until the relay finishes, so
// the fence never goes up under a relay that is already running.
TEST_F(RouterTest, UninstallWaitsForARunningMemoryRelay) {
  std::latch entered(1), release(1);
  std::vector<std::string> events;
  std::mutex events_mu;
  auto record = [&](std::string e) {
    std::lock_guard lock(events_mu);
    events.push_back(std::move(e));
  };
  RouterConfig c = Config();
  c.memory_handle = [&](const base::Context&, const IpcRequest& r) {
    record("memory-start");
    entered.count_down();
    release.wait();
    record("memory-end");
    return IpcResponse{.schema_version = 1, .request_id = r.request_id, .payload = "{}", .error = std::nullopt};
  };
  c.prepare_uninstall = [&](const base::Context&) -> base::Result<bool> {
    record("uninstall");
    // Answers false (no administrator clean-up needed); only the order of events matters here.
    return false;
  };
  Router router(std::move(c));
  std::thread memory([&] { Handle(router, kRoleMemoryHook, Req("memory.hook")); });
  entered.wait();
  std::thread uninstall([&] { Handle(router, kRoleUI, Req("application.uninstall.prepare")); });
  release.count_down();
  memory.join();
  uninstall.join();
  EXPECT_EQ(events, (std::vector<std::string>{"memory-start", "memory-end", "uninstall"}));
}

// A refused operation still gets an encoded error reply. An undecodable envelope (protocol version
// 2, or "{}" trailing the envelope) or one longer than kMaxRequestEnvelopeBytes gets std::nullopt.
// Spaces up to exactly the limit are still accepted, so trailing whitespace is allowed and the
// limit is inclusive.
TEST_F(RouterTest, HandleEnvelopeAnswersOrStaysSilent) {
  Router router(Config());
  auto request = EncodeRequest(Req("status.get"));
  ASSERT_TRUE(request);
  auto reply = router.HandleEnvelope(kRoleUI, *request);
  ASSERT_TRUE(reply);
  auto response = DecodeResponse(*reply);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->request_id, "req-1");
  EXPECT_EQ(response->payload, R"({"state":"running"})");

  // A refused operation is answered, not dropped.
  reply = router.HandleEnvelope(kRoleOutcomeReporter, *request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(DecodeResponse(*reply)->error, kIncompatible);

  // Undecodable or oversized envelopes get no reply.
  EXPECT_FALSE(router.HandleEnvelope(kRoleUI, R"({"protocol_version":2,"request_id":"r","operation":"status.get"})"));
  EXPECT_FALSE(router.HandleEnvelope(kRoleUI, *request + "{}"));
  std::string padded = *request + std::string(kMaxRequestEnvelopeBytes - request->size(), ' ');
  EXPECT_TRUE(router.HandleEnvelope(kRoleUI, padded));
  EXPECT_FALSE(router.HandleEnvelope(kRoleUI, padded + " "));

  // A payload near the payload limit grows past the response envelope limit
  // in base64: no reply.
  daemon_.answer.payload = std::string(60000, ' ');
  EXPECT_FALSE(router.HandleEnvelope(kRoleUI, *request));
}

// The mapping is exact and case-sensitive: an identifier that only shares the app's prefix, or
// differs only in case, gets no role.
TEST(CallerRoleTest, SigningIdentifiers) {
  EXPECT_EQ(RoleForSigningIdentifier("com.parvel.app"), kRoleUI);
  EXPECT_EQ(RoleForSigningIdentifier("com.parvel.app.outcome-reporter"), kRoleOutcomeReporter);
  EXPECT_EQ(RoleForSigningIdentifier("com.parvel.memory-hook"), kRoleMemoryHook);
  EXPECT_FALSE(RoleForSigningIdentifier("com.parvel.app.agent"));
  EXPECT_FALSE(RoleForSigningIdentifier("COM.PARVEL.APP"));
}

}  // namespace
}  // namespace parvel::nativeipc
