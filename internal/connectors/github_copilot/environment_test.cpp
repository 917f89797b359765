/*
 * Tests of the Copilot launch-environment controller: the endpoint, bearer, value and digest
 * rules, then its transactions, run over an in-memory launch environment and secure store. Each
 * controller reaches that shared state through FaultyEnvironment and FaultyStore, which consult
 * one FaultPlan per controller, so a test can fail the Nth variable write or cut off every call
 * after the Nth change. A test arranges variables and a record directly, runs operations through
 * one or more controllers (a new one models a restarted service), then compares the seven
 * variables and the stored record. Records are read back from the fake store's raw bytes, so their
 * stored form is checked too.
 */
#include "internal/connectors/github_copilot/environment.h"

#include <gtest/gtest.h>

#include <deque>
#include <tuple>

#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/platform/fake/memory_launch_environment.h"
#include "internal/platform/fake/memory_secure_store.h"

namespace parvel::github_copilot {
namespace {

using namespace std::string_literals;

const base::Context kCtx = base::Context::Background();
// kEndpoint and kMoved differ only in port, so moving between them changes just the values of the
// two endpoint variables.
constexpr std::string_view kEndpoint = "http://127.0.0.1:43180";
constexpr std::string_view kMoved = "http://127.0.0.1:43211";
constexpr std::string_view kBearer = "tok-1";

// Faults of the launch environment and the secure store under the
// controller: the Nth write of a variable failing once or from then on,
// or a crash after the Nth step (a Set, Unset, Put or Delete), after which
// nothing the controller does reaches either of them.
class FaultPlan {
 public:
  // The nth Set or Unset (counted from 1) fails; with sticky, so does every
  // later one.
  void FailWrite(int n, bool sticky) {
    failWrite_ = n;
    sticky_ = sticky;
  }
  void CrashAfterSteps(int n) { crashAfter_ = n; }
  int Steps() const { return steps_; }

  // Whether the call fails; write: a Set or Unset; step: any change.
  bool Fails(bool write, bool step) {
    // Once crashAfter_ changes have gone through, every call fails, reads included, so nothing
    // more reaches either fake; CrashAfterSteps(0) fails even the first Lookup.
    if (crashAfter_ >= 0 && steps_ >= crashAfter_) return true;
    if (write) {
      // The write is counted before it is judged, so a failed write still uses up its number: with
      // FailWrite(3, false) writes 1 and 2 succeed, write 3 fails, and writes 4 on succeed; with
      // sticky set, writes 3 on all fail.
      ++writes_;
      if (failWrite_ > 0 && (writes_ == failWrite_ || (sticky_ && writes_ > failWrite_))) {
        return true;
      }
    }
    // A call that failed returned above, so only changes that went through count as steps:
    // CrashAfterSteps(2) lets exactly two changes through.
    if (step) ++steps_;
    return false;
  }

 private:
  int failWrite_ = 0;
  bool sticky_ = false;
  int crashAfter_ = -1;
  int writes_ = 0;
  int steps_ = 0;
};

const base::Error kInjected("injected failure");

class FaultyEnvironment final : public platform::LaunchEnvironment {
 public:
  FaultyEnvironment(platform::LaunchEnvironment& inner, FaultPlan& plan)
      : inner_(inner), plan_(plan) {}
  base::Result<std::optional<std::string>> Lookup(const base::Context& ctx,
                                                  std::string_view key) override {
    // Reads count neither as writes nor as steps; only a crash makes them fail.
    if (plan_.Fails(false, false)) return base::Fail(kInjected);
    return inner_.Lookup(ctx, key);
  }
  base::Status Set(const base::Context& ctx, std::string_view key,
                   std::string_view value) override {
    // Set and Unset are both writes and steps, so FailWrite counts only variable changes.
    if (plan_.Fails(true, true)) return base::Fail(kInjected);
    return inner_.Set(ctx, key, value);
  }
  base::Status Unset(const base::Context& ctx, std::string_view key) override {
    if (plan_.Fails(true, true)) return base::Fail(kInjected);
    return inner_.Unset(ctx, key);
  }

 private:
  platform::LaunchEnvironment& inner_;
  FaultPlan& plan_;
};

class FaultyStore final : public platform::SecureStore {
 public:
  FaultyStore(platform::SecureStore& inner, FaultPlan& plan) : inner_(inner), plan_(plan) {}
  base::Status Delete(const base::Context& ctx, std::string_view account) override {
    // Store changes are steps but not writes: a crash can fall between a Put and the variable
    // writes, while FailWrite never hits the record.
    if (plan_.Fails(false, true)) return base::Fail(kInjected);
    return inner_.Delete(ctx, account);
  }
  base::Result<base::SecretBytes> Get(const base::Context& ctx, std::string_view account) override {
    if (plan_.Fails(false, false)) return base::Fail(kInjected);
    return inner_.Get(ctx, account);
  }
  base::Status Put(const base::Context& ctx, std::string_view account,
                   std::string_view value) override {
    if (plan_.Fails(false, true)) return base::Fail(kInjected);
    return inner_.Put(ctx, account, value);
  }

 private:
  platform::SecureStore& inner_;
  FaultPlan& plan_;
};

class FixedProbe final : public SettingsProbe {
 public:
  base::Result<std::string> Conflict(const base::Context&) override {
    // An error takes precedence over a reason; an empty reason with no error is what lets the
    // tests' applies go ahead.
    if (err) return base::Fail(*err);
    return reason;
  }
  std::string reason;
  std::optional<base::Error> err;
};

environmentSnapshot Values(std::initializer_list<std::pair<std::string_view, std::string>> set) {
  // All seven names start unset, so the result compares equal to Vars(), which always lists all
  // seven.
  environmentSnapshot out;
  for (std::string_view name : managedEnvironmentOrder) out.emplace(name, environmentValue{});
  for (const auto& [name, value] : set) out[std::string(name)] = environmentValue{true, value};
  return out;
}

environmentSnapshot Service(std::string_view endpoint = kEndpoint,
                            std::string_view bearer = kBearer, bool capture = true) {
  // EXPECT_TRUE flags values that break a rule but does not stop the test; the dereference below
  // then assumes success.
  auto values = ManagedIDEEnvironment(endpoint, bearer, capture);
  EXPECT_TRUE(values);
  environmentSnapshot out;
  for (auto& [name, value] : *values) out.emplace(name, environmentValue{true, value});
  return out;
}

// The user's own: an endpoint for Copilot and a collector for everything.
const environmentSnapshot kUser = Values({{kCopilotEndpointVariable, "http://collector.test:4318"},
                                          {kOTLPEndpointVariable, "http://collector.test:4317"}});

// env_ and store_ live as long as the test, so every controller a test creates sees the same
// variables and record.
class EnvironmentTest : public ::testing::Test {
 protected:
  EnvironmentTest() { probe_ = std::make_shared<FixedProbe>(); }

  // A controller whose calls go through plan (a fresh one by default: a
  // restarted service).
  std::unique_ptr<environmentController> Controller(FaultPlan* plan = nullptr) {
    // A deque keeps references to its elements valid across emplace_back, so the plan handed to
    // earlier controllers stays alive as more are made.
    FaultPlan* p = plan != nullptr ? plan : &healthy_.emplace_back();
    return std::make_unique<environmentController>(std::make_shared<FaultyEnvironment>(env_, *p),
                                                   std::make_shared<FaultyStore>(store_, *p),
                                                   probe_, [] { return true; });
  }

  void SetVars(const environmentSnapshot& values) {
    for (const auto& [name, v] : values) {
      // ASSERT_TRUE in a void helper returns only from the helper; the caller goes on.
      ASSERT_TRUE(v.present ? env_.Set(kCtx, name, v.value) : env_.Unset(kCtx, name));
    }
  }
  environmentSnapshot Vars() {
    environmentSnapshot out;
    for (std::string_view name : managedEnvironmentOrder) {
      auto v = env_.Lookup(kCtx, name);
      EXPECT_TRUE(v);
      // A failed Lookup is flagged and then read as unset.
      out.emplace(name, v && *v ? environmentValue{true, **v} : environmentValue{});
    }
    return out;
  }
  std::optional<environmentBackup> Record() {
    // Reads the fake store's stored bytes directly, bypassing any FaultPlan, and parses them as
    // the record.
    auto bytes = store_.Value(kEnvironmentBackupKey);
    if (!bytes) return std::nullopt;
    auto record = base::FromJson<environmentBackup>(*bytes);
    EXPECT_TRUE(record) << *bytes;
    return record ? std::optional(*record) : std::nullopt;
  }
  void PutRecord(const environmentBackup& record) {
    ASSERT_TRUE(store_.Put(kCtx, kEnvironmentBackupKey, base::ToJson(record)));
  }
  std::string Phase() {
    auto r = Record();
    return r ? r->phase : "<none>";
  }

  platform::fake::MemoryLaunchEnvironment env_;
  platform::fake::MemorySecureStore store_;
  std::shared_ptr<FixedProbe> probe_;
  std::deque<FaultPlan> healthy_;
};

bool Is(const base::Status& st, const base::Error& want) {
  // Holds only for a failure; since ErrEnvironmentInterrupted wraps ErrEnvironmentPermission, an
  // interrupted failure also counts as ErrEnvironmentPermission here.
  return !st && base::Is(st.error(), want);
}

TEST(EnvironmentRulesTest, EndpointRule) {
  for (const char* good : {"http://127.0.0.1:43180", "http://localhost:1", "HTTP://127.0.0.2:65535",
                           "http://[::1]:43180", "http://[::ffff:127.0.0.1]:8080",
                           "http://[0:0:0:0:0:0:0:1]:9", "http://127.255.255.254:80"}) {
    EXPECT_TRUE(validManagedEndpoint(good)) << good;
  }
  for (const char* bad : {"",
                          "http://127.0.0.1:43180/",
                          "http://127.0.0.1:43180/v1",
                          "http://127.0.0.1:43180?x=1",
                          "http://127.0.0.1:43180#f",
                          "https://127.0.0.1:43180",
                          "http://127.0.0.1",
                          "http://127.0.0.1:",
                          "http://127.0.0.1:0",
                          "http://127.0.0.1:65536",
                          "http://127.0.0.1:99999999999999999999",
                          "http://u@127.0.0.1:1",
                          "http://:1",
                          "http://10.0.0.1:1",
                          "http://128.0.0.1:1",
                          "http://[::2]:1",
                          "http://[::ffff:10.0.0.1]:1",
                          "http://example.test:1",
                          "http://local%68ost:1",
                          "http://127.1:80",
                          "127.0.0.1:1",
                          "http://127.0.0.1:1\n",
                          "http://127.0.0.1:1\r"}) {
    EXPECT_FALSE(validManagedEndpoint(bad)) << bad;
  }
  EXPECT_FALSE(validManagedEndpoint(std::string_view("http://127.0.0.1:1\0", 19)));
}

TEST(EnvironmentRulesTest, BearerRule) {
  for (const std::string& good : {std::string("a"), std::string("Az09-._~+/"), std::string("abc=="),
                                  std::string(4096, 'x')}) {
    EXPECT_TRUE(validManagedBearer(good)) << good;
  }
  for (const std::string& bad :
       {std::string(""), std::string("="), std::string("=="), std::string("a=b"),
        std::string("a==b"), std::string("a b"), std::string("a,b"), std::string("\xC3\xA9"),
        std::string(4097, 'x')}) {
    EXPECT_FALSE(validManagedBearer(bad)) << bad;
  }
}

TEST(EnvironmentRulesTest, ManagedValuesAndTheirDigest) {
  auto env = ManagedIDEEnvironment(kEndpoint, kBearer, true);
  ASSERT_TRUE(env);
  EXPECT_EQ(*env, (ManagedEnvironment{
                      {"COPILOT_OTEL_CAPTURE_CONTENT", "true"},
                      {"COPILOT_OTEL_PROTOCOL", "http/protobuf"},
                      {"COPILOT_OTEL_ENDPOINT", "http://127.0.0.1:43180"},
                      {"COPILOT_OTEL_ENABLED", "true"},
                      {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:43180"},
                      {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer tok-1"},
                      {"OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT", "true"},
                  }));
  // The capture flag appears as "false" in COPILOT_OTEL_CAPTURE_CONTENT.
  EXPECT_EQ((*ManagedIDEEnvironment(kEndpoint, kBearer, false))["COPILOT_OTEL_CAPTURE_CONTENT"],
            "false");
  for (auto [endpoint, bearer] :
       {std::pair<std::string_view, std::string_view>{"http://a:1", kBearer},
        {kEndpoint, "tok\n1"}}) {
    auto bad = ManagedIDEEnvironment(endpoint, bearer, true);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), errUnsafeEnvironmentValue));
  }

  // Names in byte order, each as name NUL value NUL; a missing value empty.
  const environmentSnapshot values =
      Values({{kProtocolVariable, "p"}, {kCaptureContentVariable, "c"}});
  // The five legacy names in byte order put ENABLED before ENDPOINT before PROTOCOL, unlike the
  // write order; unset variables contribute an empty value. The s suffix keeps the embedded zero
  // bytes in the std::string.
  EXPECT_EQ(managedDigestForOrder(values, legacyManagedEnvironmentOrder),
            base::SHA256Hex("COPILOT_OTEL_CAPTURE_CONTENT\0c\0COPILOT_OTEL_ENABLED\0\0"
                            "COPILOT_OTEL_ENDPOINT\0\0COPILOT_OTEL_PROTOCOL\0p\0"
                            "OTEL_EXPORTER_OTLP_HEADERS\0\0"s));
  // A matching digest is not enough: only two of the seven are set, and every variable of the
  // order must be set.
  EXPECT_FALSE(matchesDigestForOrder(values, managedDigestForOrder(values, managedEnvironmentOrder),
                                     managedEnvironmentOrder));
  const environmentSnapshot service = Service();
  EXPECT_TRUE(matchesDigestForOrder(
      service, managedDigestForOrder(service, managedEnvironmentOrder), managedEnvironmentOrder));
}

TEST_F(EnvironmentTest, FirstApplyKeepsTheUsersValuesAndRestorePutsThemBack) {
  SetVars(kUser);
  auto c = Controller();
  // kUser sets both endpoint variables but not the headers variable, and the first apply is still
  // allowed; the user's values go into the record.
  ASSERT_TRUE(c->Check(kCtx));
  ASSERT_TRUE(c->Apply(kCtx, kEndpoint, kBearer));
  EXPECT_EQ(Vars(), Service());
  auto record = Record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->original, kUser);
  EXPECT_EQ(record->digest, managedDigestForOrder(Service(), managedEnvironmentOrder));
  EXPECT_EQ(record->phase, "");
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).configured, true);
  // The values in place are the service's for kEndpoint, so for any other endpoint they count as
  // someone else's.
  EXPECT_EQ(c->Inspect(kCtx, kMoved, kBearer).reason, "environment_conflict");

  // The receiver moved: the values rotate, the original stays.
  ASSERT_TRUE(c->Apply(kCtx, kMoved, kBearer));
  EXPECT_EQ(Vars(), Service(kMoved));
  EXPECT_EQ(Record()->original, kUser);
  EXPECT_EQ(Record()->digest, managedDigestForOrder(Service(kMoved), managedEnvironmentOrder));

  ASSERT_TRUE(c->Restore(kCtx, kMoved, kBearer));
  EXPECT_EQ(Vars(), kUser);
  EXPECT_FALSE(Record());
  // With no record, restore succeeds and changes nothing.
  EXPECT_TRUE(c->Restore(kCtx, kMoved, kBearer));  // nothing to restore
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "needs_configuration");
}

TEST_F(EnvironmentTest, TheStoredRecordHasItsFixedForm) {
  ASSERT_TRUE(Controller()->Apply(kCtx, kEndpoint, kBearer));
  std::string absent;
  for (const char* name :
       {"COPILOT_OTEL_CAPTURE_CONTENT", "COPILOT_OTEL_ENABLED", "COPILOT_OTEL_ENDPOINT",
        "COPILOT_OTEL_PROTOCOL", "OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_HEADERS",
        "OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT"}) {
    // Each unset original is stored as {"present":false} alone, since an empty value is omitted;
    // the std::map keeps the names in byte order.
    absent += fmt::format("{}\"{}\":{{\"present\":false}}", absent.empty() ? "" : ",", name);
  }
  // A steady record has no phase or pending_digest member, as both are empty and omitted.
  EXPECT_EQ(*store_.Value(kEnvironmentBackupKey),
            fmt::format(R"({{"original":{{{}}},"digest":"{}"}})", absent,
                        managedDigestForOrder(Service(), managedEnvironmentOrder)));
}

TEST_F(EnvironmentTest, TheUsersConfigurationIsAConflict) {
  auto c = Controller();
  // A headers variable of the user's own.
  SetVars(Values({{kOTLPHeadersVariable, "x-api-key=secret"}}));
  EXPECT_TRUE(Is(c->Check(kCtx), ErrEnvironmentConflict));
  EXPECT_TRUE(Is(c->Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentConflict));
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_conflict");
  EXPECT_FALSE(Record());

  // A VS Code setting, or settings that cannot be examined.
  SetVars(Values({}));
  probe_->reason = "copilot_exporter_conflict";
  EXPECT_TRUE(Is(c->Check(kCtx), ErrEnvironmentConflict));
  EXPECT_TRUE(Is(c->Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentConflict));
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_conflict");
  probe_->reason.clear();
  // Settings that cannot be examined are a permission failure, not a conflict, and inspection
  // reports the environment unavailable.
  probe_->err = base::Error("cannot inspect VS Code settings");
  EXPECT_TRUE(Is(c->Check(kCtx), ErrEnvironmentPermission));
  EXPECT_FALSE(base::Is(c->Check(kCtx).error(), ErrEnvironmentConflict));
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_unavailable");
  probe_->err.reset();

  // The user changed what the service wrote: nothing is overwritten or
  // restored over it.
  ASSERT_TRUE(c->Apply(kCtx, kEndpoint, kBearer));
  // One edited variable is enough for the variables to stop matching the record's digest.
  ASSERT_TRUE(env_.Set(kCtx, kCopilotEndpointVariable, "http://mine.test:1"));
  const environmentSnapshot edited = Vars();
  EXPECT_TRUE(Is(c->Apply(kCtx, kMoved, kBearer), ErrEnvironmentConflict));
  EXPECT_TRUE(Is(c->Reconcile(kCtx, kMoved, kBearer), ErrEnvironmentConflict));
  EXPECT_TRUE(Is(c->Restore(kCtx, kEndpoint, kBearer), ErrEnvironmentConflict));
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_conflict");
  EXPECT_EQ(Vars(), edited);

  // All seven unset by the user: written again.
  SetVars(Values({}));
  EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "needs_configuration");
  ASSERT_TRUE(c->Reconcile(kCtx, kEndpoint, kBearer));
  EXPECT_EQ(Vars(), Service());
}

TEST_F(EnvironmentTest, HandOffTakesOverAnEarlierServicesValues) {
  // An earlier installation wrote its values for another port, and no
  // record.
  SetVars(Service(kMoved, "earlier-bearer"));
  auto c = Controller();
  // Without a record the earlier service's values look like the user's own, so an ordinary first
  // apply is a conflict.
  EXPECT_TRUE(Is(c->Check(kCtx), ErrEnvironmentConflict));
  EXPECT_TRUE(Is(c->CheckHandoff(kCtx, "http://127.0.0.1:1"), ErrEnvironmentConflict));
  // A hand-off endpoint that is not a valid URL is a permission failure, not a conflict.
  EXPECT_TRUE(Is(c->CheckHandoff(kCtx, "not a url"), ErrEnvironmentPermission));
  ASSERT_TRUE(c->CheckHandoff(kCtx, kMoved));
  EXPECT_TRUE(
      Is(c->ApplyHandoff(kCtx, kEndpoint, kBearer, "http://127.0.0.1:1"), ErrEnvironmentConflict));
  ASSERT_TRUE(c->ApplyHandoff(kCtx, kEndpoint, kBearer, kMoved));
  EXPECT_EQ(Vars(), Service());
  // The earlier service's values are not kept as the user's: the record's original has all seven
  // unset, so a restore leaves them unset.
  EXPECT_EQ(Record()->original, Values({}));
  ASSERT_TRUE(c->Restore(kCtx, kEndpoint, kBearer));
  EXPECT_EQ(Vars(), Values({}));

  // The six variables of the previous version, and the five of the legacy
  // one, are hand-off matches too.
  for (auto order : {EnvironmentOrder(previousManagedEnvironmentOrder),
                     EnvironmentOrder(legacyManagedEnvironmentOrder)}) {
    environmentSnapshot earlier = Values({});
    // Only the variables of the earlier form are set; the rest stay unset, as that version left
    // them.
    for (std::string_view name : order)
      earlier[std::string(name)] = Service(kMoved).at(std::string(name));
    SetVars(earlier);
    EXPECT_TRUE(c->CheckHandoff(kCtx, kMoved)) << order.size();
    ASSERT_TRUE(c->ApplyHandoff(kCtx, kEndpoint, kBearer, kMoved)) << order.size();
    EXPECT_EQ(Vars(), Service());
    ASSERT_TRUE(c->Restore(kCtx, kEndpoint, kBearer));
  }
  // The legacy match needs both capture variables to agree.
  environmentSnapshot mixed = Service(kMoved);
  mixed[std::string(kOTLPEndpointVariable)] = {};
  mixed[std::string(kGenAICaptureVariable)] = {true, "false"};
  SetVars(mixed);
  EXPECT_TRUE(Is(c->CheckHandoff(kCtx, kMoved), ErrEnvironmentConflict));
}

TEST_F(EnvironmentTest, BadRecordsMakeEveryOperationUnavailable) {
  const std::string digest = managedDigestForOrder(Service(), managedEnvironmentOrder);
  environmentBackup good{Values({}), digest, "", ""};
  // Each breaks the record in one way: an original missing variables, an unknown member, bytes
  // after the JSON, a phase that does not fit its digests, an unknown phase, a digest that is not
  // 64 digits, a line break in a kept value, and a JSON null.
  const std::vector<std::string> bad = {
      R"({"original":{},"digest":")" + digest + "\"}",
      base::ToJson(good).insert(1, R"("extra":1,)"),
      base::ToJson(good) + " {}",
      base::ToJson(environmentBackup{Values({}), digest, "applying", digest}),
      base::ToJson(environmentBackup{Values({}), digest, "resting", ""}),
      base::ToJson(environmentBackup{Values({}), "abc", "", ""}),
      base::ToJson(environmentBackup{Values({}), digest, "restoring", std::string(64, '0')}),
      base::ToJson(environmentBackup{Values({{kProtocolVariable, "a\nb"}}), digest, "", ""}),
      "null",
  };
  for (const std::string& bytes : bad) {
    ASSERT_TRUE(store_.Put(kCtx, kEnvironmentBackupKey, bytes));
    auto c = Controller();
    EXPECT_TRUE(Is(c->Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentPermission)) << bytes;
    EXPECT_TRUE(Is(c->Reconcile(kCtx, kEndpoint, kBearer), ErrEnvironmentPermission)) << bytes;
    EXPECT_TRUE(Is(c->Restore(kCtx, kEndpoint, kBearer), ErrEnvironmentPermission)) << bytes;
    // Check refuses too, although no change would be made.
    EXPECT_TRUE(Is(c->Check(kCtx), ErrEnvironmentPermission)) << bytes;
    EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_unavailable") << bytes;
  }
}

TEST_F(EnvironmentTest, ARecordOverSixtyFourKibibytesIsNeverWritten) {
  // Six of the user's values full of quotes, which the record escapes.
  environmentSnapshot user = Values({});
  for (std::string_view name : managedEnvironmentOrder) {
    // The headers variable stays unset: a user's headers value would be a conflict, and this test
    // wants the size check.
    if (name != kOTLPHeadersVariable) user[std::string(name)] = {true, std::string(8192, '"')};
  }
  SetVars(user);
  EXPECT_TRUE(Is(Controller()->Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentPermission));
  EXPECT_EQ(Vars(), user);
  EXPECT_FALSE(Record());
}

TEST_F(EnvironmentTest, AnUnavailableControllerRefuses) {
  environmentController none(nullptr, nullptr, nullptr, nullptr);
  // A null environment, store or settings probe makes every operation a permission failure.
  EXPECT_TRUE(Is(none.Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentPermission));
  EXPECT_EQ(none.Inspect(kCtx, kEndpoint, kBearer).reason, "environment_unavailable");
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  // A cancelled context is refused before anything is written.
  EXPECT_TRUE(Is(Controller()->Apply(ctx, kEndpoint, kBearer), ErrEnvironmentPermission));
  EXPECT_TRUE(
      Is(Controller()->Apply(kCtx, "http://127.0.0.1:1/", kBearer), ErrEnvironmentPermission));
  env_.SetFailing(true);
  // A launch environment that fails is refused without leaving a record behind.
  EXPECT_TRUE(Is(Controller()->Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentPermission));
  EXPECT_FALSE(Record());
}

// A failing Set or Unset at every position of a first apply, a rotation
// and a restore: the step is undone and the variables are wholly as before.
// When the undo fails too, the record keeps an interrupted phase, the error
// says so, and the next operation finishes or undoes the change.
TEST_F(EnvironmentTest, FailedWritesAreUndoneOrRecovered) {
  struct Step {
    std::string name;
    std::function<void()> arrange;
    std::function<base::Status(environmentController&)> run;
    environmentSnapshot before, after;
  };
  // Each Step pairs the arrangement and operation with the variables expected before it and after
  // it succeeds. The rotation and restore arrangements do a first apply through a healthy
  // controller of their own, so only the measured operation sees the plan.
  const std::vector<Step> steps = {
      {"first apply", [&] { SetVars(kUser); },
       [](environmentController& c) { return c.Apply(kCtx, kEndpoint, kBearer); }, kUser,
       Service()},
      {"rotation",
       [&] {
         SetVars(kUser);
         ASSERT_TRUE(Controller()->Apply(kCtx, kEndpoint, kBearer));
       },
       [](environmentController& c) { return c.Apply(kCtx, kMoved, kBearer); }, Service(),
       Service(kMoved)},
      {"restore",
       [&] {
         SetVars(kUser);
         ASSERT_TRUE(Controller()->Apply(kCtx, kEndpoint, kBearer));
       },
       [](environmentController& c) { return c.Restore(kCtx, kEndpoint, kBearer); }, Service(),
       kUser},
  };
  for (const Step& step : steps) {
    for (bool sticky : {false, true}) {
      // Each of these operations writes seven variables, so n covers every write position.
      for (int n = 1; n <= 7; ++n) {
        SCOPED_TRACE(fmt::format("{}, write {} fails{}", step.name, n, sticky ? " and later" : ""));
        ASSERT_TRUE(store_.Delete(kCtx, kEnvironmentBackupKey));
        step.arrange();
        const std::optional<environmentBackup> start = Record();
        FaultPlan plan;
        plan.FailWrite(n, sticky);
        auto c = Controller(&plan);
        base::Status st = step.run(*c);
        ASSERT_FALSE(st);
        // A single failure leaves the undo writes to succeed: variables as before, the record
        // present exactly when it was, its digest unchanged, and no interrupted error.
        if (!sticky) {
          EXPECT_TRUE(Is(st, ErrEnvironmentPermission));
          EXPECT_FALSE(base::Is(st.error(), ErrEnvironmentInterrupted));
          EXPECT_EQ(Vars(), step.before);
          EXPECT_EQ(Record().has_value(), start.has_value());
          if (start) {
            EXPECT_EQ(Record()->digest, start->digest);
          }
          continue;
        }
        // With sticky, the undo writes fail too, so the record keeps an interrupted_ phase for the
        // next operation.
        EXPECT_TRUE(Is(st, ErrEnvironmentInterrupted)) << st.error().Text();
        EXPECT_TRUE(Phase().starts_with("interrupted_")) << Phase();
        // The next try (the same operation) finishes the change.
        base::Status next = step.run(*Controller());
        // A rotation can also succeed here: when the failures began before any write landed, the
        // variables still hold the old values.
        if (!next && step.name == "rotation") {
          // Old and new values mixed: the old ones are known only by their
          // digest, so the rotation can be neither finished nor undone...
          EXPECT_TRUE(Is(next, ErrEnvironmentPermission));
          EXPECT_EQ(Phase(), "interrupted_rotate");
          const environmentSnapshot now = Vars();
          for (const auto& [name, state] : now) {
            EXPECT_TRUE(state == Service().at(name) || state == Service(kMoved).at(name)) << name;
          }
          // ... until the variables are gone: a new login starts the user's
          // manager afresh.
          SetVars(Values({}));
          next = step.run(*Controller());
        }
        ASSERT_TRUE(next) << next.error().Text();
        EXPECT_EQ(Vars(), step.after);
        // And a restore gives the user's own values back.
        ASSERT_TRUE(
            Controller()->Restore(kCtx, step.name == "rotation" ? kMoved : kEndpoint, kBearer));
        EXPECT_EQ(Vars(), kUser);
        EXPECT_FALSE(Record());
      }
    }
  }
}

// A crash after every step of a first apply and of a restore: the next
// apply leaves the service's values in place, the next restore the user's.
TEST_F(EnvironmentTest, ACrashAtAnyStepIsRecovered) {
  struct Op {
    std::string name;
    bool restoring;
  };
  for (const Op& op : {Op{"apply", false}, Op{"restore", true}}) {
    for (bool nextIsRestore : {false, true}) {
      // k counts the changes allowed before the crash, starting with none; the loop ends once the
      // operation finishes before reaching the crash, so every prefix of its steps is covered.
      for (int k = 0;; ++k) {
        SCOPED_TRACE(fmt::format("{} crashed after step {}, then {}", op.name, k,
                                 nextIsRestore ? "restore" : "apply"));
        ASSERT_TRUE(store_.Delete(kCtx, kEnvironmentBackupKey));
        SetVars(kUser);
        // A restore needs a first apply to undo; it runs through a healthy controller, so its
        // steps are not counted.
        if (op.restoring) {
          ASSERT_TRUE(Controller()->Apply(kCtx, kEndpoint, kBearer));
        }
        FaultPlan plan;
        plan.CrashAfterSteps(k);
        auto crashed = Controller(&plan);
        base::Status st = op.restoring ? crashed->Restore(kCtx, kEndpoint, kBearer)
                                       : crashed->Apply(kCtx, kEndpoint, kBearer);
        const bool finished = static_cast<bool>(st);

        // A fresh controller with a healthy plan: the restarted service, over whatever variables
        // and record the crash left.
        auto next = Controller();
        if (nextIsRestore) {
          ASSERT_TRUE(next->Restore(kCtx, kEndpoint, kBearer));
          EXPECT_EQ(Vars(), kUser);
          EXPECT_FALSE(Record());
        } else {
          ASSERT_TRUE(next->Apply(kCtx, kEndpoint, kBearer));
          EXPECT_EQ(Vars(), Service());
          // However far the crashed apply got, the record ends up keeping the user's values, not a
          // half-written mix.
          EXPECT_EQ(Record()->original, kUser);
          EXPECT_TRUE(next->Inspect(kCtx, kEndpoint, kBearer).configured);
          ASSERT_TRUE(next->Restore(kCtx, kEndpoint, kBearer));
          EXPECT_EQ(Vars(), kUser);
        }
        if (finished) break;
      }
    }
  }
}

// Each row of the recovery table, with the state a crash or a failed undo
// leaves.
TEST_F(EnvironmentTest, RecoversEachPhase) {
  // pending is the digest of the service's values for kEndpoint and old the digest for kMoved;
  // they fill the records' digest fields below.
  const std::string pending = managedDigestForOrder(Service(), managedEnvironmentOrder);
  const std::string old = managedDigestForOrder(Service(kMoved), managedEnvironmentOrder);
  environmentSnapshot halfApplied = kUser;
  // The first three variables in write order written over the user's: a first apply cut off
  // partway.
  for (std::string_view name :
       {kCaptureContentVariable, kProtocolVariable, kCopilotEndpointVariable}) {
    halfApplied[std::string(name)] = Service().at(std::string(name));
  }
  environmentSnapshot strange = Service();
  // A protocol value that neither the user nor the service wrote.
  strange[std::string(kProtocolVariable)] = {true, "grpc"};
  struct Row {
    std::string name;
    environmentBackup record;
    environmentSnapshot vars;
    // After Apply(kEndpoint): the values, or an error.
    bool ok;
  };
  // The records follow the forms used across these rows: applying with an empty digest, rotating
  // with the old digest, restoring with digest and pending digest alike.
  const std::vector<Row> rows = {
      {"applying, all written", {kUser, "", "applying", pending}, Service(), true},
      {"interrupted_apply, nothing written",
       {kUser, "", "interrupted_apply", pending},
       kUser,
       true},
      {"applying, half written", {kUser, "", "applying", pending}, halfApplied, true},
      {"applying, a value of nobody's", {kUser, "", "applying", pending}, strange, false},
      {"applying for another bearer",
       {kUser, "", "applying",
        managedDigestForOrder(Service(kEndpoint, "other"), managedEnvironmentOrder)},
       kUser,
       false},
      {"rotating, all written", {kUser, old, "rotating", pending}, Service(), true},
      {"interrupted_rotate, nothing written",
       {kUser, old, "interrupted_rotate", pending},
       Service(kMoved),
       true},
      {"rotating, all unset", {kUser, old, "rotating", pending}, Values({}), true},
      {"rotating, other values", {kUser, old, "rotating", pending}, strange, false},
      {"restoring, all restored", {kUser, pending, "restoring", pending}, kUser, true},
      {"interrupted_restore, nothing restored",
       {kUser, pending, "interrupted_restore", pending},
       Service(),
       true},
      {"restoring, half restored", {kUser, pending, "restoring", pending}, halfApplied, true},
      {"restoring, other values", {kUser, pending, "restoring", pending}, strange, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PutRecord(row.record);
    SetVars(row.vars);
    auto c = Controller();
    // Previews let the apply try.
    EXPECT_TRUE(c->Check(kCtx));
    EXPECT_TRUE(c->CheckHandoff(kCtx, kMoved));
    EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_unavailable");
    base::Status st = c->Apply(kCtx, kEndpoint, kBearer);
    if (!row.ok) {
      // A refused recovery touches nothing: the variables and the record's phase stay as they
      // were.
      EXPECT_TRUE(Is(st, ErrEnvironmentPermission));
      EXPECT_EQ(Vars(), row.vars);
      EXPECT_EQ(Record()->phase, row.record.phase);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Vars(), Service());
    EXPECT_EQ(Record()->phase, "");
    EXPECT_EQ(Record()->original, kUser);
    ASSERT_TRUE(c->Restore(kCtx, kEndpoint, kBearer));
    EXPECT_EQ(Vars(), kUser);
  }
}

// Records of the earlier versions (five or six variables) whose variables
// still hold what that version wrote are converted before any change.
TEST_F(EnvironmentTest, ConvertsOlderRecords) {
  struct Form {
    EnvironmentOrder order;
    std::string name;
  };
  for (const Form& form : {Form{legacyManagedEnvironmentOrder, "legacy"},
                           Form{previousManagedEnvironmentOrder, "previous"}}) {
    // The earlier version wrote its variables over the user's; the user
    // has set the others.
    environmentSnapshot original, vars = kUser;
    // The earlier version wrote its own variables for kMoved with capture off over the user's; its
    // original covers only its own names, and its digest only its own order.
    for (std::string_view name : form.order) {
      original[std::string(name)] = kUser.at(std::string(name));
      vars[std::string(name)] = Service(kMoved, kBearer, false).at(std::string(name));
    }
    const environmentBackup older{original, managedDigestForOrder(vars, form.order), "", ""};
    for (const std::string op : {"apply", "reconcile", "restore", "inspect"}) {
      SCOPED_TRACE(form.name + " record, " + op);
      PutRecord(older);
      SetVars(vars);
      auto c = Controller();
      if (op == "inspect") {
        // Values for another endpoint under an older record ask for configuration, not a conflict;
        // one edited variable makes it a conflict.
        EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "needs_configuration");
        ASSERT_TRUE(env_.Set(kCtx, kCopilotEndpointVariable, "http://mine.test:1"));
        EXPECT_EQ(c->Inspect(kCtx, kEndpoint, kBearer).reason, "environment_conflict");
        EXPECT_TRUE(Is(c->Apply(kCtx, kEndpoint, kBearer), ErrEnvironmentConflict));
        continue;
      }
      if (op == "restore") {
        ASSERT_TRUE(c->Restore(kCtx, kEndpoint, kBearer));
        EXPECT_EQ(Vars(), kUser);
        EXPECT_FALSE(Record());
        continue;
      }
      ASSERT_TRUE(op == "apply" ? c->Apply(kCtx, kEndpoint, kBearer)
                                : c->Reconcile(kCtx, kEndpoint, kBearer));
      EXPECT_EQ(Vars(), Service());
      // After conversion the original holds all seven user values, including those of the
      // variables the older form did not manage.
      EXPECT_EQ(Record()->original, kUser);
      ASSERT_TRUE(c->Restore(kCtx, kEndpoint, kBearer));
      EXPECT_EQ(Vars(), kUser);
    }

    // A conversion whose writes fail is undone, or left for recovery.
    for (bool sticky : {false, true}) {
      SCOPED_TRACE(form.name + (sticky ? " conversion fails for good" : " conversion fails once"));
      PutRecord(older);
      SetVars(vars);
      FaultPlan plan;
      plan.FailWrite(1, sticky);
      base::Status st = Controller(&plan)->Apply(kCtx, kEndpoint, kBearer);
      ASSERT_FALSE(st);
      // A single failed write is undone: the older record and its variables are unchanged.
      if (!sticky) {
        EXPECT_EQ(*Record(), older);
        EXPECT_EQ(Vars(), vars);
      } else {
        // With the undo failing too, the record keeps interrupted_migrate, and the Apply below
        // recovers it.
        EXPECT_EQ(Phase(), "interrupted_migrate");
      }
      ASSERT_TRUE(Controller()->Apply(kCtx, kEndpoint, kBearer));
      EXPECT_EQ(Vars(), Service());
      ASSERT_TRUE(Controller()->Restore(kCtx, kEndpoint, kBearer));
      EXPECT_EQ(Vars(), kUser);
    }
  }
}

// A conversion interrupted after some of the added variables were written.
TEST_F(EnvironmentTest, RecoversAnInterruptedConversion) {
  environmentSnapshot original, vars = kUser;
  for (std::string_view name : legacyManagedEnvironmentOrder) {
    original[std::string(name)] = kUser.at(std::string(name));
    vars[std::string(name)] = Service(kMoved).at(std::string(name));
  }
  const std::string oldDigest = managedDigestForOrder(vars, legacyManagedEnvironmentOrder);
  environmentSnapshot converted = vars;
  // A conversion gives the added variables the values already in place: the OTLP endpoint takes
  // the Copilot endpoint and GenAI capture takes capture content.
  converted[std::string(kOTLPEndpointVariable)] = vars.at(std::string(kCopilotEndpointVariable));
  converted[std::string(kGenAICaptureVariable)] = vars.at(std::string(kCaptureContentVariable));
  const std::string pending = managedDigestForOrder(converted, managedEnvironmentOrder);
  // The record during a conversion: the old digest over the legacy five and the pending digest
  // over all seven.
  const environmentBackup migrating{kUser, oldDigest, "migrating", pending};

  environmentSnapshot half = vars;  // the first added variable written
  // OTLP endpoint comes before GenAI capture in write order, so it is the first added variable
  // written.
  half[std::string(kOTLPEndpointVariable)] = converted.at(std::string(kOTLPEndpointVariable));
  environmentSnapshot strange = vars;
  // An added variable holding a value the conversion would not write: the user's, so recovery is
  // refused and the record keeps "migrating".
  strange[std::string(kOTLPEndpointVariable)] = {true, "http://mine.test:1"};
  for (const auto& [name, state, ok] :
       {std::tuple{"nothing written", vars, true}, std::tuple{"half written", half, true},
        std::tuple{"all written", converted, true}, std::tuple{"a user's value", strange, false}}) {
    SCOPED_TRACE(name);
    PutRecord(migrating);
    SetVars(state);
    base::Status st = Controller()->Apply(kCtx, kEndpoint, kBearer);
    if (!ok) {
      EXPECT_TRUE(Is(st, ErrEnvironmentPermission));
      EXPECT_EQ(Phase(), "migrating");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(Vars(), Service());
    ASSERT_TRUE(Controller()->Restore(kCtx, kEndpoint, kBearer));
    EXPECT_EQ(Vars(), kUser);
  }
}

}  // namespace
}  // namespace parvel::github_copilot
