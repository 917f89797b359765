// The memory operations of the runtime, with and without a memory service.
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/scoped_env.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/serviceapp/memory.h"
#include "internal/serviceapp/runtime.h"
#include "tests/fakes/memory_service.h"

namespace parvel::serviceapp {
namespace {

using base::ScopedEnv;

// Each test builds a runtime over a fresh temporary directory. TearDown closes the runtime before
// deleting that directory.
class MemoryRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-memory-runtime");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->Close(ctx_));
    }
    rt_.reset();
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // A null gate leaves secure_storage unset. The device ID and system readers return fixed values,
  // so Runtime::New needs no real device.
  void Build(std::shared_ptr<SecureStorage> gate = nullptr) {
    Config c;
    c.version = "1.0.5";
    c.secure_store = std::make_shared<platform::fake::MemorySecureStore>();
    c.secure_storage = std::move(gate);
    c.state_path = dir_ + "/Parvel/state.db";
    c.device_id = [](const base::Context&) -> base::Result<std::string> {
      return std::string("0F0E0D0C-0B0A-4908-8706-050403020100");
    };
    c.system = [](const base::Context&) -> base::Result<identity::EnrollmentSystem> {
      return identity::EnrollmentSystem{"linux", "12", "6.1", "amd64", "unknown"};
    };
    auto rt = Runtime::New(ctx_, c);
    ASSERT_TRUE(rt) << rt.error().Text();
    rt_ = std::move(*rt);
  }

  // Requests carry schema version 1 and request ID "m1", which the tests expect to be echoed back.
  contracts::IpcResponse Ask(std::string operation, std::string payload = "") {
    return rt_->NativeRouterConfig().memory_handle(
        ctx_, {1, "m1", std::move(operation), std::move(payload)});
  }
  // Expects a response without error and returns the decoded hook status, or "" when the payload
  // does not decode.
  std::string HookStatus(std::string payload) {
    const contracts::IpcResponse r = Ask("memory.hook", std::move(payload));
    EXPECT_FALSE(r.error);
    auto result = base::FromJson<memorybridge::HookResult>(r.payload);
    EXPECT_TRUE(result) << r.payload;
    return result ? result->Status : "";
  }

  // A hook payload of exactly n bytes.
  static std::string PaddedEvent(size_t n) {
    std::string e = R"({"client":"codex","event":"Stop","sessionId":"s","answer":")";
    const std::string tail = "\"}";
    // n must be at least the length of the prefix plus the two tail bytes.
    e += std::string(n - e.size() - tail.size(), 'a');
    return e + tail;
  }

  base::Context ctx_ = base::Context::Background();
  std::string dir_;
  std::unique_ptr<Runtime> rt_;
};

// With PARVEL_MEMORY_URL unset no bridge is expected. Status then holds only defaults, and hooks
// report disabled unless the event itself is invalid.
TEST_F(MemoryRuntimeTest, WithoutAMemoryServiceThereIsNoBridge) {
  ScopedEnv url("PARVEL_MEMORY_URL", std::nullopt);
  Build();
  const contracts::IpcResponse status = Ask("memory.status");
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.schema_version, 1u);
  EXPECT_EQ(status.request_id, "m1");
  EXPECT_EQ(status.payload,
            R"({"sessions":null,"sessionBindingVersion":0,"configured":false,"items":null,)"
            R"("captureAllowed":false,"scopeId":"","spaces":null,"enabled":false,"pending":0,)"
            R"("dropped":0})");
  // A payload of exactly the cap still decodes and meets the missing bridge. One byte more, a
  // non-object, or a session ID of the wrong type is invalid_event.
  EXPECT_EQ(Ask("memory.hook", PaddedEvent(kMaxMemoryHookPayload)).payload,
            R"({"status":"disabled"})");
  EXPECT_EQ(HookStatus(PaddedEvent(kMaxMemoryHookPayload + 1)), "invalid_event");
  EXPECT_EQ(HookStatus("[1]"), "invalid_event");
  EXPECT_EQ(HookStatus(R"({"client":"codex","event":"Stop","sessionId":7})"), "invalid_event");
}

// The trailing slash on the URL is trimmed away. With no device paired, both a prompt hook and a
// notification hook answer unauthorized, and no request reaches the fake service.
TEST_F(MemoryRuntimeTest, BeforePairingTheBridgeAsksNobody) {
  auto fake = fakes::FakeMemoryService::Start();
  ASSERT_TRUE(fake);
  ScopedEnv url("PARVEL_MEMORY_URL", (*fake)->URL() + "/");
  ScopedEnv scope("PARVEL_MEMORY_SCOPE_ID", std::nullopt);
  Build();
  const contracts::IpcResponse status = Ask("memory.status");
  auto s = base::FromJson<memorybridge::Status>(status.payload);
  ASSERT_TRUE(s) << status.payload;
  EXPECT_TRUE(s->Configured);
  EXPECT_FALSE(s->Enabled);
  // With no scope variable set, the status reports the scope "personal".
  EXPECT_EQ(s->ScopeID, "personal");
  ASSERT_TRUE(s->Sessions);
  EXPECT_TRUE(s->Sessions->empty());
  // Sessions serialize as an empty array here, not as null as they do without a bridge.
  EXPECT_NE(status.payload.find(R"("sessions":[])"), std::string::npos);
  EXPECT_EQ(
      HookStatus(R"({"client":"codex","event":"UserPromptSubmit","sessionId":"s","prompt":"hi"})"),
      "unauthorized");
  EXPECT_EQ(HookStatus(R"({"client":"codex","event":"Notification","sessionId":"s"})"),
            "unauthorized");
  EXPECT_TRUE((*fake)->Requests().empty());
}

// With secure storage unavailable, both operations are refused with an error that echoes the
// request ID and carries no payload, even for a payload that would decode.
TEST_F(MemoryRuntimeTest, UnusableSecureStorageRefusesTheMemoryOperations) {
  auto gate = SecureStorage::New(nullptr);
  ASSERT_EQ(gate->InitializeForeground(ctx_), SecureStorageState::kUnavailable);
  Build(gate);
  for (const char* op : {"memory.status", "memory.hook"}) {
    const contracts::IpcResponse r = Ask(op, "{}");
    ASSERT_TRUE(r.error) << op;
    EXPECT_EQ(r.error->code, "secure_storage_unavailable");
    EXPECT_EQ(r.error->recovery, "retry_foreground_setup");
    EXPECT_EQ(r.error->request_id, "m1");
    EXPECT_EQ(r.payload, "");
  }
}

}  // namespace
}  // namespace parvel::serviceapp
