/*
 * Drives Bridge through the BridgeTest fixture: hooks enter through Hook or Road, which resolve a
 * scope with EventScope before calling Handle, and outcomes are read back from the FakeBackend's
 * recorded requests and from Bridge::Status. Time stands still at kT0 unless a test advances
 * clock_, so upload retries are stepped by calling Flush between Advance calls, while Run is
 * exercised on its own thread against a wall-clock deadline. Scripted answers per path set up each
 * failure, and During slips work into the moment a call is out and the bridge's lock is released.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/digest.h"
#include "internal/memorybridge/bridge.h"
#include "internal/memorybridge/bridge_testing.h"

namespace parvel::memorybridge {
namespace {

// extra is spliced in before the closing brace, so it must start with a comma.
std::string ContextReply(std::string_view extra) {
  return std::string(R"({"sessionBindingVersion":1,"context":"ref")") + std::string(extra) + "}";
}

TEST_F(BridgeTest, APromptQueriesAndTheAnswerIsQueuedOnce) {
  backend_->StoreSessionScope(kClientClaudeCode, "s", Alpha().ID);
  Event prompt = MakeEvent(kClientClaudeCode, kUserPromptSubmit, "s", "How do I deploy?");
  prompt.TurnID = "t1";
  const HookResult injected = Road(prompt);
  EXPECT_EQ(injected.Status, status::kInjected);
  EXPECT_EQ(injected.Context, "ref");
  EXPECT_EQ(injected.SessionTitle, "");
  ASSERT_EQ(backend_->SentTo(kQueryPath).size(), 1u);
  EXPECT_EQ(backend_->SentTo(kQueryPath)[0].body,
            R"({"sessionBindingVersion":1,"sessionId":"s","scopeId":")" + Alpha().ID +
                R"(","client":"claude_code","query":"How do I deploy?"})");
  EXPECT_FALSE(bridge_->Status(ctx_).LastInjected.empty());

  EXPECT_EQ(Hook(kStop, "s", "", "Run make deploy.").Status, status::kQueued);
  // The same prompt, turn and answer give the same event identifier, so the repeat is caught. The
  // different answer reuses the still-held prompt and queues a second turn.
  EXPECT_EQ(Hook(kStop, "s", "", "Run make deploy.").Status, status::kDuplicate);
  EXPECT_EQ(Hook(kStop, "s", "", "Another answer.").Status, status::kQueued);
  EXPECT_EQ(bridge_->Status(ctx_).Pending, 2);

  // A single Flush sends only the queue's head, so one turn is uploaded although two are pending.
  // Both timestamps are kT0 because clock_ never moves.
  bridge_->Flush(ctx_);
  const std::vector<Turn> turns = Uploaded();
  ASSERT_EQ(turns.size(), 1u);
  const Turn& t = turns[0];
  EXPECT_EQ(t.EventID,
            base::SHA256Hex("claude_code:s:t1:How do I deploy?:Run make deploy."));
  EXPECT_EQ(t.TurnID, "t1");
  EXPECT_EQ(t.ScopeID, Alpha().ID);
  ASSERT_EQ(t.Messages.size(), 2u);
  EXPECT_EQ(t.Messages[0].Role, "user");
  EXPECT_EQ(t.Messages[1].Content, "Run make deploy.");
  EXPECT_FALSE(t.Truncated);
  EXPECT_EQ(t.CompletedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(bridge_->Status(ctx_).LastReceived, "2026-01-01T00:00:00Z");
}

TEST_F(BridgeTest, EventsThatCannotBeHandled) {
  struct Case {
    Event event;
    std::string want;
  };
  Event scoped = MakeEvent(kClientClaudeCode, kStop, "bound");
  scoped.ScopeID = Beta().ID;
  backend_->StoreSessionScope(kClientClaudeCode, "bound", Alpha().ID);
  // Resolving the stored scope leaves the bridge's record of "bound" on Alpha, so the event
  // carrying Beta conflicts.
  ASSERT_EQ(bridge_->SessionScope(ctx_, kClientClaudeCode, "bound").second.Status, status::kReady);
  // Handle is called directly, skipping EventScope. The cases share one bridge, so the Codex
  // session "fresh" created by the first fresh case lives on until the closed case ends it.
  const std::vector<Case> cases = {
      {MakeEvent("cursor", kStop, "s"), "invalid_event"},
      {MakeEvent(kClientCodex, kStop, std::string(256, 's')), "invalid_event"},
      {MakeEvent(kClientCodex, "Notification", "s"), "unsupported_event"},
      {MakeEvent(kClientCodex, kStop, "fresh", "", "answer"), "incomplete"},
      {MakeEvent(kClientCodex, kUserPromptSubmit, "fresh"), "empty_prompt"},
      {MakeEvent(kClientCodex, kPostCompact, "fresh"), "refresh_on_next_prompt"},
      {MakeEvent(kClientCodex, kSessionEnd, "fresh"), "closed"},
      {scoped, "session_scope_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::ToJson(c.event));
    EXPECT_EQ(bridge_->Handle(ctx_, c.event).Status, c.want);
  }
}

// Two prompts on one session bump its counter to 2 while the clock stays at kT0, so the made-up
// turn ID is kT0's ticks followed by -2. The 20 KiB answer is cut to the 16384-byte limit.
TEST_F(BridgeTest, TurnIdentifiersAndLongAnswers) {
  Prompted("s", "first");
  Prompted("s", "second");
  ASSERT_EQ(Hook(kStop, "s", "", std::string(20 * 1024, 'a')).Status, status::kQueued);
  bridge_->Flush(ctx_);
  const std::vector<Turn> turns = Uploaded();
  ASSERT_EQ(turns.size(), 1u);
  const std::string nanos = std::to_string(kT0.time_since_epoch().count());
  EXPECT_EQ(turns[0].TurnID, nanos + "-2") << "the session's second prompt";
  EXPECT_EQ(turns[0].Messages[1].Content.size(), 16384u);
  EXPECT_TRUE(turns[0].Truncated);
}

TEST_F(BridgeTest, AssetsOfTheLastContextTravelWithTheTurn) {
  backend_->Script(kQueryPath,
                   {{200, ContextReply(R"(,"assetIds":[],"assets":[{"id":"a"},{"id":"b"}])")}});
  Prompted("s", "q");
  ASSERT_EQ(Hook(kStop, "s", "", "answer").Status, status::kQueued);
  bridge_->Flush(ctx_);
  ASSERT_EQ(Uploaded().size(), 1u);
  EXPECT_EQ(Uploaded()[0].InjectedAssetIDs, (std::vector<std::string>{"a", "b"}));
}

TEST_F(BridgeTest, CaptureRefusedByTheServiceQueuesNothing) {
  backend_->Script(kQueryPath, {{200, ContextReply(R"(,"captureAllowed":false)")}});
  Prompted("s", "q");
  EXPECT_EQ(Hook(kStop, "s", "", "answer").Status, status::kCaptureDisabled);
  EXPECT_EQ(bridge_->Status(ctx_).Pending, 0);
  // A later status call allows capture again.
  bridge_->ServiceStatus(ctx_);
  Prompted("s", "q2");
  EXPECT_EQ(Hook(kStop, "s", "", "answer").Status, status::kQueued);
}

TEST_F(BridgeTest, ContextSizeAndQueryOutcomes) {
  // 16384 bytes is exactly the kept limit; one more byte is refused.
  const std::string exact(16384, 'c');
  auto with_context = [](const std::string& text) {
    return Answer{200, R"({"sessionBindingVersion":1,"context":")" + text + "\"}"};
  };
  struct Case {
    std::string name;
    Answer answer;
    std::string want;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", with_context(exact), "injected", ""},
      {"one byte over", with_context(exact + "c"), "context_too_large", "context_too_large"},
      {"empty", {200, R"({"sessionBindingVersion":1,"context":""})"}, "no_context", ""},
      {"another binding version",
       {200, R"({"sessionBindingVersion":2,"context":"x"})"},
       "server_upgrade_required",
       ""},
      {"server error", {503, "{}"}, "query_failed", "query_failed"},
      {"no answer", {0, ""}, "query_failed", "query_failed"},
      {"not JSON", {200, "<html>"}, "query_failed", "query_failed"},
  };
  // The cases share one session and bridge. A current reply clears LastFailure before its context
  // is judged, which is why the empty case ends with no failure right after the too-large one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->StoreSessionScope(kClientClaudeCode, "s", Alpha().ID);
    backend_->Script(kQueryPath, {c.answer});
    const HookResult r = Hook(kUserPromptSubmit, "s", "q");
    EXPECT_EQ(r.Status, c.want);
    EXPECT_EQ(r.Context.empty(), c.want != "injected");
    EXPECT_EQ(bridge_->Status(ctx_).LastFailure, c.failure);
  }
  // A query failure keeps the prompt: the turn is still captured.
  backend_->Script(kQueryPath, {{503, "{}"}});
  ASSERT_EQ(Hook(kUserPromptSubmit, "s", "kept").Status, status::kQueryFailed);
  EXPECT_EQ(Hook(kStop, "s", "", "answer").Status, status::kQueued);
}

TEST_F(BridgeTest, AQueryOverrunByTheSessionIsStale) {
  Prompted("s", "q");
  // Compaction while the next query is out.
  backend_->During(
      [&] { EXPECT_EQ(Hook(kPostCompact, "s").Status, status::kRefreshOnNextPrompt); });
  EXPECT_EQ(Hook(kUserPromptSubmit, "s", "q2").Status, status::kStaleQuery);
  // The upload task's 401 empties the table while a query is out.
  ASSERT_EQ(Hook(kStop, "s", "", "answer").Status, status::kQueued);
  backend_->Script(kTurnsPath, {{401, "{}"}});
  // Flush inside the hook gets the 401, which clears the session table, so the query comes back to
  // a replaced record.
  backend_->During([&] { bridge_->Flush(ctx_); });
  EXPECT_EQ(Hook(kUserPromptSubmit, "s", "q3").Status, status::kStaleQuery);
  // The next prompt queries again.
  EXPECT_EQ(Hook(kUserPromptSubmit, "s", "q4").Status, status::kInjected);
}

// A 401 on the query disables the bridge, drops the queued turn and clears every session. The next
// prompt re-resolves Alpha from the store, and its successful query enables the bridge again.
TEST_F(BridgeTest, RefusedQueriesDenyTheIdentity) {
  Prompted("s", "q");
  ASSERT_EQ(Hook(kStop, "s", "", "answer").Status, status::kQueued);
  backend_->Script(kQueryPath, {{401, "{}"}});
  EXPECT_EQ(Hook(kUserPromptSubmit, "s", "q2").Status, status::kQueryFailed);
  const Status s = bridge_->Status(ctx_);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_TRUE(s.Sessions->empty());
  EXPECT_EQ(Hook(kUserPromptSubmit, "s", "q3").Status, status::kInjected);
  EXPECT_TRUE(bridge_->Status(ctx_).Enabled);
}

TEST_F(BridgeTest, AFullQueueLosesTheTurn) {
  // Uploads would fail anyway, though no Flush runs. 128 small turns fill the queue by count, and
  // the refused 129th is counted as dropped while Pending stays at 128.
  backend_->Default(kTurnsPath, {503, "{}"});
  for (int i = 0; i < 128; ++i) {
    Prompted("s", "q" + std::to_string(i));
    ASSERT_EQ(Hook(kStop, "s", "", "a").Status, status::kQueued) << i;
  }
  Prompted("s", "one too many");
  EXPECT_EQ(Hook(kStop, "s", "", "a").Status, status::kQueueFull);
  Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_EQ(s.LastFailure, "queue_full");
  EXPECT_EQ(s.Pending, 128);
}

TEST_F(BridgeTest, CodexChildSessionsCaptureUnderTheParentsScope) {
  backend_->StoreSessionScope(kClientCodex, "parent", Alpha().ID);
  Event e = MakeEvent(kClientCodex, kUserPromptSubmit, "child", "q");
  e.ChildSession = true;
  e.ParentSessionID = "parent";
  e.TurnID = "t1";
  // The child names its parent, so it queries under the parent's stored scope Alpha.
  ASSERT_EQ(Road(e).Status, status::kInjected);
  EXPECT_NE(backend_->SentTo(kQueryPath).back().body.find(Alpha().ID), std::string::npos);
  // An answer to another turn of the child is incomplete and drops the prompt.
  Event stop = e;
  stop.HookEvent = std::string(kStop);
  stop.Prompt.clear();
  stop.Answer = "a";
  stop.TurnID = "t2";
  EXPECT_EQ(Road(stop).Status, status::kIncomplete);
  stop.TurnID = "t1";
  EXPECT_EQ(Road(stop).Status, status::kIncomplete) << "the prompt is gone";
  // Events that stop naming the parent are refused and clear the turn.
  e.ChildSession = false;
  e.ParentSessionID.clear();
  // The session is already a child, so dropping the markers still routes through inheritance and
  // is refused, through Road and Handle alike.
  EXPECT_EQ(Road(e).Status, status::kParentWorkloadRequired);
  EXPECT_EQ(bridge_->Handle(ctx_, e).Status, status::kParentWorkloadRequired);
}

// --- turn upload ---------------------------------------------------------------

TEST_F(BridgeTest, ServerErrorsAreRetriedTwiceThenTheTurnIsDropped) {
  Prompted("s1", "q1");
  ASSERT_EQ(Hook(kStop, "s1", "", "a1").Status, status::kQueued);
  Prompted("s2", "q2");
  ASSERT_EQ(Hook(kStop, "s2", "", "a2").Status, status::kQueued);
  backend_->Script(kTurnsPath, {{503, "{}"}, {503, "{}"}, {503, "{}"}});

  std::vector<int> sent_at;  // seconds since the first attempt
  // Flush runs each simulated second but sends only when the head's wait is over, at most one
  // request per call; after the third 503 the head is dropped.
  for (int second = 0; second <= 8; ++second) {
    const size_t before = backend_->SentTo(kTurnsPath).size();
    bridge_->Flush(ctx_);
    if (backend_->SentTo(kTurnsPath).size() > before) sent_at.push_back(second);
    if (second == 0) {
      EXPECT_EQ(bridge_->Status(ctx_).LastFailure, "upload_retry");
    }
    clock_.Advance(1s);
  }
  EXPECT_EQ(sent_at, (std::vector<int>{0, 2, 6, 7})) << "2 s, then 4 s later; the next turn after";
  const auto sent = Uploaded();
  ASSERT_EQ(sent.size(), 4u);
  // The retry resends the same turn; the last request is the second session's turn.
  EXPECT_EQ(sent[2].EventID, sent[0].EventID);
  EXPECT_NE(sent[3].EventID, sent[0].EventID);
  const Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_EQ(s.Pending, 0);
  // The second turn's success clears the failure left by the dropped one.
  EXPECT_EQ(s.LastFailure, "");
}

TEST_F(BridgeTest, UploadAnswersDecideTheHead) {
  struct Case {
    int status;
    int pending_after;
    int dropped_after;
    std::string failure;
  };
  // Each case starts from a fresh backend and bridge. Client errors other than 408 and 429 drop
  // the head; 408, 429, 5xx, no answer and a redirect keep it for a retry.
  const std::vector<Case> cases = {
      {422, 0, 1, "upload_failed"}, {400, 0, 1, "upload_failed"},
      {429, 1, 0, "upload_retry"},  {408, 1, 0, "upload_retry"},
      {500, 1, 0, "upload_retry"},  {0, 1, 0, "upload_retry"},
      {302, 1, 0, "upload_retry"},  {200, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    backend_ = std::make_shared<FakeBackend>();
    SetUp();
    Prompted("s", "q");
    ASSERT_EQ(Hook(kStop, "s", "", "a").Status, status::kQueued);
    backend_->Script(kTurnsPath, {{c.status, "{}"}});
    bridge_->Flush(ctx_);
    const Status s = bridge_->Status(ctx_);
    EXPECT_EQ(s.Pending, c.pending_after);
    EXPECT_EQ(s.Dropped, c.dropped_after);
    EXPECT_EQ(s.LastFailure, c.failure);
  }
}

// A 401 drops all five turns, not only the head, and disables the bridge until a status call
// succeeds.
TEST_F(BridgeTest, ARefusedUploadDropsTheWholeQueue) {
  for (int i = 0; i < 5; ++i) {
    Prompted("s", "q" + std::to_string(i));
    ASSERT_EQ(Hook(kStop, "s", "", "a").Status, status::kQueued);
  }
  backend_->Script(kTurnsPath, {{401, "{}"}});
  bridge_->Flush(ctx_);
  Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Dropped, 5);
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.LastFailure, "unauthorized");
  s = bridge_->ServiceStatus(ctx_);
  EXPECT_TRUE(s.Enabled);
}

TEST_F(BridgeTest, SignOutDuringAnUploadIgnoresItsAnswer) {
  Prompted("s", "q");
  ASSERT_EQ(Hook(kStop, "s", "", "a").Status, status::kQueued);
  // The hook clears the identity while the upload is out; the turn still counts as dropped and its
  // success is not recorded.
  backend_->During([&] { backend_->SetIdentity(""); });
  bridge_->Flush(ctx_);
  const Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Dropped, 1);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.LastReceived, "") << "the answer was ignored";
}

// Hooks keep arriving on the test thread while Run uploads on its own; the test polls the
// backend's record instead of sleeping a fixed time.
TEST_F(BridgeTest, RunUploadsWhileHooksKeepComing) {
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx_);
  std::thread run([&, c = run_ctx] { bridge_->Run(c); });
  for (int i = 0; i < 3; ++i) {
    const std::string session = "s" + std::to_string(i);
    Prompted(session, "q");
    ASSERT_EQ(Hook(kStop, session, "", "a").Status, status::kQueued);
  }
  // One turn a second; the deadline only bounds a broken run.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (backend_->SentTo(kTurnsPath).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Cancelling and then joining makes Run return before Status is read.
  cancel();
  run.join();
  EXPECT_EQ(backend_->SentTo(kTurnsPath).size(), 3u);
  const Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Dropped, 0);
}

// Uploads can only fail, and Run is cancelled at once; every turn left in the queue when it
// returns is counted as dropped.
TEST_F(BridgeTest, ShutdownCountsTheQueueAsDropped) {
  backend_->Default(kTurnsPath, {503, "{}"});
  for (int i = 0; i < 3; ++i) {
    Prompted("s", "q" + std::to_string(i));
    ASSERT_EQ(Hook(kStop, "s", "", "a").Status, status::kQueued);
  }
  auto [run_ctx, cancel] = base::Context::WithCancel(ctx_);
  std::thread run([&, c = run_ctx] { bridge_->Run(c); });
  cancel();
  run.join();
  const Status s = bridge_->Status(ctx_);
  EXPECT_EQ(s.Pending, 0);
  EXPECT_EQ(s.Dropped, 3);
}

}  // namespace
}  // namespace parvel::memorybridge
