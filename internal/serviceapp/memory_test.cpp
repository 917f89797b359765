/*
 * Checks endpoint resolution against a table, then drives memoryBackend against a fake memory
 * service over HTTP. The fixture opens a temporary state database, stores the connected test
 * device's key in an in-memory secure store and starts the fake, so every test begins with a
 * paired backend. The tests cover the signed headers of each POST, unwrapping of "data", reply
 * size and status handling, refusals made before any request, and the keys under which scope,
 * session scope and child links are stored.
 */
#include "internal/serviceapp/memory.h"

#include <gtest/gtest.h>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/identity/device_key.h"
#include "internal/identity/pairing_testing.h"
#include "internal/identity/signing.h"
#include "internal/storage/database.h"
#include "tests/fakes/memory_service.h"

namespace parvel::serviceapp {
namespace {

using fakes::FakeMemoryService;
using fakes::FakeReply;
using memorybridge::ServiceStatusReply;

TEST(MemoryEndpointTest, Rules) {
  struct Case {
    std::string packaged;
    std::string environment;
    std::optional<std::string> variable;
    std::string want;
  };
  // Each case gives the packaged URL, the environment, the variable (nullopt means unset) and the
  // expected endpoint. An empty expectation means the endpoint is refused.
  const std::vector<Case> cases = {
      {"", "", std::nullopt, ""},
      {"", "", "https://memory.example.com/", "https://memory.example.com"},
      {"", "", " https://memory.example.com:8443// ", "https://memory.example.com:8443"},
      {"", "", "HTTPS://memory.example.com", "HTTPS://memory.example.com"},
      {"", "", "https://memory.example.com/v1", ""},
      {"", "", "https://memory.example.com?x=1", ""},
      {"", "", "https://memory.example.com#top", ""},
      {"", "", "https://user@memory.example.com", ""},
      {"", "", "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"", "", "http://localhost:9000/", "http://localhost:9000"},
      {"", "", "http://[::1]:9000", "http://[::1]:9000"},
      {"", "", "http://memory.example.com", ""},
      {"", "", "http://127.0.0.2", ""},
      {"", "", "ftp://memory.example.com", ""},
      {"", "", "not a url", ""},
      {"", "", "https://", ""},
      // A set variable decides, even when empty...
      {"https://packaged.example", "prod", "https://other.example", "https://other.example"},
      {"https://packaged.example", "prod", "", ""},
      {"https://packaged.example", "prod", std::nullopt, "https://packaged.example"},
      // ...except that a packaged dev build only lets it switch memory off.
      {"https://packaged.example", "dev", "https://other.example", "https://packaged.example"},
      {"https://packaged.example", "dev", " ", ""},
  };
  for (const Case& c : cases) {
    // The trace names the variable and the packaged URL so a failing row can be found.
    SCOPED_TRACE(c.variable.value_or("(unset)") + " over " + c.packaged);
    EXPECT_EQ(resolveMemoryEndpointFrom(
                  c.packaged, c.environment,
                  c.variable ? std::optional<std::string_view>(*c.variable) : std::nullopt),
              c.want);
  }
}

class MemoryBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-memory");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto db = storage::Open(dir_ + "/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    // The state store is built over the opened database. db_ keeps a handle so TearDown can close
    // the database after the store is gone.
    state_.emplace(*db);
    db_ = *db;
    // Stores the binding's own key so signing succeeds; AKeyOfAnotherBindingIsRefused overwrites
    // it.
    ASSERT_TRUE(secrets_.Put(ctx_, identity::kDeviceKeyAccount, device_.kb.key.view()));
    auto fake = FakeMemoryService::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    // The backend points at the fake service; RefusesWhatItMustNotSend later swaps in one aimed at
    // a closed port.
    backend_ = Backend(fake_->URL());
  }
  // Runs in reverse order of SetUp: backend, then store, then database, then the directory.
  void TearDown() override {
    backend_.reset();
    state_.reset();
    if (db_) (void)db_->Close();
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // Builds the same config as newMemoryBridge, but with a fixed device ID reader and a
  // caller-chosen endpoint.
  std::unique_ptr<memoryBackend> Backend(std::string endpoint) {
    MemoryBackendConfig config;
    config.state = &*state_;
    config.endpoint = std::move(endpoint);
    config.owner = device_.da.get();
    config.secrets = &secrets_;
    config.read_device_id = [](const base::Context&) -> base::Result<std::string> {
      return std::string(identity::kDeviceID);
    };
    config.client = httpclient::DefaultClient()->WithOptions(
        {.timeout = kMemoryCallLimit, .max_body_bytes = kMaxMemoryReplyBytes});
    return std::make_unique<memoryBackend>(std::move(config));
  }

  // Calls Call with the body "{}" and decodes into a ServiceStatusReply. The path defaults to the
  // status path, and other paths test the refusal.
  base::Result<ServiceStatusReply> Status(std::string_view path = memorybridge::kStatusPath) {
    ServiceStatusReply reply;
    PARVEL_RETURN_IF_ERROR(backend_->Call(ctx_, path, "{}", memorybridge::DecodeInto(reply)));
    return reply;
  }


  base::Context ctx_ = base::Context::Background();
  std::string dir_;
  identity::ConnectedDevice device_;
  identity::MemorySecureStore secrets_;
  std::shared_ptr<storage::Database> db_;
  std::optional<storage::StateStore> state_;
  std::unique_ptr<FakeMemoryService> fake_;
  std::unique_ptr<memoryBackend> backend_;
};

TEST_F(MemoryBackendTest, SignsThePostAndUnwrapsData) {
  fake_->Reply(fakes::kMemoryStatusPath,
               {200, R"({"data":{"sessionBindingVersion":1,"captureAllowed":true,"extra":[1]}})"});
  auto reply = Status();
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->SessionBindingVersion, 1);
  EXPECT_TRUE(reply->CaptureAllowed);

  const auto sent = fake_->Requests(fakes::kMemoryStatusPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Digest"), identity::ContentDigest("{}"));
  // The installation and device headers carry lowercased IDs.
  EXPECT_EQ(r.Header("Parvel-Installation"), identity::ASCIILower(identity::kInstallationID));
  EXPECT_EQ(r.Header("Parvel-Device"), identity::ASCIILower(identity::kDeviceID));
  const std::string input(r.Header("Signature-Input").value_or(""));
  // The signature input lists the covered components in this order before its parameters, which
  // include keyid set to the device key fingerprint.
  EXPECT_TRUE(input.starts_with(R"(parvel=("@method" "@authority" "@path" "@query" )"
                                R"("content-digest" "parvel-installation" "parvel-device");)"))
      << input;
  EXPECT_NE(input.find("keyid=\"" + identity::DeviceKeyFingerprint(device_.kb.key) + "\""),
            std::string::npos);
  EXPECT_TRUE(r.Header("Signature").value_or("").starts_with("parvel=:"));
  // The identity is the test binding's installation, organization and user, with login generation
  // 3.
  EXPECT_EQ(backend_->Identity(), std::string(identity::kInstallationID) + ":org_123:auth0|user:3");
}

TEST_F(MemoryBackendTest, AnswersAndTheirErrors) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string error;  // empty: success
    int http = 0;
    int64_t version = 0;
  };
  // Two bytes short so the quoted string is exactly kMaxMemoryReplyBytes long; the "over the cap"
  // case adds one byte.
  const std::string big(kMaxMemoryReplyBytes - 2, 'x');
  const std::vector<Case> cases = {
      {"plain body", {200, R"({"sessionBindingVersion":1})"}, "", 0, 1},
      {"empty data decodes whole", {200, R"({"data":{},"sessionBindingVersion":1})"}, "", 0, 1},
      {"null data decodes whole", {200, R"({"data":null,"sessionBindingVersion":1})"}, "", 0, 1},
      {"accepted", {202, R"({"sessionBindingVersion":1})"}, "", 0, 1},
      {"redirect not followed",
       {302, "", {{"Location", "https://elsewhere.example/"}}},
       "memory service request failed",
       302},
      {"server error", {503, "{}"}, "memory service request failed", 503},
      {"refused", {401, "{}"}, "memory service request failed", 401},
      {"cap reached", {200, "\"" + big + "\""}, "", 0, 0},
      {"over the cap", {200, "\"" + big + "x\""}, "invalid memory response"},
      {"wrong type", {200, R"({"sessionBindingVersion":"1"})"}, "json: cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Inject(fakes::kMemoryStatusPath, c.reply);
    ServiceStatusReply out;
    const base::Status st = backend_->Call(
        ctx_, memorybridge::kStatusPath, "{}", [&](const boost::json::value& v) -> base::Status {
          if (v.is_string()) return base::Ok();
          return base::ReadJson(v, out, base::UnknownMembers::kIgnore);
        });
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
      EXPECT_EQ(out.SessionBindingVersion, c.version);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
      // HTTPStatusOf gives the HTTP status for status failures and 0 for the other errors in the
      // table.
      EXPECT_EQ(memorybridge::HTTPStatusOf(st.error()), c.http);
    }
  }
  // One request per case shows the 302 was not followed.
  EXPECT_EQ(fake_->Requests().size(), cases.size()) << "one request each, no redirect followed";
}

TEST_F(MemoryBackendTest, RefusesWhatItMustNotSend) {
  // A path outside the three memory paths fails before any request is made.
  auto other = Status("/integrations/other");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrInvalidMemoryOperation));
  EXPECT_TRUE(fake_->Requests().empty());

  // Nobody listens: no answer at all.
  auto closed = httpserver::Listener::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(closed);
  const std::string url = "http://127.0.0.1:" + std::to_string(closed->Port());
  closed->Close();
  backend_ = Backend(url);
  auto unavailable = Status();
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(base::Is(unavailable.error(), ErrMemoryUnavailable));

  // Signed out: no identity and no call.
  ASSERT_TRUE(device_.da->SignOut(ctx_));
  EXPECT_EQ(backend_->Identity(), "");
  auto refused = Status();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), identity::ErrDeviceAuthorization));
}

TEST_F(MemoryBackendTest, AKeyOfAnotherBindingIsRefused) {
  // Replacing the stored key with one from a different binding makes Call fail before anything is
  // sent.
  ASSERT_TRUE(
      secrets_.Put(ctx_, identity::kDeviceKeyAccount, identity::MakeKeyedBinding().key.view()));
  auto refused = Status();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), identity::ErrDeviceAuthorization));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(MemoryBackendTest, RecordsLiveUnderTheirKeys) {
  const std::string installation = identity::kInstallationID;
  ASSERT_TRUE(backend_->SaveScope(ctx_, "project:a"));
  // The scope key holds the organization and user IDs in clear, joined by a dot.
  EXPECT_EQ(*state_->Get(ctx_, "parvel.memory.scope.v1.org_123.auth0|user"), "project:a");
  EXPECT_EQ(backend_->LoadScope(ctx_), "project:a");
  ASSERT_TRUE(
      state_->Put(ctx_, "parvel.memory.scope.v1.org_123.auth0|user", std::string(256, 's')));
  EXPECT_EQ(backend_->LoadScope(ctx_), "") << "a stored scope of 256 bytes is ignored";

  // A missing session scope loads as an empty string.
  EXPECT_EQ(*backend_->LoadSessionScope(ctx_, "codex", "s1"), "");
  ASSERT_TRUE(backend_->SaveSessionScope(ctx_, "codex", "s1", "project:b"));
  // A session key is the SHA-256 hex digest of installation, organization, user, client and
  // session ID joined with colons.
  const std::string session_key =
      "parvel.memory.session.v1." + base::SHA256Hex(installation + ":org_123:auth0|user:codex:s1");
  EXPECT_EQ(*state_->Get(ctx_, session_key), "project:b");
  EXPECT_EQ(*backend_->LoadSessionScope(ctx_, "codex", "s1"), "project:b");
  // An oversized session scope is an error here rather than an empty value.
  ASSERT_TRUE(state_->Put(ctx_, session_key, std::string(256, 's')));
  auto too_long = backend_->LoadSessionScope(ctx_, "codex", "s1");
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(base::Is(too_long.error(), ErrInvalidSessionScope));

  const std::string identity = backend_->Identity();
  auto none = backend_->LoadChildSession(ctx_, identity, "codex", "child");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  // Saving the same parent again, or an empty parent, succeeds without change; a different parent
  // then conflicts.
  EXPECT_TRUE(backend_->SaveChildSession(ctx_, identity, "codex", "child", "parent"));
  EXPECT_TRUE(backend_->SaveChildSession(ctx_, identity, "codex", "child", "parent"));
  EXPECT_TRUE(backend_->SaveChildSession(ctx_, identity, "codex", "child", ""));
  EXPECT_TRUE(
      base::Is(backend_->SaveChildSession(ctx_, identity, "codex", "child", "other").error(),
               ErrChildParentConflict));
  // A parent equal to the session ID, or one that contains a line break, is refused.
  EXPECT_TRUE(base::Is(backend_->SaveChildSession(ctx_, identity, "codex", "c2", "c2").error(),
                       ErrInvalidChildProvenance));
  EXPECT_TRUE(base::Is(backend_->SaveChildSession(ctx_, identity, "codex", "c2", "a\nb").error(),
                       ErrInvalidChildProvenance));
  // An identity other than the current one is refused as unauthorized before the store is read.
  EXPECT_TRUE(base::Is(backend_->SaveChildSession(ctx_, "someone else", "codex", "c2", "p").error(),
                       identity::ErrDeviceAuthorization));
  auto found = backend_->LoadChildSession(ctx_, identity, "codex", "child");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->parent, "parent");
  EXPECT_EQ(*state_->Get(ctx_, "parvel.memory.child.v1." +
                                   base::SHA256Hex(installation + ":org_123:auth0|user:codex:child")),
            "parent");

  // Without a binding nothing is read or written.
  ASSERT_TRUE(device_.da->SignOut(ctx_));
  EXPECT_EQ(backend_->LoadScope(ctx_), "");
  EXPECT_TRUE(base::Is(backend_->SaveScope(ctx_, "x").error(), ErrMemoryScopeUnavailable));
  EXPECT_TRUE(base::Is(backend_->LoadSessionScope(ctx_, "codex", "s1").error(),
                       ErrSessionScopeUnavailable));
}

}  // namespace
}  // namespace parvel::serviceapp
