// The memory relay from the outside: the staged ParvelService, a client
// signed as the memory-hook program, a fake memory service and the fake
// control plane on loopback. The signatures of the memory calls are checked
// with openssl, independently of the service's own code.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/memory_service.h"

namespace parvel::e2e {
namespace {

namespace json = boost::json;
using fakes::FakeMemoryService;
using fakes::FakeReply;
using fakes::kMemoryStatusPath;

constexpr std::string_view kSPKIPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};
constexpr char kNoBridgeStatus[] =
    R"({"sessions":null,"sessionBindingVersion":0,"configured":false,"items":null,)"
    R"("captureAllowed":false,"scopeId":"","spaces":null,"enabled":false,"pending":0,"dropped":0})";

class MemoryE2ETest : public ControlPlaneE2ETest {
 protected:
  void SetUp() override {
    ControlPlaneE2ETest::SetUp();
    if (IsSkipped()) return;
    auto memory = FakeMemoryService::Start();
    ASSERT_TRUE(memory) << memory.error().Text();
    memory_ = std::move(*memory);
  }

  void UseMemoryService() { env_.push_back("PARVEL_MEMORY_URL=" + memory_->URL() + "/"); }

  // One memory operation through the client signed as the memory-hook
  // program; the payload of its answer.
  json::value Memory(const std::string& operation, const std::string& payload = "") {
    return PayloadOf(Probe(operation, payload, kMemoryHookProbe));
  }
  std::string HookStatus(const std::string& event) {
    return Text(Memory("memory.hook", event), "status");
  }

  // A file in the test's folder.
  std::string Write(const std::string& name, std::string_view data) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(path, data));
    return path;
  }
  int RunTool(const std::vector<std::string>& args) {
    base::ProcessOptions options;
    options.timeout = 10s;
    auto run = base::RunProcess(base::Context::Background(), args[0],
                                {args.begin() + 1, args.end()}, options);
    EXPECT_TRUE(run);
    return run ? run->exit_status : -1;
  }

  // The recorded request's body digest as openssl computes it.
  std::string OpensslDigest(const fakes::LoggedRequest& r) {
    const std::string body = Write("body", r.body);
    base::ProcessOptions options;
    options.timeout = 10s;
    auto run = base::RunProcess(base::Context::Background(), "/usr/bin/openssl",
                                {"dgst", "-sha256", "-binary", body}, options);
    EXPECT_TRUE(run && run->exit_status == 0);
    return run ? "sha-256=:" + base::Base64Encode(run->stdout_bytes) + ":" : "";
  }

  // Whether openssl accepts the request's signature with the installation's
  // public key, over the signature base rebuilt from what arrived.
  bool OpensslVerifies(const fakes::LoggedRequest& r, const std::string& installation) {
    const auto inst = fake_->Installation(installation);
    if (!inst) return false;
    const std::string key = Write("device.pub.der", std::string(kSPKIPrefix) + inst->public_key);
    auto header = [&](std::string_view name) { return std::string(r.Header(name).value_or("")); };
    const std::string input = header("Signature-Input");
    const std::string signature = header("Signature");
    if (!input.starts_with("parvel=") || !signature.starts_with("parvel=:") ||
        !signature.ends_with(":")) {
      return false;
    }
    std::string host = header("Host");
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string signature_base =
        "\"@method\": POST\n\"@authority\": " + host + "\n\"@path\": " + r.path +
        "\n\"@query\": ?\n\"content-digest\": " + header("Content-Digest") +
        "\n\"parvel-installation\": " + header("Parvel-Installation") +
        "\n\"parvel-device\": " + header("Parvel-Device") +
        "\n\"@signature-params\": " + input.substr(7);
    auto raw = base::Base64Decode(signature.substr(8, signature.size() - 9));
    if (!raw) return false;
    return RunTool({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key, "-keyform",
                    "DER", "-rawin", "-in", Write("base", signature_base), "-sigfile",
                    Write("sig", *raw)}) == 0;
  }

  std::unique_ptr<FakeMemoryService> memory_;
};

TEST_F(MemoryE2ETest, WithoutAMemoryServiceThereIsNoBridge) {
  StartService();
  const json::object status = Probe("memory.status", "", kMemoryHookProbe);
  ASSERT_TRUE(status.contains("payload")) << json::serialize(status);
  EXPECT_EQ(json::serialize(status.at("payload")), kNoBridgeStatus);

  const std::string stop = R"({"client":"codex","event":"Stop","sessionId":"s","answer":")";
  auto sized = [&](size_t n) { return stop + std::string(n - stop.size() - 2, 'a') + "\"}"; };
  EXPECT_EQ(HookStatus(sized(49152)), "disabled");
  EXPECT_EQ(HookStatus(sized(49153)), "invalid_event");
  // The app may not use the memory operations.
  EXPECT_EQ(ErrorOf(Probe("memory.status")), "incompatible_version/replace_application");
}

TEST_F(MemoryE2ETest, StatusBeforeAndAfterPairing) {
  StartFake();
  UseMemoryService();
  StartService();

  // Not paired: the bridge is configured, asks nobody, and is not enabled.
  json::value status = Memory("memory.status");
  EXPECT_EQ(status.at("configured"), true);
  EXPECT_EQ(status.at("enabled"), false);
  EXPECT_EQ(Text(status, "scopeId"), "personal");
  EXPECT_EQ(json::serialize(status.at("sessions")), "[]");
  EXPECT_TRUE(memory_->Requests().empty());

  const std::string installation = PairAndConnect();
  ASSERT_FALSE(installation.empty());
  memory_->Reply(kMemoryStatusPath,
                 {200, R"({"data":{"sessionBindingVersion":1,"items":[],"captureAllowed":true,)"
                       R"("spaces":[{"id":"project:a","name":"Alpha","type":"","kind":"project"}],)"
                       R"("status":"ok","future":1}})"});
  status = Memory("memory.status");
  EXPECT_EQ(status.at("enabled"), true) << json::serialize(status);
  EXPECT_EQ(status.at("captureAllowed"), true);
  EXPECT_EQ(status.at("sessionBindingVersion"), 1);
  EXPECT_EQ(json::serialize(status.at("spaces")),
            R"([{"id":"project:a","name":"Alpha","type":"project","kind":"project"}])");

  const auto sent = memory_->Requests(kMemoryStatusPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{}");
  EXPECT_EQ(sent[0].Header("Content-Digest"), OpensslDigest(sent[0]));
  EXPECT_TRUE(OpensslVerifies(sent[0], installation));
  EXPECT_EQ(sent[0].Header("Parvel-Installation"), installation);
}

}  // namespace
}  // namespace parvel::e2e
