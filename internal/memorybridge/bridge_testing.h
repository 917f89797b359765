// Test fixtures of the memory bridge: a scripted memory service with
// in-memory stores, and a clock the test moves.
#ifndef PARVEL_INTERNAL_MEMORYBRIDGE_BRIDGE_TESTING_H_
#define PARVEL_INTERNAL_MEMORYBRIDGE_BRIDGE_TESTING_H_

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/memorybridge/bridge.h"

namespace parvel::memorybridge {

using namespace std::chrono_literals;

// Start of every TestClock. Time moves only through Advance, so every timestamp taken before a
// test advances is this instant, which lets tests compare rendered times and generated turn
// identifiers exactly.
inline constexpr base::Time kT0{std::chrono::seconds(1767225600)};

// Frozen clock: Now returns the same value until a test calls Advance. The mutex lets Run's thread
// and the test thread use it together.
struct TestClock {
  std::mutex mu;
  base::Time now = kT0;
  base::Time Now() {
    std::lock_guard lock(mu);
    return now;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    now += d;
  }
  // The returned Clock captures this, so the TestClock must outlive whatever holds it; in
  // BridgeTest clock_ is declared before bridge_ and is therefore destroyed after it.
  Clock AsClock() {
    return [this] { return Now(); };
  }
};

// One answer of the memory service: a body with status 200, another
// status (an HTTPError), or no answer at all (status 0).
struct Answer {
  // Status 0 stands for no answer at all. The default body is valid JSON, so an unscripted path
  // decodes an empty object.
  int status = 200;
  std::string body = "{}";
};

// The memory service and the stores, scripted per path. Thread-safe.
class FakeBackend final : public Backend,
                          public ScopeStore,
                          public SessionScopeStore,
                          public ChildSessionStore {
 public:
  struct Sent {
    std::string path;
    std::string body;
  };

  // Records the request, then takes the path's next scripted answer, else its default, else a
  // plain 200 with an empty object. The During hook is taken under mu_ but run after the lock is
  // released, so it may call back into this backend or into the bridge. The answer is consumed
  // even when the context has already ended.
  base::Status Call(const base::Context& ctx, std::string_view path, std::string_view request,
                    const ReplyDecoder& decode) override {
    Answer answer;
    std::function<void()> during;
    {
      std::lock_guard lock(mu_);
      sent_.push_back({std::string(path), std::string(request)});
      auto& queue = scripted_[std::string(path)];
      if (!queue.empty()) {
        answer = std::move(queue.front());
        queue.pop_front();
      } else if (auto it = defaults_.find(std::string(path)); it != defaults_.end()) {
        answer = it->second;
      }
      // exchange clears the hook, so it runs for exactly one call.
      during = std::exchange(during_, nullptr);
    }
    if (during) during();
    // A done context fails like a missing answer. It is checked after the hook, so whatever the
    // hook does still happens first.
    if (ctx.Done()) return base::Fail("memory unavailable");
    if (answer.status == 0) return base::Fail("memory unavailable");
    // For example a scripted 302 or 503 becomes an HTTP error, from which the bridge reads the
    // status back with HTTPStatusOf.
    if (answer.status < 200 || answer.status > 299) return base::Fail(MakeHTTPError(answer.status));
    auto value = base::ParseOneJsonValue(answer.body);
    if (!value) return base::Fail(value.error());
    return decode(*value);
  }
  std::string Identity() override {
    std::lock_guard lock(mu_);
    return identity_;
  }

  // Scopes are keyed by the current identity; an identity with nothing saved reads as an empty
  // string.
  std::string LoadScope(const base::Context&) override {
    std::lock_guard lock(mu_);
    return default_scopes_[identity_];
  }
  base::Status SaveScope(const base::Context&, std::string_view scope) override {
    std::lock_guard lock(mu_);
    default_scopes_[identity_] = std::string(scope);
    return base::Ok();
  }
  // A missing entry is an empty scope, not a failure; only FailSessionLoads makes this fail.
  base::Result<std::string> LoadSessionScope(const base::Context&, std::string_view client,
                                             std::string_view session_id) override {
    std::lock_guard lock(mu_);
    if (fail_loads_) return base::Fail("session scope unavailable");
    return session_scopes_[Key(identity_, client, session_id)];
  }
  base::Status SaveSessionScope(const base::Context&, std::string_view client,
                                std::string_view session_id, std::string_view scope) override {
    std::lock_guard lock(mu_);
    if (fail_saves_) return base::Fail("session scope unavailable");
    session_scopes_[Key(identity_, client, session_id)] = std::string(scope);
    return base::Ok();
  }
  // Refuses any identity but the current one. An unknown session gives an empty ChildLink, a
  // stored one its parent with the second field true.
  base::Result<ChildLink> LoadChildSession(const base::Context&, std::string_view identity,
                                           std::string_view client,
                                           std::string_view session_id) override {
    std::lock_guard lock(mu_);
    if (identity != identity_) return base::Fail("DEVICE_AUTHORIZATION_INVALID");
    auto it = children_.find(Key(identity_, client, session_id));
    if (it == children_.end()) return ChildLink{};
    return ChildLink{it->second, true};
  }
  // The first parent stored sticks: a later save naming a different non-empty parent fails, while
  // the same parent or an empty one succeeds without change.
  base::Status SaveChildSession(const base::Context&, std::string_view identity,
                                std::string_view client, std::string_view session_id,
                                std::string_view parent) override {
    std::lock_guard lock(mu_);
    if (identity != identity_) return base::Fail("DEVICE_AUTHORIZATION_INVALID");
    std::string& stored = children_[Key(identity_, client, session_id)];
    if (!stored.empty()) {
      if (!parent.empty() && parent != stored) return base::Fail("child parent conflict");
      return base::Ok();
    }
    stored = std::string(parent);
    return base::Ok();
  }

  // --- scripting --------------------------------------------------------------
  void SetIdentity(std::string identity) {
    std::lock_guard lock(mu_);
    identity_ = std::move(identity);
  }
  // The next answers of path, in order; afterwards its default.
  void Script(std::string_view path, std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) scripted_[std::string(path)].push_back(std::move(a));
  }
  void Default(std::string_view path, Answer answer) {
    std::lock_guard lock(mu_);
    defaults_[std::string(path)] = std::move(answer);
  }
  // Runs once inside the next call, while the bridge's lock is released.
  void During(std::function<void()> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  void FailSessionLoads(bool fail) {
    std::lock_guard lock(mu_);
    fail_loads_ = fail;
  }
  void FailSessionSaves(bool fail) {
    std::lock_guard lock(mu_);
    fail_saves_ = fail;
  }
  // Writes straight to the store, ignoring FailSessionSaves, under whatever identity is current at
  // this moment.
  void StoreSessionScope(std::string_view client, std::string_view session_id, std::string scope) {
    std::lock_guard lock(mu_);
    session_scopes_[Key(identity_, client, session_id)] = std::move(scope);
  }
  void StoreDefaultScope(std::string scope) {
    std::lock_guard lock(mu_);
    default_scopes_[identity_] = std::move(scope);
  }
  std::vector<Sent> SentTo(std::string_view path) {
    std::lock_guard lock(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  // The identity leads the key, so after SetIdentity no earlier session scope or child link is
  // visible.
  static std::string Key(std::string_view identity, std::string_view client,
                         std::string_view session_id) {
    return std::string(identity) + "|" + std::string(client) + "|" + std::string(session_id);
  }

  std::mutex mu_;
  std::string identity_ = "inst-1:org-1:user-1:3";
  std::map<std::string, std::deque<Answer>> scripted_;
  std::map<std::string, Answer> defaults_;
  std::function<void()> during_;
  std::vector<Sent> sent_;
  std::map<std::string, std::string> default_scopes_;
  std::map<std::string, std::string> session_scopes_;
  std::map<std::string, std::string> children_;
  bool fail_loads_ = false;
  bool fail_saves_ = false;
};

// A status reply offering the given spaces, capture allowed.
inline std::string StatusReply(const std::vector<Space>& spaces) {
  ServiceStatusReply reply;
  reply.SessionBindingVersion = 1;
  reply.CaptureAllowed = true;
  reply.Spaces = spaces;
  return base::ToJson(reply);
}

inline Event MakeEvent(std::string_view client, std::string_view hook, std::string_view session,
                       std::string_view prompt = {}, std::string_view answer = {}) {
  Event e;
  e.Client = std::string(client);
  e.HookEvent = std::string(hook);
  e.SessionID = std::string(session);
  e.Prompt = std::string(prompt);
  e.Answer = std::string(answer);
  return e;
}

// A bridge over a fake memory service on the test's clock.
class BridgeTest : public ::testing::Test {
 protected:
  // Defaults make every path answer 200: the status offers Alpha and Beta, each query injects the
  // context "ref", and uploads succeed. The bridge is built last, over the configured backend.
  // UploadAnswersDecideTheHead calls SetUp again after replacing backend_, which rebuilds bridge_
  // on the new backend.
  void SetUp() override {
    backend_->Default(kStatusPath, {200, StatusReply({Alpha(), Beta()})});
    backend_->Default(kQueryPath, {200, R"({"sessionBindingVersion":1,"context":"ref"})"});
    backend_->Default(kTurnsPath, {200, "{}"});
    bridge_ = std::make_unique<Bridge>(backend_, "", clock_.AsClock());
  }

  static Space Alpha() {
    return {"project:11111111-1111-4111-8111-111111111111", "alpha", "project", ""};
  }
  static Space Beta() {
    return {"project:22222222-2222-4222-8222-222222222222", "Beta", "project", ""};
  }

  // One event the way the service hands it on: under the scope EventScope
  // finds for it.
  HookResult Hook(std::string_view hook, std::string_view session, std::string_view prompt = {},
                  std::string_view answer = {}, std::string_view client = kClientClaudeCode) {
    return Road(MakeEvent(client, hook, session, prompt, answer));
  }
  // Stops with EventScope's own result unless it is ready or workload-required; otherwise the
  // event carries the resolved scope into Handle.
  HookResult Road(Event e) {
    auto [scope, found] = bridge_->EventScope(ctx_, e);
    if (found.Status != status::kReady && found.Status != status::kWorkloadRequired) return found;
    e.ScopeID = scope;
    return bridge_->Handle(ctx_, e);
  }
  // A bound Claude Code session with a held prompt, ready for "Stop".
  void Prompted(std::string_view session, std::string_view prompt) {
    backend_->StoreSessionScope(kClientClaudeCode, session, Alpha().ID);
    ASSERT_EQ(Hook(kUserPromptSubmit, session, prompt).Status, status::kInjected);
  }
  // Decodes every body sent to the turns path, failed attempts included, so a retried turn appears
  // once per attempt. An undecodable body is reported and skipped.
  std::vector<Turn> Uploaded() {
    std::vector<Turn> out;
    for (const auto& s : backend_->SentTo(kTurnsPath)) {
      auto turn = base::FromJson<Turn>(s.body);
      EXPECT_TRUE(turn);
      if (turn) out.push_back(*turn);
    }
    return out;
  }

  base::Context ctx_ = base::Context::Background();
  TestClock clock_;
  // Shared with the bridge. Replacing it alone does not reach an existing bridge_, which is why
  // SetUp must be rerun.
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace parvel::memorybridge

#endif  // PARVEL_INTERNAL_MEMORYBRIDGE_BRIDGE_TESTING_H_
