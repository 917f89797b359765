/*
 * Tests the quota Manager and its helpers with a scripted FakeSource and a fake authorization
 * whose identity can vanish or change mid-fetch. They cover the state thresholds and status
 * figures, rejected snapshots and failures that keep a good status but mark it stale, one
 * notification per entry into warning, commits refused under a changed identity or ended context,
 * and Run's refresh on every outside tick. Harness builds a Manager without authorization whose
 * notifications are recorded as "title|body" strings.
 */
#include "internal/quota/quota.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace parvel::quota {
namespace {

const base::Error kFetchFailed("quota service unreachable");
const base::Error kIdentityChanged("device authorization changed");

// Dereferences without a check, so the text must parse.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

Snapshot Usage(uint64_t input, uint64_t output, uint64_t limit) {
  // The time has a fraction and a zone offset; the expected updated_at later shows it formatted in
  // UTC without the fraction.
  return Snapshot{true, input, output, limit, At("2026-03-01T10:00:00.5+02:00")};
}

// Answers the queued results in order; the last one repeats.
class FakeSource : public Source {
 public:
  // results must not be empty when Fetch is called; the lock lets Run's thread fetch while the
  // test reads fetches.
  base::Result<Snapshot> Fetch(const base::Context&) override {
    std::lock_guard lock(mu);
    ++fetches;
    auto r = results.front();
    if (results.size() > 1) results.pop_front();
    return r;
  }
  std::mutex mu;
  std::deque<base::Result<Snapshot>> results;
  int fetches = 0;
};

class FakeFetch : public AuthorizedFetch {
 public:
  // current points at FakeAuthorization::current and is read only at commit, so clearing it after
  // BeginFetch acts as an identity change during the fetch.
  FakeFetch(base::Context ctx, bool* current) : ctx_(std::move(ctx)), current_(current) {}
  const base::Context& context() const override { return ctx_; }
  base::Status Commit(const base::Context& ctx, const std::function<base::Status()>& write) override {
    // The identity is checked before the context, so a changed identity wins over an ended
    // context.
    if (!*current_) return base::Fail(kIdentityChanged);
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    return write();
  }

 private:
  base::Context ctx_;
  bool* current_;
};

// A device authorization whose identity can be missing or change during the
// fetch.
class FakeAuthorization : public Authorization {
 public:
  base::Result<std::unique_ptr<AuthorizedFetch>> BeginFetch(const base::Context& parent) override {
    if (!has_request) return base::Fail(kIdentityChanged);
    // The fetch context is the parent itself, so ending it is not simulated.
    return std::make_unique<FakeFetch>(parent, &current);
  }
  bool has_request = true;
  bool current = true;
};

struct Harness {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::vector<std::string> notes;
  Manager manager{Config{
      .authorization = nullptr,
      .source = source,
      .notify = [this](const base::Context&, std::string_view title, std::string_view body) {
        notes.push_back(std::string(title) + "|" + std::string(body));
        return base::Ok();
      }}};

  // Replaces the queue with a single result, which then repeats on any later fetch.
  base::Status RefreshWith(base::Result<Snapshot> r) {
    source->results = {std::move(r)};
    return manager.Refresh(base::Context::Background());
  }
};

TEST(QuotaState, ThresholdsAndFigures) {
  struct Case {
    uint64_t input, output, limit;
    std::string state;
  };
  const Case cases[] = {
      {799, 0, 1000, "normal"},  {400, 400, 1000, "warning"}, {999, 0, 1000, "warning"},
      {1000, 0, 1000, "blocked"}, {900, 900, 1000, "blocked"}, {799, 0, 999, "normal"},
      {800, 0, 999, "warning"},  {0, 0, 1, "normal"},          {1, 0, 1, "blocked"},
      {std::numeric_limits<uint64_t>::max() - 1, 0, std::numeric_limits<uint64_t>::max(), "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << "+" << c.output << "/" << c.limit);
    Harness h;
    ASSERT_TRUE(h.RefreshWith(Usage(c.input, c.output, c.limit)));
    auto s = h.manager.Status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_TRUE(s.configured);
    EXPECT_EQ(s.usage_tokens, c.input + c.output);
    EXPECT_EQ(s.limit, c.limit);
    EXPECT_FALSE(s.stale);
  }
  Harness h;
  ASSERT_TRUE(h.RefreshWith(Usage(600, 250, 1000)));
  // percent is 850 * 100 / 1000 = 85.
  EXPECT_EQ(contracts::ToJson(h.manager.Status()),
            R"({"state":"warning","configured":true,"input_tokens":600,"output_tokens":250,)"
            R"("usage_tokens":850,"limit":1000,"percent":85,"updated_at":"2026-03-01T08:00:00Z","stale":false})");
}

TEST(QuotaState, InvalidSnapshotsAndFailures) {
  Snapshot unconfigured = Usage(1, 1, 1000);
  unconfigured.configured = false;
  Snapshot no_time = Usage(1, 1, 1000);
  no_time.updated_at = base::kZeroTime;
  const base::Result<Snapshot> bad[] = {
      Usage(1, 1, 0), unconfigured, no_time, Usage(std::numeric_limits<uint64_t>::max(), 1, 1000),
      base::Fail(kFetchFailed)};
  for (const auto& r : bad) {
    Harness fresh;
    auto st = fresh.RefreshWith(r);
    ASSERT_FALSE(st);
    // A snapshot that arrived but is unusable fails with ErrInvalidSnapshot; a failed fetch passes
    // the source's error through.
    EXPECT_TRUE(base::Is(st.error(), r ? ErrInvalidSnapshot : kFetchFailed)) << st.error().Text();
    // A manager never valid stays unavailable, with no updated_at and not stale.
    EXPECT_EQ(contracts::ToJson(fresh.manager.Status()),
              R"({"state":"unavailable","configured":false,"input_tokens":0,"output_tokens":0,)"
              R"("usage_tokens":0,"limit":0,"percent":0,"stale":false})");

    // After one good refresh a failure keeps the figures and only sets stale.
    Harness held;
    ASSERT_TRUE(held.RefreshWith(Usage(100, 0, 1000)));
    ASSERT_FALSE(held.RefreshWith(r));
    auto s = held.manager.Status();
    EXPECT_EQ(s.state, "normal");
    EXPECT_EQ(s.usage_tokens, 100u);
    EXPECT_TRUE(s.stale);
    ASSERT_TRUE(held.RefreshWith(Usage(200, 0, 1000)));  // a good snapshot clears the mark
    EXPECT_FALSE(held.manager.Status().stale);
  }
}

TEST(QuotaState, WithoutSourceStaysUnavailable) {
  Manager manager(Config{});
  auto st = manager.Refresh(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidSnapshot));
  auto s = manager.Status();
  // Never valid, so the failure resets rather than marks stale.
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_FALSE(s.stale);
  EXPECT_TRUE(s.updated_at.empty());
}

TEST(QuotaNotify, OncePerEntryIntoWarning) {
  Harness h;
  // 850 of 1000 enters warning and notifies; the next 860, the failure and 870 all remain warning,
  // so nothing more is sent.
  ASSERT_TRUE(h.RefreshWith(Usage(850, 0, 1000)));
  ASSERT_TRUE(h.RefreshWith(Usage(860, 0, 1000)));
  ASSERT_FALSE(h.RefreshWith(base::Fail(kFetchFailed)));  // stale warning is still warning
  ASSERT_TRUE(h.RefreshWith(Usage(870, 0, 1000)));
  ASSERT_EQ(h.notes.size(), 1u);
  // The message carries the figures of the refresh that entered warning.
  EXPECT_EQ(h.notes[0], "Parvel quota warning|Quota warning: 850 of 1000 tokens used.");
  // Dropping to normal and rising again to 880 re-enters warning and sends a second note; reaching
  // 1000 is blocked, which never notifies.
  ASSERT_TRUE(h.RefreshWith(Usage(100, 0, 1000)));
  ASSERT_TRUE(h.RefreshWith(Usage(880, 0, 1000)));
  EXPECT_EQ(h.notes.size(), 2u);
  ASSERT_TRUE(h.RefreshWith(Usage(1000, 0, 1000)));
  EXPECT_EQ(h.notes.size(), 2u);
}

TEST(QuotaNotify, Messages) {
  auto s = statusFromSnapshot(Usage(850, 0, 1000));
  s.stale = true;
  EXPECT_EQ(quotaMessage(s), "Quota warning: 850 of 1000 tokens used. Usage data is stale.");
  contracts::QuotaStatus unavailable;
  unavailable.state = "unavailable";
  EXPECT_EQ(quotaMessage(unavailable), "Quota usage is unavailable.");
}

// With an authorization set, Commit refuses both the new figures and the failure's stale mark once
// the identity is no longer current.
TEST(QuotaAuthorization, ChangedIdentityCommitsNothing) {
  auto source = std::make_shared<FakeSource>();
  auto auth = std::make_shared<FakeAuthorization>();
  Manager manager(Config{.authorization = auth, .source = source});
  const auto ctx = base::Context::Background();

  source->results = {Usage(100, 0, 1000)};
  ASSERT_TRUE(manager.Refresh(ctx));

  // The identity changes while the fetch runs: neither the new figures nor
  // the stale mark of a failure are committed.
  auth->current = false;
  source->results = {Usage(900, 0, 1000)};
  auto st = manager.Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kIdentityChanged));
  source->results = {base::Fail(kFetchFailed)};
  st = manager.Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kIdentityChanged));
  EXPECT_EQ(manager.Status().usage_tokens, 100u);
  EXPECT_FALSE(manager.Status().stale);

  // No device request at all: the source is not asked.
  auth->has_request = false;
  int fetches = source->fetches;
  st = manager.Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kIdentityChanged));
  // BeginFetch fails before Fetch, so the fetch count does not move.
  EXPECT_EQ(source->fetches, fetches);
}

// Without authorization an ended context still stops the commit, leaving the status unavailable.
TEST(QuotaAuthorization, EndedContextCommitsNothing) {
  auto source = std::make_shared<FakeSource>();
  Manager manager(Config{.source = source});
  source->results = {Usage(100, 0, 1000)};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto st = manager.Refresh(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(manager.Status().state, "unavailable");
}

// Run refreshes once at start and once per tick taken, so two offered ticks give three fetches;
// the last result repeats, keeping the state normal.
TEST(QuotaRun, RefreshesAtOnceAndOnEveryTick) {
  auto source = std::make_shared<FakeSource>();
  source->results = {Usage(100, 0, 1000)};
  std::mutex mu;
  std::condition_variable cv;
  int ticks_taken = 0;
  int ticks_offered = 0;
  auto tick = [&](const base::Context& ctx) {
    // Registered before taking mu: on an ended context the callback runs at
    // once, on this thread, and takes mu itself.
    auto reg = ctx.OnDone([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    // Waits until the context ends or an offered tick has not yet been taken.
    cv.wait(lock, [&] { return ctx.Done() || ticks_offered > ticks_taken; });
    if (ctx.Done()) return false;
    ++ticks_taken;
    cv.notify_all();
    return true;
  };
  Manager manager(Config{.source = source, .tick = tick});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Status result;
  // ctx is copied into the runner so the thread holds its own context.
  std::thread runner([&, ctx = ctx] { result = manager.Run(ctx); });
  {
    std::unique_lock lock(mu);
    ticks_offered = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return ticks_taken == 2; });
  }
  // Cancelling fires the OnDone callback, which wakes the tick's wait; the tick returns false and
  // Run returns ErrCanceled.
  cancel();
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  EXPECT_EQ(source->fetches, 3);
  EXPECT_EQ(manager.Status().state, "normal");
}

}  // namespace
}  // namespace parvel::quota
