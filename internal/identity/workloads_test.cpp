/*
 * Tests PairingHTTPClient::Workloads against a fake control plane, and checkWorkloadsReply
 * directly. SetUp starts the fake and pairs a device so that calls carry a real binding. TearDown
 * then requires that the fake refused no request. The helpers build JSON as text: WorkloadJSON
 * gives a valid, selectable, active build entry; Reply gives the three-member reply with raw
 * values so that nulls and wrong types can be inserted; Id gives distinct identifiers in UUID
 * form.
 */
#include <gtest/gtest.h>

#include "internal/identity/device_api_testing.h"
#include "internal/identity/pairing_client.h"

namespace parvel::identity {
namespace {

using fakes::FakeControlPlane;
using fakes::FakeReply;

std::string WorkloadJSON(std::string_view id, std::string_view kind = "build",
                         std::string_view lifecycle = "active", bool selectable = true,
                         std::string_view name = "api") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","kind":")" +
         std::string(kind) + R"(","zeroBudget":false,"owner":true,"lifecycle":")" +
         std::string(lifecycle) + R"(","selectable":)" + (selectable ? "true" : "false") + "}";
}

std::string Id(int n) {
  char buf[40];
  // Zero-pads n to twelve digits to complete the last group, so Id(1) ends in 000000000001 and
  // matches the UUID pattern.
  std::snprintf(buf, sizeof buf, "0f8fad5b-d9cb-469f-a165-%012d", n);
  return buf;
}

std::string Reply(std::string_view status, std::string_view active, std::string_view list) {
  // Values are inserted as raw JSON, so strings must arrive quoted, as R"("ready")", and null as
  // null.
  return R"({"status":)" + std::string(status) + R"(,"activeWorkloadId":)" + std::string(active) +
         R"(,"workloads":)" + std::string(list) + "}";
}

std::string CodeOf(const base::Error& err) {
  // A foreign error kind shows as "other: " plus its text, so it can never match an expected code.
  return base::Is(err, ErrWorkloadResponse) ? err.Code() : "other: " + err.Text();
}

class WorkloadsAtFake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeControlPlane::Start();
    ASSERT_TRUE(started);
    fake_ = std::move(*started);
    client_ = ClientOf(*fake_);
    binding_ = PairAtFake(*client_, *fake_, device_);
    ASSERT_FALSE(binding_.InstallationID.empty());
  }
  // An empty result means the fake found every request well formed.
  void TearDown() override { EXPECT_EQ(Refusals(*fake_), ""); }

  // An empty id makes a list call; any other id makes a select call.
  base::Result<Workloads> Call(std::string_view id = "") {
    return client_->Workloads(base::Context::Background(), binding_, device_.key, id);
  }

  TraceFolder traces_;
  std::unique_ptr<FakeControlPlane> fake_;
  std::shared_ptr<PairingHTTPClient> client_;
  TestDevice device_;
  ActiveBinding binding_;
};

TEST_F(WorkloadsAtFake, ListAndSelect) {
  fake_->SetWorkloads(binding_.InstallationID,
                      {WorkloadJSON(Id(1)), WorkloadJSON(Id(2), "deployment", "active", false)},
                      std::nullopt);
  auto list = Call();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->Status, "ready");
  // The list reply has no active workload.
  EXPECT_FALSE(list->ActiveWorkloadID);
  ASSERT_EQ(list->Workloads.size(), 2u);
  EXPECT_EQ(list->Workloads[0], (Workload{Id(1), "api", "build", false, true, "active", true}));
  // Identifiers as the binding stores them, members in name order.
  EXPECT_EQ(fake_->Requests(kWorkloadsPath).back().body, R"({"deviceId":")" + binding_.DeviceID +
                                                             R"(","installationId":")" +
                                                             binding_.InstallationID + R"("})");

  auto selected = Call(Id(1));
  ASSERT_TRUE(selected) << selected.error().Text();
  EXPECT_EQ(selected->Status, "selected");
  EXPECT_EQ(selected->ActiveWorkloadID, Id(1));

  // The written form of the service's workload record.
  Workloads record = *selected;
  record.Workloads.clear();
  // LastFailure and Diagnostic are added to check their names and order in the written form; the
  // diagnostic's empty last field does not appear in the expected JSON.
  record.LastFailure = "response_shape";
  record.Diagnostic =
      WorkloadDiagnostic{"2026-01-01T00:00:00Z", "response", "response_shape", 200, 12, 0, ""};
  EXPECT_EQ(
      base::ToJson(record),
      R"({"status":"selected","activeWorkloadId":")" + Id(1) +
          R"(","workloads":[],"lastFailure":"response_shape","diagnostic":{"at":"2026-01-01T00:00:00Z","stage":"response","code":"response_shape","httpStatus":200,"elapsedMs":12,"workloadCount":0}})");

  // The request count before the call is kept so the test can show that a malformed id is refused
  // locally, with nothing sent.
  const size_t sent = fake_->Requests().size();
  auto refused = Call("not-a-uuid");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrDeviceRequest));
  EXPECT_EQ(fake_->Requests().size(), sent);
}

TEST_F(WorkloadsAtFake, RepliesAreCheckedWhole) {
  // Builds a list of n valid workloads Id(0) through Id(n-1), so the ids never repeat.
  auto many = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += (i ? "," : "") + WorkloadJSON(Id(i));
    return list + "]";
  };
  const std::string ok = WorkloadJSON(Id(1));
  struct Case {
    std::string name;
    std::string body;
    std::string select;
    std::string code;  // empty: accepted
  };
  // Each body is served as a 200 reply on the path of its call. The "unknown workload member" case
  // fails as response_shape because strict entry decoding fails before the id "x" is ever checked.
  const std::vector<Case> cases = {
      {"empty list", Reply(R"("ready")", "null", "[]"), "", ""},
      {"extra lastFailure",
       R"({"status":"ready","activeWorkloadId":null,"workloads":[],"lastFailure":"x"})", "",
       "response_shape"},
      {"missing member", R"({"status":"ready","workloads":[]})", "", "response_shape"},
      {"unknown workload member", Reply(R"("ready")", "null", "[{\"id\":\"x\",\"color\":1}]"), "",
       "response_shape"},
      {"workloads null", Reply(R"("ready")", "null", "null"), "", "response_status_or_list"},
      {"status other", Reply(R"("busy")", "null", "[]"), "", "response_status_or_list"},
      {"status null", Reply("null", "null", "[]"), "", "response_status_or_list"},
      {"active malformed", Reply(R"("ready")", R"("nope")", "[" + ok + "]"), "",
       "active_workload_id"},
      {"duplicate ids", Reply(R"("ready")", "null", "[" + ok + "," + ok + "]"), "",
       "workload_fields"},
      {"long name",
       Reply(R"("ready")", "null",
             "[" + WorkloadJSON(Id(1), "build", "active", true, std::string(201, 'n')) + "]"),
       "", "workload_fields"},
      {"200 characters",
       Reply(R"("ready")", "null",
             "[" + WorkloadJSON(Id(1), "build", "active", true, std::string(200, 'n')) + "]"),
       "", ""},
      {"selectable deployment",
       Reply(R"("ready")", "null", "[" + WorkloadJSON(Id(1), "deployment") + "]"), "",
       "workload_fields"},
      {"selectable stopped build",
       Reply(R"("ready")", "null", "[" + WorkloadJSON(Id(1), "build", "stopped") + "]"), "",
       "workload_fields"},
      {"active not selectable",
       Reply(R"("ready")", "\"" + Id(1) + "\"",
             "[" + WorkloadJSON(Id(1), "build", "stopped", false) + "]"),
       "", "active_workload_membership"},
      {"active listed", Reply(R"("ready")", "\"" + Id(1) + "\"", "[" + ok + "]"), "", ""},
      {"select answered null", Reply(R"("selected")", "null", "[" + ok + "]"), Id(1),
       "active_workload_membership"},
      {"select answered another",
       Reply(R"("selected")", "\"" + Id(2) + "\"", "[" + ok + "," + WorkloadJSON(Id(2)) + "]"),
       Id(1), "active_workload_membership"},
  };
  for (const Case& c : cases) {
    // The injected reply goes to the path that Call will use, chosen by whether the case selects.
    fake_->Inject(c.select.empty() ? kWorkloadsPath : kActiveWorkloadPath, FakeReply{200, c.body});
    auto reply = Call(c.select);
    if (c.code.empty()) {
      EXPECT_TRUE(reply) << c.name << ": " << reply.error().Text();
      continue;
    }
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(CodeOf(reply.error()), c.code) << c.name;
    // Every refusal carries the same text; only the code tells them apart.
    EXPECT_EQ(reply.error().Text(), "invalid workload response");
  }
  // At most 1,000 workloads (a longer list would not fit the reply limit of
  // the transport anyway).
  EXPECT_TRUE(checkWorkloadsReply(Reply(R"("ready")", "null", many(1000)), ""));
  auto too_many = checkWorkloadsReply(Reply(R"("ready")", "null", many(1001)), "");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(CodeOf(too_many.error()), "response_status_or_list");

  // Failures of the signed transport pass through unchanged.
  fake_->Inject(kWorkloadsPath, FakeReply{503, ""});
  auto unavailable = Call();
  ASSERT_FALSE(unavailable);
  ASSERT_NE(AsRuntimeFailure(unavailable.error()), nullptr);
  EXPECT_EQ(AsRuntimeFailure(unavailable.error())->Code, "DEVICE_AUTHORIZATION_UNAVAILABLE");
}

}  // namespace
}  // namespace parvel::identity
