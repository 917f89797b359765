/*
 * Tests the JSON shape of the bridge's records, the byte limits on text, and the Bridge's status,
 * identity, session and scope rules. A fixture provides a scripted backend whose identity, stored
 * scopes and replies can be set, a clock that can be moved, and helpers that send hook events.
 * Each test drives the bridge through its public calls and checks the status answers and the
 * requests sent.
 */
#include "internal/memorybridge/bridge.h"

#include <gtest/gtest.h>

#include "internal/memorybridge/bridge_testing.h"

namespace parvel::memorybridge {
namespace {

// Keys follow the record's declared order. The event's empty prompt is left out, and a default
// Status shows its optional lists as null.
TEST(RecordsTest, KeysInOrderAndEmptyOnesLeftOut) {
  Event e = MakeEvent(kClientCodex, kStop, "s1", "", "done");
  e.ParentSessionID = "p";
  e.ChildSession = true;
  e.Truncated = true;
  EXPECT_EQ(base::ToJson(e),
            R"({"parentSessionId":"p","childSession":true,"client":"codex","event":"Stop",)"
            R"("sessionId":"s1","answer":"done","truncated":true})");
  EXPECT_EQ(base::ToJson(HookResult::Of("disabled")), R"({"status":"disabled"})");
  // The status of a service without a bridge: every field empty, lists null.
  EXPECT_EQ(base::ToJson(Status{}),
            R"({"sessions":null,"sessionBindingVersion":0,"configured":false,"items":null,)"
            R"("captureAllowed":false,"scopeId":"","spaces":null,"enabled":false,"pending":0,)"
            R"("dropped":0})");
  Turn t;
  t.EventID = "e";
  t.SessionID = "s";
  t.TurnID = "t";
  t.Client = "codex";
  t.Messages = {{"user", "<q>"}, {"assistant", "a&b"}};
  t.CompletedAt = "2026-01-01T00:00:00Z";
  EXPECT_EQ(base::ToJson(t),
            R"({"sessionBindingVersion":1,"eventId":"e","sessionId":"s","turnId":"t",)"
            R"("client":"codex","messages":[{"role":"user","content":"\u003cq\u003e"},)"
            R"({"role":"assistant","content":"a\u0026b"}],"injectedAssetIds":[],)"
            R"("completedAt":"2026-01-01T00:00:00Z","truncated":false})");
  Query q;
  q.SessionID = "s";
  q.Client = "claude_code";
  q.Text = "x";
  EXPECT_EQ(base::ToJson(q),
            R"({"sessionBindingVersion":1,"sessionId":"s","client":"claude_code","query":"x"})");
}

// The unknown "future" object is skipped, and the later known key is still read.
TEST(RecordsTest, EventsAreReadWithUnknownKeysIgnored) {
  auto e = base::FromJson<Event>(
      R"({"client":"codex","event":"Stop","sessionId":"s","future":{"x":1},"stopHookActive":true})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->SessionID, "s");
  EXPECT_TRUE(e->StopHookActive);
}

// The plain limit is 16384 bytes. The three-byte character starts at byte 16383, so keeping it
// would need 16386 bytes, and the cut falls before it at 16383. Text of exactly 16384 bytes is
// kept whole.
TEST(BoundedTest, CutsOnACharacterBoundary) {
  // A three-byte character straddles the 16,384-byte mark.
  std::string text(16383, 'a');
  text += "\xE4\xB8\xAD";  // U+4E2D
  text += std::string(20000 - text.size(), 'b');
  EXPECT_EQ(bounded(text), std::string(16383, 'a'));
  EXPECT_EQ(bounded(std::string(16384, 'x')).size(), 16384u);
  // Queries have a lower limit of 2048 bytes.
  EXPECT_EQ(boundedQuery(std::string(3000, 'q')).size(), 2048u);
  // A broken sequence ends the kept prefix.
  EXPECT_EQ(boundedTo("ab\xFF"
                      "cdef",
                      4),
            "ab");
  // Fractional seconds drop trailing zeros, so 500 ms is written as ".5".
  EXPECT_EQ(timestamp(kT0 + 500ms), "2026-01-01T00:00:00.5Z");
}

TEST_F(BridgeTest, BeforePairingTheStatusIsLocalAndDisabled) {
  // With no identity, checkIdentityLocked returns false: no status request is sent, Enabled is
  // false, and hooks are answered unauthorized.
  backend_->SetIdentity("");
  const Status s = bridge_->ServiceStatus(ctx_);
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(s.Configured);
  EXPECT_EQ(s.ScopeID, "personal");
  ASSERT_TRUE(s.Sessions);
  EXPECT_TRUE(s.Sessions->empty());
  EXPECT_EQ(backend_->Calls(), 0u) << "no network call without an identity";
  EXPECT_EQ(Hook(kUserPromptSubmit, "s1", "hi").Status, status::kUnauthorized);

  // A configured default scope shows until an identity brings its own.
  Bridge configured(backend_, "team-default", clock_.AsClock());
  EXPECT_EQ(configured.Status(ctx_).ScopeID, "team-default");
}

TEST_F(BridgeTest, ServiceStatusKeepsFiveReceiptsAndTypesSpaces) {
  backend_->StoreDefaultScope("project:stored");
  ServiceStatusReply reply;
  reply.SessionBindingVersion = 1;
  reply.CaptureAllowed = true;
  // Seven receipts are sent so the cap of five shows. Receipt 1 has 25 source IDs, above the 20-ID
  // cap, and 2 extracted IDs.
  for (int i = 0; i < 7; ++i) {
    Receipt r;
    r.EventID = "e" + std::to_string(i);
    r.Status = "stored";
    if (i == 1) {
      for (int k = 0; k < 25; ++k) r.SourceMessageIDs.push_back("m" + std::to_string(k));
      r.ExtractedMemoryIDs = {"x", "y"};
    }
    reply.Items.push_back(r);
  }
  reply.Spaces = {{"project:a", "A", "", "project"}};
  backend_->Script(kStatusPath, {{200, base::ToJson(reply)}});

  const Status s = bridge_->ServiceStatus(ctx_);
  EXPECT_TRUE(s.Enabled);
  // The scope comes from the store for the identity, loaded when the identity was first seen.
  EXPECT_EQ(s.ScopeID, "project:stored");
  EXPECT_EQ(s.SessionBindingVersion, 1);
  EXPECT_TRUE(s.CaptureAllowed);
  ASSERT_TRUE(s.Items);
  ASSERT_EQ(s.Items->size(), 5u);
  EXPECT_EQ((*s.Items)[1].SourceMessageIDs.size(), 20u);
  EXPECT_EQ((*s.Items)[1].SourceMessageCount, 25);
  EXPECT_EQ((*s.Items)[1].ExtractedMemoryCount, 2);
  // A receipt with no IDs reports a count of 0, because the counts are recomputed from the lists.
  EXPECT_EQ((*s.Items)[0].SourceMessageCount, 0);
  ASSERT_TRUE(s.Spaces);
  EXPECT_EQ((*s.Spaces)[0].Type, "project");
  ASSERT_EQ(backend_->SentTo(kStatusPath).size(), 1u);
  EXPECT_EQ(backend_->SentTo(kStatusPath)[0].body, "{}");
}

TEST_F(BridgeTest, StatusFailuresKeepOrResetWhatWasKnown) {
  // The first call uses the fixture's default reply, which holds two spaces.
  ASSERT_TRUE(bridge_->ServiceStatus(ctx_).Spaces);
  backend_->Script(kStatusPath, {{500, "{}"}});
  Status s = bridge_->ServiceStatus(ctx_);
  EXPECT_EQ(s.LastFailure, "status_failed");
  EXPECT_TRUE(s.Enabled);
  ASSERT_TRUE(s.Spaces) << "a plain failure keeps the spaces";
  EXPECT_EQ(s.Spaces->size(), 2u);

  // A 403 disables the bridge and sets spaces and items back to null. The next call falls back to
  // the default successful reply.
  backend_->Script(kStatusPath, {{403, "{}"}});
  s = bridge_->ServiceStatus(ctx_);
  EXPECT_FALSE(s.Enabled);
  EXPECT_FALSE(s.Spaces);
  EXPECT_FALSE(s.Items);
  EXPECT_EQ(s.LastFailure, "status_failed");

  s = bridge_->ServiceStatus(ctx_);
  EXPECT_TRUE(s.Enabled) << "the next successful call lifts the denial";
  EXPECT_EQ(s.LastFailure, "");
}

TEST_F(BridgeTest, AnIdentityChangeDropsTheQueuedTurns) {
  // Each session gets a prompt and then a Stop, which queues one turn, so three turns are pending.
  for (std::string id : {"s1", "s2", "s3"}) {
    Prompted(id, "question " + id);
    ASSERT_EQ(Hook(kStop, id, "", "answer").Status, status::kQueued);
  }
  EXPECT_EQ(bridge_->Status(ctx_).Pending, 3);

  // Any different identity string counts as a change and triggers the reset.
  backend_->SetIdentity("inst-1:org-1:user-1:4");  // signed out and in again
  const Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Dropped, 3);
  EXPECT_TRUE(s.Sessions->empty());
  // The queue is gone: nothing is uploaded for the old identity.
  bridge_->Flush(ctx_);
  EXPECT_TRUE(backend_->SentTo(kTurnsPath).empty());
}

TEST_F(BridgeTest, AReplyAfterTheIdentityChangedIsDiscarded) {
  // The identity changes while the status call is in flight with the lock released. The check
  // afterwards sees no identity, and the reply is dropped.
  backend_->During([&] { backend_->SetIdentity(""); });
  const Status s = bridge_->ServiceStatus(ctx_);
  EXPECT_FALSE(s.Enabled);
  EXPECT_FALSE(s.Spaces) << "the reply of the old identity was not applied";
}

// --- sessions and scopes -------------------------------------------------------

TEST_F(BridgeTest, TheSessionTableHoldsAHundredAndTwentyEight) {
  // 128 distinct sessions fill the table, so the 129th is refused with a session limit.
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "s" + std::to_string(i)).second.Status,
              status::kWorkloadRequired);
  }
  EXPECT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "s128").second.Status,
            status::kSessionLimit);
  // One session idles for an hour and a second; the others stay in use.
  clock_.Advance(3000s);
  for (int i = 1; i < 128; ++i) {
    ASSERT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "s" + std::to_string(i)).second.Status,
              status::kWorkloadRequired);
  }
  // At 3600 s s0 has idled exactly an hour, which is not more than kSessionIdle, so the table is
  // still full. At 3601 s s0 is pruned and s128 gets its slot.
  clock_.Advance(600s);
  EXPECT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "s128").second.Status,
            status::kSessionLimit);
  clock_.Advance(1s);
  EXPECT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "s128").second.Status,
            status::kWorkloadRequired);
}

TEST_F(BridgeTest, EventScopeRules) {
  struct Case {
    std::string name;
    std::string client;
    std::string session;
    bool child;
    std::string parent;
    std::string want;
  };
  // Each case breaks one rule and expects its own refusal. A non-Codex client, an empty id or a
  // line feed is an invalid event, and so is a child flag from claude_code. A child naming itself
  // is an invalid parent. A missing or unbound parent needs the parent's workload first.
  const std::vector<Case> cases = {
      {"bad client", "cursor", "s", false, "", "invalid_event"},
      {"empty session", "codex", "", false, "", "invalid_event"},
      {"line feed in session", "codex", "a\nb", false, "", "invalid_event"},
      {"claude child", "claude_code", "s", true, "p", "invalid_event"},
      {"child naming itself", "codex", "c1", true, "c1", "invalid_parent"},
      {"child without parent", "codex", "c2", true, "", "parent_workload_required"},
      {"parent without child flag", "codex", "c3", false, "p", "parent_workload_required"},
      {"unbound parent", "codex", "c4", true, "p4", "parent_workload_required"},
      {"plain session", "codex", "plain", false, "", "workload_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = MakeEvent(c.client, kUserPromptSubmit, c.session);
    e.ChildSession = c.child;
    e.ParentSessionID = c.parent;
    EXPECT_EQ(bridge_->EventScope(ctx_, e).second.Status, c.want);
  }
}

TEST_F(BridgeTest, ChildSessionsInheritTheirParentsScope) {
  Event child = MakeEvent(kClientCodex, kUserPromptSubmit, "child");
  child.ChildSession = true;
  child.ParentSessionID = "parent";
  // The parent is not bound yet, so the child cannot inherit a scope.
  EXPECT_EQ(bridge_->EventScope(ctx_, child).second.Status, status::kParentWorkloadRequired);

  ASSERT_EQ(bridge_->SessionScope(ctx_, kClientCodex, "parent").second.Status,
            status::kWorkloadRequired);
  ASSERT_EQ(bridge_->BindSession(ctx_, kClientCodex, "parent", Alpha().ID).Status,
            status::kSelected);
  auto [scope, answer] = bridge_->EventScope(ctx_, child);
  EXPECT_EQ(answer.Status, status::kReady);
  EXPECT_EQ(scope, Alpha().ID);
  // A child's scope comes only from its parent, so binding it directly is refused as inherited.
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientCodex, "child", Beta().ID).Status,
            status::kSessionInherited);

  // A child of a child is refused.
  Event grandchild = MakeEvent(kClientCodex, kUserPromptSubmit, "grandchild");
  grandchild.ChildSession = true;
  grandchild.ParentSessionID = "child";
  EXPECT_EQ(bridge_->EventScope(ctx_, grandchild).second.Status, status::kInvalidParent);
  // Naming another parent later: the stored link refuses it.
  Event moved = child;
  moved.ParentSessionID = "other";
  // The child-to-parent link was stored when the child first inherited, so naming a different
  // parent later fails.
  EXPECT_EQ(bridge_->EventScope(ctx_, moved).second.Status, status::kScopeSaveFailed);

  // The parent's record idles out while the child's stays, and comes back
  // bound elsewhere.
  clock_.Advance(3000s);
  ASSERT_EQ(bridge_->SessionScope(ctx_, kClientCodex, "child").second.Status, status::kReady);
  clock_.Advance(601s);
  backend_->StoreSessionScope(kClientCodex, "parent", Beta().ID);
  EXPECT_EQ(bridge_->EventScope(ctx_, child).second.Status, status::kSessionScopeConflict);
}

TEST_F(BridgeTest, BindSessionRules) {
  ASSERT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "s").second.Status,
            status::kWorkloadRequired);
  // "personal" cannot be a session's binding, and a project not among the service's spaces is
  // denied.
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", "personal").Status,
            status::kInvalidScope);
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", "project:unknown").Status,
            status::kScopeDenied);
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "nobody", Alpha().ID).Status,
            status::kSessionNotFound);
  // The scope is checked against a fresh status reply. A failed reply denies the binding, and a
  // reply with binding version 2 asks for a server upgrade.
  backend_->Script(kStatusPath, {{500, "{}"}});
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", Alpha().ID).Status,
            status::kScopeDenied);
  backend_->Script(kStatusPath, {{200, R"({"sessionBindingVersion":2,"spaces":[]})"}});
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", Alpha().ID).Status,
            status::kServerUpgradeRequired);
  backend_->FailSessionSaves(true);
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", Alpha().ID).Status,
            status::kScopeSaveFailed);
  backend_->FailSessionSaves(false);
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", Alpha().ID).Status,
            status::kSelected);
  // Binding the same scope again still answers selected. A different scope after that is a
  // conflict.
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", Alpha().ID).Status,
            status::kSelected);
  EXPECT_EQ(bridge_->BindSession(ctx_, kClientClaudeCode, "s", Beta().ID).Status,
            status::kSessionScopeConflict);
  const Status s = bridge_->Status(ctx_);
  ASSERT_EQ(s.Sessions->size(), 1u);
  EXPECT_EQ((*s.Sessions)[0], (SessionStatus{"claude_code", "s", Alpha().ID}));

  // A new bridge (a restart) finds the binding in the store.
  Bridge restarted(backend_, "", clock_.AsClock());
  auto [scope, answer] = restarted.SessionScope(ctx_, kClientClaudeCode, "s");
  EXPECT_EQ(answer.Status, status::kReady);
  EXPECT_EQ(scope, Alpha().ID);
}

TEST_F(BridgeTest, StoredScopesThatBreakTheRulesAreRefused) {
  // A stored binding is checked against the same rules as a new one, so a stored "personal" is
  // refused. A store read failure is reported as a load failure.
  backend_->StoreSessionScope(kClientClaudeCode, "bad", "personal");
  EXPECT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "bad").second.Status,
            status::kInvalidScope);
  backend_->FailSessionLoads(true);
  EXPECT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "other").second.Status,
            status::kScopeLoadFailed);
}

TEST_F(BridgeTest, SetScopeChangesTheDefaultAndDropsTheQueue) {
  Prompted("s1", "q");
  ASSERT_EQ(Hook(kStop, "s1", "", "a").Status, status::kQueued);
  // A refused or invalid scope leaves the queued turn in place. Only the accepted change drops it,
  // which makes Dropped 1.
  EXPECT_EQ(bridge_->SetScope(ctx_, "project:nope").Status, status::kScopeDenied);
  EXPECT_EQ(bridge_->SetScope(ctx_, "bad\nscope").Status, status::kInvalidScope);
  EXPECT_EQ(bridge_->SetScope(ctx_, Beta().ID).Status, status::kSelected);
  Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.ScopeID, Beta().ID);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_TRUE(s.Spaces) << "the spaces stay";
  // Stored for this identity: a new bridge starts with it.
  EXPECT_EQ(Bridge(backend_, "", clock_.AsClock()).Status(ctx_).ScopeID, Beta().ID);

  // The scope is applied without the space checks that SetScope makes.
  bridge_->SetAuthoritativeScope(ctx_, "team");
  EXPECT_EQ(bridge_->Status(ctx_).ScopeID, "team");
}

}  // namespace
}  // namespace parvel::memorybridge
