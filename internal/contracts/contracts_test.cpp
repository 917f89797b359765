/*
 * Table tests of the contract layer: which caller role may send which operation, the envelope and
 * connector-snapshot validators, the text form of ContractError, and JSON encoding and decoding of
 * records. Each table row starts from a fixed input, applies one change and checks the first error
 * reported, so rows that hold several faults pin the order in which the validators check members.
 * The record tests fix member order and omission in ToJson, and the tolerant and strict reading of
 * unknown members in FromJson.
 */
#include "internal/contracts/contracts.h"

#include <gtest/gtest.h>

#include "internal/contracts/operations.h"
#include "internal/contracts/validate.h"

namespace parvel::contracts {
namespace {

// Each row gives the expected answer of all four role checks; the last two rows show that names
// compare with letter case and that the empty name is refused by every role.
TEST(OperationsTest, AllowListsByRole) {
  struct Case {
    std::string_view op;
    bool core, ui, outcome, memory;
  };
  const Case cases[] = {
      {"status.get", true, true, false, false},
      {"onboarding.start", true, true, false, false},
      {"onboarding.reassignment_status", true, true, false, false},
      {"connector.configure.apply", true, true, false, false},
      {"diagnostics.export", true, true, false, false},
      {"dashboard.open", true, true, false, false},
      {"outcome.pr.record", true, false, true, false},
      {"daemon.stop", true, false, false, false},
      {"agent.prepare_restart", false, true, false, false},
      {"application.uninstall.prepare", false, true, false, false},
      {"upgrade.status", false, true, false, false},
      {"upgrade.run", false, true, false, false},
      {"updates.check", false, true, false, false},
      {"memory.hook", false, false, false, true},
      {"memory.status", false, false, false, true},
      {"Status.get", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IpcOperationKnown(c.op), c.core) << c.op;
    EXPECT_EQ(NativeUIOperationAllowed(c.op), c.ui) << c.op;
    EXPECT_EQ(NativeOutcomeReporterOperationAllowed(c.op), c.outcome) << c.op;
    EXPECT_EQ(NativeMemoryHookOperationAllowed(c.op), c.memory) << c.op;
  }
}

// Each failing request holds more faults than the one expected, so the table fixes the check
// order: schema version, then request id, then operation.
TEST(OperationsTest, ValidateIpcRequestFirstFaultWins) {
  struct Case {
    IpcRequest request;
    std::optional<std::string> pointer;
  };
  const Case cases[] = {
      {{1, "r1", "status.get", ""}, std::nullopt},
      {{2, "", "nope", ""}, "/schema_version"},
      {{1, "", "nope", ""}, "/request_id"},
      {{1, "r1", "STATUS.GET", ""}, "/operation"},
  };
  for (const auto& c : cases) {
    auto err = ValidateIpcRequest(c.request);
    // ASSERT rather than EXPECT, because the lines below dereference c.pointer only when an error
    // is present.
    ASSERT_EQ(err.has_value(), c.pointer.has_value()) << c.request.operation;
    if (err) {
      EXPECT_EQ(err->code, "SCHEMA_INVALID");
      EXPECT_EQ(err->json_pointer, *c.pointer);
      // The error echoes the request's own id, even the empty one of the second and third rows.
      EXPECT_EQ(err->request_id, c.request.request_id);
      // Envelope errors carry no recovery word.
      EXPECT_EQ(err->recovery, "");
    }
  }
}

// A snapshot that passes ValidateConnectorSnapshot; installed and running keep their defaults,
// which the "running not installed" row needs to be false.
ConnectorSnapshot ValidSnapshot() {
  ConnectorSnapshot s;
  s.schema_version = 1;
  s.connector_id = "codex";
  s.provider = "openai";
  s.surface = "cli";
  s.status = "ready";
  s.version = "1.2.3";
  // The two levels fill capability.telemetry then capability.control, as the encoded form in
  // RecordsTest shows.
  s.capability = {"full", "partial"};
  s.updated_at = "2025-01-02T03:04:05.123Z";
  return s;
}

// Rows probe the edges: a bare date falls in the required group and points at "/", "Desktop" fails
// on letter case, and 64 samples or a sample of exactly 1 pass while 65 samples or 1.0000001 fail.
TEST(ValidateConnectorSnapshotTest, Table) {
  struct Case {
    std::string_view name;
    std::function<void(ConnectorSnapshot&)> change;
    std::string_view pointer;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](ConnectorSnapshot&) {}, ""},
      {"schema 2", [](ConnectorSnapshot& s) { s.schema_version = 2; }, "/"},
      {"date only", [](ConnectorSnapshot& s) { s.updated_at = "2025-01-02"; }, "/"},
      {"empty status", [](ConnectorSnapshot& s) { s.status = ""; }, "/"},
      {"surface case", [](ConnectorSnapshot& s) { s.surface = "Desktop"; }, "/surface"},
      {"empty control", [](ConnectorSnapshot& s) { s.capability.control = ""; }, "/capability"},
      {"running not installed", [](ConnectorSnapshot& s) { s.running = true; }, "/running"},
      {"neither", [](ConnectorSnapshot& s) { s.installed = false; }, ""},
      {"otel", [](ConnectorSnapshot& s) { s.otel_support = "maybe"; }, "/otel_support"},
      {"configuration", [](ConnectorSnapshot& s) { s.configuration = "done"; }, "/configuration"},
      {"telemetry", [](ConnectorSnapshot& s) { s.telemetry_state = "seen"; }, "/telemetry_state"},
      {"mode", [](ConnectorSnapshot& s) { s.configuration_mode = "read"; }, "/configuration_mode"},
      {"last seen", [](ConnectorSnapshot& s) { s.last_seen = "yesterday"; }, "/last_seen"},
      {"64 samples", [](ConnectorSnapshot& s) { s.aggregate_samples.assign(64, 0.5); }, ""},
      {"65 samples", [](ConnectorSnapshot& s) { s.aggregate_samples.assign(65, 0.5); }, "/aggregate_samples"},
      {"one", [](ConnectorSnapshot& s) { s.aggregate_samples = {1.0}; }, ""},
      {"above one", [](ConnectorSnapshot& s) { s.aggregate_samples = {1.0000001}; }, "/aggregate_samples"},
      {"negative", [](ConnectorSnapshot& s) { s.aggregate_samples = {-0.0001}; }, "/aggregate_samples"},
      {"nan", [](ConnectorSnapshot& s) { s.aggregate_samples = {std::nan("")}; }, "/aggregate_samples"},
      {"two faults",
       [](ConnectorSnapshot& s) {
         // Both members are wrong; only the earlier check, surface, may be reported.
         s.surface = "web";
         s.last_seen = "x";
       },
       "/surface"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so no change carries into the next case.
    ConnectorSnapshot s = ValidSnapshot();
    c.change(s);
    auto err = ValidateConnectorSnapshot(s);
    if (c.pointer.empty()) {
      EXPECT_FALSE(err.has_value()) << c.name;
    } else {
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_EQ(err->code, "SCHEMA_INVALID") << c.name;
      EXPECT_EQ(err->json_pointer, c.pointer) << c.name;
    }
  }
}

// The pointer part appears only when json_pointer is set, "request=" is written even when the id
// is empty, and recovery never appears in the text.
TEST(ContractErrorTest, Text) {
  ContractError e{.code = "DAEMON_ERROR", .json_pointer = "", .request_id = "r1", .recovery = "retry"};
  EXPECT_EQ(e.ErrorText(), "DAEMON_ERROR request=r1");
  e.json_pointer = "/payload";
  EXPECT_EQ(e.ErrorText(), "DAEMON_ERROR pointer=/payload request=r1");
  e.request_id = "";
  EXPECT_EQ(e.ErrorText(), "DAEMON_ERROR pointer=/payload request=");
}

// The failed response leaves out its empty payload and the snapshot leaves out its unset optional
// members, yet the config change writes empty data_categories and settings as null, and an empty
// PolicySnapshot writes every member.
TEST(RecordsTest, EncodeInDeclaredOrderWithOmissions) {
  IpcResponse failed{.schema_version = 1,
                     .request_id = "r1",
                     .payload = "",
                     .error = ContractError{"SCHEMA_INVALID", "/payload", "r1", "correct_request_payload"}};
  EXPECT_EQ(ToJson(failed),
            R"({"schema_version":1,"request_id":"r1","error":{"code":"SCHEMA_INVALID",)"
            R"("json_pointer":"/payload","request_id":"r1","recovery":"correct_request_payload"}})");
  // The payload is JSON text and is written inline, not as a quoted string.
  EXPECT_EQ(ToJson(IpcRequest{1, "r2", "status.get", R"({"a":[1,2]})"}),
            R"({"schema_version":1,"request_id":"r2","operation":"status.get","payload":{"a":[1,2]}})");

  ConnectorSnapshot s = ValidSnapshot();
  EXPECT_EQ(ToJson(s),
            R"({"schema_version":1,"connector_id":"codex","provider":"openai","surface":"cli",)"
            R"("status":"ready","version":"1.2.3","capability":{"telemetry":"full","control":"partial"},)"
            R"("updated_at":"2025-01-02T03:04:05.123Z"})");

  ConnectorConfigChange change;
  change.connector_id = "codex";
  change.mode = "write";
  EXPECT_EQ(ToJson(change),
            R"({"connector_id":"codex","mode":"write","data_categories":null,)"
            R"("capability":{"telemetry":"","control":""},"settings":null})");
  // workload_id is written under the name "project_id".
  Attribution attribution;
  attribution.workload_id = "w1";
  attribution.fallback = "member";
  EXPECT_EQ(ToJson(attribution),
            R"({"project_id":"w1","fallback":"member"})");
  EXPECT_EQ(ToJson(PolicySnapshot{}),
            R"({"schema_version":0,"policy_id":"","version":0,"expires_at":"","safety_mode":"","payload":null})");
}

// By default, unknown members such as "extra" and "more" are skipped and names match regardless of
// letter case ("RECOVERY" fills recovery); kRefuse rejects this text for its unknown members, but
// still accepts a differently cased known name such as "Connector_ID".
TEST(RecordsTest, ReadsTolerantlyOrStrictly) {
  const std::string text =
      R"({"schema_version":1,"request_id":"r1","payload":{"pr_number":7},"extra":true,)"
      R"("error":{"code":"revoked","RECOVERY":"pair_again","more":1}})";
  auto tolerant = FromJson<IpcResponse>(text);
  ASSERT_TRUE(tolerant) << tolerant.error().Text();
  EXPECT_EQ(tolerant->payload, R"({"pr_number":7})");
  ASSERT_TRUE(tolerant->error);
  EXPECT_EQ(tolerant->error->recovery, "pair_again");
  EXPECT_FALSE(FromJson<IpcResponse>(text, UnknownMembers::kRefuse));

  // A payload holding a number no double holds is refused, never kept in a
  // form that writes back as invalid JSON.
  auto huge = FromJson<IpcRequest>(R"({"schema_version":1,"request_id":"r1","operation":"status.get",)"
                                   R"("payload":{"x":1e400}})");
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::Is(huge.error(), base::ErrJSONNumberRange));

  auto request = FromJson<ConnectorRestoreRequest>(R"({"Connector_ID":"codex","if_configured":true})",
                                                   UnknownMembers::kRefuse);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->connector_id, "codex");
  EXPECT_TRUE(request->if_configured);

  ConnectorSnapshot s = ValidSnapshot();
  s.installed = s.running = true;
  s.aggregate_samples = {0.25, 1};
  // Round trip under kRefuse: ToJson may write only members FromJson knows, and every field,
  // samples included, must come back equal.
  auto back = FromJson<ConnectorSnapshot>(ToJson(s), UnknownMembers::kRefuse);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace parvel::contracts
