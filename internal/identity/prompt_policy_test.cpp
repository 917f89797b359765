/*
 * Tests the prompt policy parser claim by claim, the newest-window lookup, and the device
 * authorization's prompt operations on a connected device. The prompt operations covered are the
 * replay guard and the capture windows, held policies, upload contexts, commit, pause, reconcile,
 * and the runtime trace written when a token is refused. PromptDevice registers two pause hooks,
 * so each reset shows up as a "first" and "second" entry. It reads the capture windows through
 * EnqueuePrompt's writer, so a policy that is not valid shows as an empty list.
 */
#include "internal/identity/prompt_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "internal/base/files.h"
#include "internal/identity/pairing_testing.h"

namespace parvel::identity {
namespace {

TEST(ParsePromptPolicyTest, Claims) {
  const ActiveBinding b = MakeBinding();
  const base::Time now = T0();
  const int64_t now_ms = Ms(now);
  struct Case {
    const char* name;
    std::function<void(PolicyClaims&)> edit;
    bool ok;
  };
  // Builds an edit that sets the issue time and the lifetime together, so expiresAt is always
  // issued + lifetime.
  auto timed = [](int64_t issued, int64_t lifetime) {
    return [=](PolicyClaims& p) {
      p.issued_at = issued;
      p.expires_at = issued + lifetime;
    };
  };
  // The boundaries: "issued 5,001 ms ahead" exceeds the 5,000 ms skew, "expires now" has expiresAt
  // equal to now_ms, and "the whole integer range" fails the 60,000 ms lifetime cap.
  const Case cases[] = {
      {"as issued", [](PolicyClaims&) {}, true},
      {"enabled without project", [](PolicyClaims& p) { p.project_id.reset(); }, false},
      {"enabled but not available", [](PolicyClaims& p) { p.available = false; }, false},
      {"disabled without project", [](PolicyClaims& p) { p.enabled = false; p.project_id.reset(); }, true},
      {"issued 5,000 ms ahead", timed(now_ms + 5000, 30000), true},
      {"issued 5,001 ms ahead", timed(now_ms + 5001, 30000), false},
      {"lifetime 60,000 ms", timed(now_ms, 60000), true},
      {"lifetime 60,001 ms", timed(now_ms, 60001), false},
      {"lifetime of the whole integer range", timed(1, (int64_t{1} << 53) - 2), false},
      {"expires now", timed(now_ms - 30000, 30000), false},
      {"revision -1", [](PolicyClaims& p) { p.revision = -1; }, false},
      {"revision 2^53", [](PolicyClaims& p) { p.revision = int64_t{1} << 53; }, false},
      {"issued at 0", [](PolicyClaims& p) { p.issued_at = 0; }, false},
      {"audience of the grant", [](PolicyClaims& p) { p.audience = "parvel-ingest"; }, false},
      {"upper-case installation", [](PolicyClaims& p) { p.installation_id = kInstallationID; }, false},
      {"other user", [](PolicyClaims& p) { p.user_id = "auth0|other"; }, false},
      {"project not a UUID", [](PolicyClaims& p) { p.project_id = "project-1"; }, false},
      {"project of version 9", [](PolicyClaims& p) { p.project_id = "3f2504e0-4f89-91d3-9a0c-0305e82c3301"; },
       false},
      {"upper-case project", [](PolicyClaims& p) { p.project_id = "3F2504E0-4F89-41D3-9A0C-0305E82C3301"; }, true},
      {"typ of the grant", [](PolicyClaims& p) { p.typ = "parvel-ingest-grant+jws"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh claims, so edits do not accumulate.
    PolicyClaims claims(b, now_ms);
    c.edit(claims);
    auto parsed = ParsePromptPolicy(claims.Token(), now, b);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (!parsed) {
      // Every refusal must be ErrPromptPolicy, whichever check rejected it.
      EXPECT_TRUE(base::Is(parsed.error(), ErrPromptPolicy));
    }
  }

  // Any member other than projectId null is refused; so are integers
  // written as fractions.
  PolicyClaims claims(b, now_ms);
  // The header and signature are built once, so payload_with changes only the payload text.
  const std::string header = B64URL(JoseHeader("parvel-prompt-policy+jws"));
  const std::string sig = B64URL(std::string(64, 's'));
  // Edits the JSON text directly to get values the builder cannot write; the EXPECT_NE flags a
  // search pattern that no longer appears.
  auto payload_with = [&](std::string_view from, std::string_view to) {
    std::string p = claims.Payload();
    const size_t at = p.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    p.replace(at, from.size(), to);
    return header + "." + B64URL(p) + "." + sig;
  };
  EXPECT_FALSE(ParsePromptPolicy(payload_with(R"("available":true)", R"("available":null)"), now, b));
  EXPECT_FALSE(ParsePromptPolicy(payload_with(R"("version":1)", R"("version":1.0)"), now, b));
  // The added member makes 13 claims against the table's 12.
  EXPECT_FALSE(ParsePromptPolicy(payload_with(R"("version":1)", R"("version":1,"extra":0)"), now, b));
  // The renamed key leaves "version" missing.
  EXPECT_FALSE(ParsePromptPolicy(payload_with(R"("version":1)", R"("Version":1)"), now, b));

  auto ok = ParsePromptPolicy(claims.Token(), now, b);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Compact, claims.Token());
  EXPECT_EQ(ok->ProjectID, claims.project_id);
}

TEST(PromptCapturePoliciesTest, AtPicksTheNewestOpenWindow) {
  PromptCapturePolicies windows;
  PromptPolicy newer, older;
  newer.IssuedAt = 2000, newer.ExpiresAt = 5000, newer.Compact = "newer";
  older.IssuedAt = 1000, older.ExpiresAt = 4000, older.Compact = "older";
  windows.policies = {newer, older};
  // At 1500 the newer window has not opened yet (it opens at 2000), so the older one answers.
  EXPECT_EQ(windows.At(1500).Compact, "older");
  EXPECT_EQ(windows.At(3000).Compact, "newer");
  // At 4500 the older window has already closed at 4000.
  EXPECT_EQ(windows.At(4500).Compact, "newer");
  EXPECT_EQ(windows.At(5000).Compact, "");  // ExpiresAt itself is outside
  EXPECT_EQ(windows.At(999).Compact, "");
}

// Applies policies to a connected device and reads its capture windows.
struct PromptDevice : ConnectedDevice {
  std::vector<std::string> hook_calls;
  // The hooks are registered in this order, so every reset appends "first" and then "second".
  PromptDevice() {
    da->OnPromptPause([this] { hook_calls.push_back("first"); });
    da->OnPromptPause([this] { hook_calls.push_back("second"); });
  }
  PolicyClaims Claims(int64_t revision = 1) {
    // The claims are issued at the current fake time, so each clock advance gives a distinct
    // issuedAt.
    PolicyClaims p(kb.binding, Ms(env.clock.Now()));
    p.revision = revision;
    return p;
  }
  base::Status Apply(const std::string& token) { return da->ApplyPromptPolicy(Request(), token); }
  std::vector<std::string> Windows() {
    std::vector<std::string> out;
    auto stored = da->EnqueuePrompt(base::Context::Background(),
                                    [&](const ActiveBinding&, const PromptCapturePolicies& w) {
                                      for (const auto& p : w.policies) out.push_back(p.Compact);
                                      return base::Ok();
                                    });
    EXPECT_TRUE(stored);
    return out;
  }
};

TEST(PromptPolicyTest, CaptureWindowsAndReplayGuard) {
  PromptDevice dev;
  std::vector<std::string> tokens;
  for (int i = 0; i < 9; ++i) {
    dev.env.clock.Advance(1s);
    tokens.push_back(dev.Claims().Token());
    ASSERT_TRUE(dev.Apply(tokens.back()));
    // The first starts capture (a reset); the others extend it.
    if (i == 0) {
      // The first apply has no held policy to extend, so it is a reset and both hooks run.
      EXPECT_EQ(dev.hook_calls.size(), 2u);
      dev.hook_calls.clear();
    }
  }
  // Nine tokens of one scope and revision leave the eight newest.
  const auto windows = dev.Windows();
  // Nine tokens and a cap of 8: tokens[0] was dropped.
  ASSERT_EQ(windows.size(), 8u);
  EXPECT_EQ(windows.front(), tokens[8]);
  EXPECT_EQ(windows.back(), tokens[1]);
  EXPECT_TRUE(dev.hook_calls.empty()) << "no reset within one scope and revision";

  // The same token again is accepted and adds no window; an older one, or
  // another token with the same issued-at time, is refused and closes
  // capture.
  ASSERT_TRUE(dev.Apply(tokens[8]));
  // The identical token is accepted, and because it already leads the list no window is added.
  EXPECT_EQ(dev.Windows().size(), 8u);
  // Built at the same fake time as tokens[8], the twin has the same issuedAt but different text,
  // so the replay guard refuses it.
  PolicyClaims twin = dev.Claims();
  twin.enabled = false;
  twin.project_id.reset();
  EXPECT_TRUE(base::Is(dev.Apply(twin.Token()).error(), ErrPromptPolicy));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), dev.hook_calls);
  EXPECT_TRUE(dev.Windows().empty());
  EXPECT_FALSE(dev.da->PromptPolicy().second);
  // The refusal left the guard at tokens[8], and tokens[7] has an earlier issuedAt.
  EXPECT_FALSE(dev.Apply(tokens[7]).has_value());

  // A lower revision of the same project is refused, a higher one starts
  // the windows again.
  dev.env.clock.Advance(1s);
  // Accepted because it is newer, and the guard's revision 1 is lower. It is a reset because
  // nothing is held after the close.
  ASSERT_TRUE(dev.Apply(dev.Claims(5).Token()));
  dev.env.clock.Advance(1s);
  // A lower revision for the same project is refused, which closes capture again.
  EXPECT_FALSE(dev.Apply(dev.Claims(4).Token()).has_value());
  dev.env.clock.Advance(1s);
  // Revision 5 equals the guard's revision, so it is accepted, again as a reset after the close.
  ASSERT_TRUE(dev.Apply(dev.Claims(5).Token()));
  dev.env.clock.Advance(1s);
  ASSERT_TRUE(dev.Apply(dev.Claims(6).Token()));
  // The change of revision was a reset, which leaves a single window.
  EXPECT_EQ(dev.Windows().size(), 1u);
}

TEST(PromptPolicyTest, HeldPolicyContextsAndPause) {
  PromptDevice dev;
  PolicyClaims disabled = dev.Claims();
  disabled.enabled = false;
  ASSERT_TRUE(dev.Apply(disabled.Token()));
  auto [held, usable] = dev.da->PromptPolicy();
  EXPECT_TRUE(usable) << "a disabled policy is still held";
  EXPECT_FALSE(held.Enabled);
  // An upload context needs an enabled held policy.
  EXPECT_FALSE(dev.da->PromptContext(base::Context::Background(), held).has_value());
  EXPECT_TRUE(dev.Windows().empty());

  dev.env.clock.Advance(1s);
  const std::string token = dev.Claims().Token();
  ASSERT_TRUE(dev.Apply(token));
  // Parsed again to obtain the policy an uploader would hold.
  auto policy = *ParsePromptPolicy(token, dev.env.clock.Now(), dev.kb.binding);
  auto upload = dev.da->PromptContext(base::Context::Background(), policy);
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->context.Deadline());
  // The timeout is ExpiresAt minus the fake now, which is the default 30 s lifetime.
  EXPECT_LE(*upload->context.Deadline() - base::Context::Clock::now(), 30s);
  bool committed = false;
  EXPECT_TRUE(dev.da->CommitPrompt(base::Context::Background(), policy, [&](const ActiveBinding&) {
    committed = true;
    return base::Ok();
  }));
  EXPECT_TRUE(committed);

  // Reconcile hands over the current policy while collecting.
  std::optional<PromptPolicy> reconciled;
  ASSERT_TRUE(dev.da->ReconcilePromptStorage(base::Context::Background(), [&](const PromptPolicy& p) {
    reconciled = p;
    return base::Ok();
  }));
  ASSERT_TRUE(reconciled);
  EXPECT_EQ(reconciled->Compact, token);

  dev.hook_calls.clear();
  dev.da->PausePrompts();
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), dev.hook_calls);
  // The pause canceled the send that PromptContext registered.
  EXPECT_TRUE(upload->context.Done());
  EXPECT_FALSE(dev.da->PromptPolicy().second);
  // Nothing is held after the pause, so the commit is refused before the null writer would be
  // considered.
  EXPECT_TRUE(base::Is(dev.da->CommitPrompt(base::Context::Background(), policy, nullptr).error(), ErrPromptPolicy));
  upload->release.Release();

  // A sign-out pauses prompts through the telemetry pause; a signed-out
  // device reconciles with an empty policy.
  ASSERT_TRUE(dev.Apply(dev.Claims().Token()));
  dev.hook_calls.clear();
  ASSERT_TRUE(dev.da->SignOut(base::Context::Background()));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), dev.hook_calls);
  reconciled.reset();
  ASSERT_TRUE(dev.da->ReconcilePromptStorage(base::Context::Background(), [&](const PromptPolicy& p) {
    reconciled = p;
    return base::Ok();
  }));
  ASSERT_TRUE(reconciled);
  // A signed-out device reconciles with the empty default policy.
  EXPECT_TRUE(reconciled->Compact.empty());
  EXPECT_TRUE(ReconcilePromptStorage(nullptr, base::Context::Background(), nullptr));
}

TEST(PromptPolicyTest, RefusalWritesTheRuntimeTraceInThePrivateFolder) {
  auto dir = base::MakeTempDir("parvel-prompt-trace");
  ASSERT_TRUE(dir);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", dir->c_str(), 1);
  PromptDevice dev;
  EXPECT_FALSE(dev.Apply("not-a-token").has_value());
  auto trace = base::ReadFileNoFollow(*dir + "/parvel/parvel-runtime-debug.log");
  // The variable is restored before any ASSERT can return early, so a failure does not leave it
  // pointing at the removed directory.
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_TRUE(trace) << trace.error().Text();
  EXPECT_TRUE(trace->ends_with(" stage=prompt_policy code=PROMPT_POLICY_INVALID retryable=false\n")) << *trace;
  EXPECT_TRUE(base::ParseRFC3339(trace->substr(0, trace->find(' '))).has_value());
  // The trace must have been created as a private file.
  EXPECT_TRUE(base::CheckPrivateFile(*dir + "/parvel/parvel-runtime-debug.log"));
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace parvel::identity
