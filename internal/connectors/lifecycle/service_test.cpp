/*
 * Exercises the lifecycle Service against two FakeProbes, an in-memory state store, a clock that
 * moves only through Advance, and a report callback that collects every snapshot the service
 * reports. Each test builds a Service from Base(), drives it through ScanNow, Refresh, Run,
 * RecordEvidence or RecordAuthFailure, then checks the returned snapshots, the drained reports and
 * the stored JSON. The tests cover keys missing from or added to probe answers, callers sharing a
 * scan in flight, hung probes past the scan timeout, Close joining probe tasks, the idle
 * transition after 300 seconds, throttled last-seen writes, refused records, and the size and
 * validity limits on saved state.
 */
#include "internal/connectors/lifecycle/service.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/connectors/lifecycle/lifecycle_testing.h"
#include "internal/connectors/lifecycle/rules.h"
#include "internal/storage/database.h"

namespace parvel::lifecycle {
namespace {

using namespace std::chrono_literals;

using namespace testing;

// A probe answering what the test set; it can be held inside Discover until
// released (ignoring its context, like a probe stuck in a system call).
class FakeProbe final : public Probe {
 public:
  explicit FakeProbe(std::vector<SurfaceKey> keys) : keys_(std::move(keys)) {}

  std::vector<SurfaceKey> Keys() const override { return keys_; }
  // Counts the call and wakes AwaitCalls before waiting, so a test can tell a held call has
  // started; the context is ignored, so only Release ends the wait, and answer_ is read after the
  // wait, so an Answer set while held is what the call returns.
  base::Result<std::vector<ProbeResult>> Discover(const base::Context&) override {
    std::unique_lock lock(mu_);
    ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    return answer_;
  }

  void Answer(base::Result<std::vector<ProbeResult>> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Takes effect for any Discover that checks held_ after this point, including the next call the
  // service starts.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    // The notify lets every held Discover re-check held_ and return.
    changed_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts calls on entry, not on return, so AwaitCalls(n) returns while the nth call may still be
  // held.
  void AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  const std::vector<SurfaceKey> keys_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int calls_ = 0;
  // By default a probe succeeds with an empty list, so each of its keys comes out as not
  // installed.
  base::Result<std::vector<ProbeResult>> answer_ = std::vector<ProbeResult>{};
};

class ServiceTest : public ::testing::Test {
 protected:
  // The report callback locks reports_mu_ because ScanNow calls may run on several test threads at
  // once.
  Config Base() {
    Config config;
    config.probes = {codex_, claude_};
    config.resolver = ResolveCapability;
    config.store = store_;
    config.now = [this] { return base::Time(now_.load()); };
    config.report = [this](const base::Context&, const ConnectorSnapshot& s) {
      std::lock_guard lock(reports_mu_);
      reports_.push_back(s);
      return base::Ok();
    };
    return config;
  }
  void Advance(base::Time::duration d) { now_ = now_.load() + d; }
  std::vector<ConnectorSnapshot> Reports() {
    std::lock_guard lock(reports_mu_);
    // Draining the list means each check counts only the reports made since the previous call.
    return std::exchange(reports_, {});
  }
  // Matches on connector id and surface only, ignoring provider; returns null when no snapshot
  // matches.
  static const ConnectorSnapshot* Find(const std::vector<ConnectorSnapshot>& list,
                                       const SurfaceKey& key) {
    for (const auto& s : list) {
      if (s.connector_id == key.connector_id && s.surface == key.surface) return &s;
    }
    return nullptr;
  }

  std::shared_ptr<FakeProbe> codex_ =
      std::make_shared<FakeProbe>(std::vector<SurfaceKey>{kCodexDesktop, kCodexCLI});
  std::shared_ptr<FakeProbe> claude_ = std::make_shared<FakeProbe>(
      std::vector<SurfaceKey>{{"claude_code", "anthropic-claude-code", "desktop"}, kClaudeCLI});
  // What the service stored ("" for nothing).
  std::string Stored() {
    auto v = store_.Get(ctx_, kStateKey);
    // Any Get failure, including a missing key, reads as "".
    return v ? *v : "";
  }

  // Each test gets its own in-memory database, so saved state never carries over between tests.
  storage::StateStore store_{*storage::Open(":memory:")};
  // Atomic because the config.now lambda may be read from threads other than the test thread.
  std::atomic<base::Time> now_{kT0};
  std::mutex reports_mu_;
  std::vector<ConnectorSnapshot> reports_;
  const base::Context ctx_ = base::Context::Background();
};

TEST_F(ServiceTest, ScanBuildsEverySurfaceOfEveryProbe) {
  codex_->Answer(std::vector<ProbeResult>{Installed(kCodexCLI, "0.99.9")});
  // A failing Discover makes both claude keys fail, while codex's keys still come from its answer.
  claude_->Answer(base::Fail("probe broke"));
  Service service(Base());

  auto scanned = service.ScanNow(ctx_, kScanStartup);
  ASSERT_TRUE(scanned);
  // Two keys for each of the two probes; the order checked below puts claude_code before codex and
  // cli before desktop.
  ASSERT_EQ(scanned->size(), 4u);
  // Claude's probe failed: only its surfaces show it.
  EXPECT_EQ((*scanned)[0].connector_id, "claude_code");
  EXPECT_EQ((*scanned)[0].recovery, "discovery_unavailable");
  EXPECT_EQ((*scanned)[1].recovery, "discovery_unavailable");
  // The desktop surface the Codex probe left out is not installed.
  EXPECT_EQ((*scanned)[2].surface, "cli");
  // Installed at 0.99.9, the CLI surface resolves to "unsupported" through ResolveCapability.
  EXPECT_EQ((*scanned)[2].status, "unsupported");
  EXPECT_EQ((*scanned)[3].surface, "desktop");
  EXPECT_EQ((*scanned)[3].status, "not_installed");
  EXPECT_EQ(Reports().size(), 4u);
  const std::string first = Stored();
  EXPECT_NE(first, "");

  // Nothing changed: nothing reported or written (a write would carry the
  // new scan time).
  Advance(1s);
  // Same answers one second later: the snapshots match the previous ones, so the service neither
  // reports nor rewrites state.
  ASSERT_TRUE(service.Refresh(ctx_));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(Stored(), first);

  // A probe that reports a key it does not own is taken like any other.
  codex_->Answer(std::vector<ProbeResult>{Installed(kCodexCLI, "0.100.0"),
                                          Installed({"codex", "openai-codex", "ide"}, "1.0.0")});
  // Five snapshots: the four known keys plus the ide key; two reports, for the CLI's new version
  // and the new ide surface.
  auto again = service.Refresh(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 5u);
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_EQ(boost::json::parse(Stored()).at("snapshots").as_array().size(), 5u);

  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  // A context cancelled before the call fails with ErrCanceled rather than scanning.
  auto refused = service.ScanNow(ended, kScanManual);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::ErrCanceled));
}

// Whether the thread is asleep (waiting), as /proc tells it.
bool Asleep(pid_t tid) {
  // The stat line is "pid (comm) state ...", and comm may itself contain ')', so the last ')' is
  // searched and the state letter sits two characters after it; 'S' means an interruptible sleep,
  // and a missing file or short line reads as not asleep.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST_F(ServiceTest, ConcurrentCallersShareTheScanInFlight) {
  codex_->Answer(std::vector<ProbeResult>{Installed(kCodexCLI, "0.101.0")});
  codex_->Hold();
  Service service(Base());

  base::Result<std::vector<ConnectorSnapshot>> first, second;
  // The runner's scan enters codex's held Discover; AwaitCalls(1) makes sure it is in flight
  // before the waiter starts.
  std::jthread runner([&] { first = service.ScanNow(ctx_, kScanManual); });
  codex_->AwaitCalls(1);
  std::atomic<pid_t> waiter_tid{0};
  std::jthread waiter([&] {
    // The thread id is published before ScanNow so the loop below can watch that thread's state in
    // /proc.
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    second = service.ScanNow(ctx_, kScanManual);
  });
  // The second caller blocks waiting for the scan in flight.
  while (waiter_tid == 0 || !Asleep(waiter_tid)) std::this_thread::yield();
  // Released only once the waiter sleeps, so the waiter cannot have started a scan of its own
  // before joining the one in flight.
  codex_->Release();
  runner.join();
  waiter.join();

  // One Discover per probe for the two callers, and both got equal results, so the second caller
  // reused the first scan.
  EXPECT_EQ(codex_->Calls(), 1);
  EXPECT_EQ(claude_->Calls(), 1);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->size(), 4u);

  // A waiter whose context ends stops waiting with its error.
  codex_->Hold();
  // Starts a second scan whose codex call (call 2) is held; late is destroyed before service, so
  // its join happens first.
  std::jthread late([&] { (void)service.ScanNow(ctx_, kScanManual); });
  codex_->AwaitCalls(2);
  auto [limited, cancel] = base::Context::WithTimeout(ctx_, 20ms);
  // The 20ms deadline ends while the scan is still held, so this caller returns
  // ErrDeadlineExceeded instead of waiting.
  auto gave_up = service.ScanNow(limited, kScanManual);
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(base::Is(gave_up.error(), base::ErrDeadlineExceeded));
  // Released so the held scan on late can finish and its thread can be joined.
  codex_->Release();
}

TEST_F(ServiceTest, ProbePastTheTimeOutFailsWithoutPilingUp) {
  Config config = Base();
  // Long enough for the probes that answer at once to finish on a loaded machine.
  config.scan_timeout = 1s;
  claude_->Answer(std::vector<ProbeResult>{Installed(kClaudeCLI, "2.1.5")});
  codex_->Answer(std::vector<ProbeResult>{Installed(kCodexCLI, "0.101.0")});
  Service service(config);
  // A first successful scan gives the CLI surface a version and install state to fall back on
  // later.
  ASSERT_TRUE(service.ScanNow(ctx_, kScanStartup));
  ASSERT_EQ(codex_->Calls(), 1);

  // Codex hangs: its surfaces keep their last picture, marked unavailable.
  codex_->Hold();
  Advance(1s);
  const auto started = std::chrono::steady_clock::now();
  auto hung = service.Refresh(ctx_);
  // A generous bound showing Refresh returned after the 1s timeout rather than waiting on the held
  // probe.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(hung);
  const ConnectorSnapshot* cli = Find(*hung, kCodexCLI);
  ASSERT_NE(cli, nullptr);
  EXPECT_EQ(cli->version, "0.101.0");
  EXPECT_TRUE(cli->installed);
  EXPECT_EQ(cli->recovery, "discovery_unavailable");
  // The stale picture keeps version and installed, but status becomes "unknown" with recovery
  // "discovery_unavailable".
  EXPECT_EQ(cli->status, "unknown");
  EXPECT_EQ(Find(*hung, kClaudeCLI)->version, "2.1.5");

  // Still hung at the next scan: failed at once, not started again.
  auto still = service.Refresh(ctx_);
  ASSERT_TRUE(still);
  EXPECT_EQ(Find(*still, kCodexCLI)->recovery, "discovery_unavailable");
  // Codex stays at two calls because its earlier task is still held, while claude, which answers
  // at once, runs on each of its three scans.
  EXPECT_EQ(codex_->Calls(), 2);
  EXPECT_EQ(claude_->Calls(), 3);

  codex_->Release();
  // The released task ends on its own; once it has, the probe runs again.
  for (int i = 0; i < 1000 && codex_->Calls() < 3; ++i) {
    auto scan = service.Refresh(ctx_);
    ASSERT_TRUE(scan);
    if (Find(*scan, kCodexCLI)->recovery.empty()) break;
  }
  EXPECT_EQ(codex_->Calls(), 3);
}

TEST_F(ServiceTest, CloseJoinsAProbeTaskThatIsStillRunning) {
  Config config = Base();
  config.scan_timeout = 20ms;
  codex_->Hold();
  auto service = std::make_unique<Service>(config);
  // With a 20ms timeout the start-up scan succeeds even though codex stays held.
  ASSERT_TRUE(service->ScanNow(ctx_, kScanStartup));
  std::jthread release([&] {
    codex_->AwaitCalls(1);
    codex_->Release();
  });
  // Close returns only after the held task ends, which the release thread brings about once the
  // first call has started.
  service->Close();
  // After Close no probe starts.
  auto after = service->Refresh(ctx_);
  ASSERT_TRUE(after);
  // No probe runs after Close, so even claude's surfaces, first in order, come back marked
  // "discovery_unavailable".
  EXPECT_EQ(after->front().recovery, "discovery_unavailable");
  EXPECT_EQ(codex_->Calls(), 1);
  EXPECT_EQ(claude_->Calls(), 1);
}

TEST_F(ServiceTest, ReceivingTurnsIdleAfterThreeHundredSeconds) {
  codex_->Answer(std::vector<ProbeResult>{Installed(kCodexCLI, "0.101.0")});
  Service service(Base());
  ASSERT_TRUE(service.ScanNow(ctx_, kScanStartup));
  (void)Reports();
  // Evidence at the fake clock's current time makes the CLI surface "receiving" and reports it
  // once.
  ASSERT_TRUE(service.RecordEvidence(ctx_, {.key = kCodexCLI, .version = "", .received_at = kT0}));
  EXPECT_EQ(Reports().size(), 1u);

  Advance(300s);
  // At exactly 300 seconds the surface still counts as receiving, and reading Snapshots reports
  // nothing.
  EXPECT_EQ(Find(service.Snapshots(), kCodexCLI)->status, "receiving");
  EXPECT_TRUE(Reports().empty());

  // One nanosecond past 300 seconds turns it idle; the change is found by Snapshots itself, which
  // reports it, stamps updated_at with that time and saves it.
  Advance(1ns);
  const ConnectorSnapshot idle = *Find(service.Snapshots(), kCodexCLI);
  EXPECT_EQ(idle.telemetry_state, "idle");
  EXPECT_EQ(idle.status, "idle");
  EXPECT_EQ(idle.updated_at, base::FormatRecordTime(kT0 + 300s + 1ns));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_NE(Stored().find(R"("telemetry_state":"idle")"), std::string::npos) << Stored();

  // Newer evidence makes it receive again; evidence no newer changes nothing.
  ASSERT_TRUE(
      service.RecordEvidence(ctx_, {.key = kCodexCLI, .version = "", .received_at = kT0 + 301s}));
  EXPECT_EQ(Find(service.Snapshots(), kCodexCLI)->status, "receiving");
  (void)Reports();
  // Evidence with the same received_at as the last one changes nothing, so nothing is reported.
  ASSERT_TRUE(
      service.RecordEvidence(ctx_, {.key = kCodexCLI, .version = "", .received_at = kT0 + 301s}));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ServiceTest, LastSeenReachesTheStoreAtMostOncePerMinute) {
  Service service(Base());
  auto evidence = [&](base::Time::duration after) {
    now_ = kT0 + after;
    // The key has no provider; the stored snapshot below shows "openai-codex" filled in by the
    // service.
    return service.RecordEvidence(
        ctx_, {.key = {"codex", "", "cli"}, .version = "", .received_at = kT0 + after});
  };
  auto stored_last_seen = [&] {
    return boost::json::parse(Stored()).at("snapshots").at(0).at("last_seen");
  };
  ASSERT_TRUE(evidence(0s));
  EXPECT_EQ(stored_last_seen(), "2025-03-04T00:00:00Z");
  // Evidence 59 seconds later changes last_seen in memory but leaves the stored value at the first
  // evidence's time.
  ASSERT_TRUE(evidence(59s));
  EXPECT_EQ(stored_last_seen(), "2025-03-04T00:00:00Z");
  // At 60 seconds after the last write, last_seen is saved again, and last_seen_persisted records
  // the saved time under "codex/cli".
  ASSERT_TRUE(evidence(60s));
  EXPECT_EQ(stored_last_seen(), "2025-03-04T00:01:00Z");

  auto stored = boost::json::parse(Stored());
  EXPECT_EQ(stored.at("last_seen_persisted").at("codex/cli"), "2025-03-04T00:01:00Z");
  EXPECT_EQ(stored.at("snapshots").at(0).at("last_seen"), "2025-03-04T00:01:00Z");
  EXPECT_EQ(stored.at("snapshots").at(0).at("provider"), "openai-codex");
  // No scan ran in this test, so last_scan_at is absent from the saved state.
  EXPECT_FALSE(stored.as_object().contains("last_scan_at"));
}

TEST_F(ServiceTest, RefusedRecords) {
  Service service(Base());
  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  struct Case {
    base::Context ctx;
    SurfaceKey key;
    base::Time at;
  };
  // Each case is refused for one reason: a cancelled context, an empty connector id, the surface
  // "browser", or a zero time.
  const Case cases[] = {
      {ended, kCodexCLI, kT0},
      {ctx_, {"", "openai-codex", "cli"}, kT0},
      {ctx_, {"codex", "openai-codex", "browser"}, kT0},
      {ctx_, kCodexCLI, base::kZeroTime},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(service.RecordEvidence(c.ctx, {.key = c.key, .version = "", .received_at = c.at}));
    EXPECT_FALSE(service.RecordAuthFailure(c.ctx, {.key = c.key, .failed_at = c.at}));
  }
  EXPECT_TRUE(service.Snapshots().empty());
  // Refused records create no snapshot and write no state.
  EXPECT_EQ(Stored(), "");

  // A credential failure that changes nothing is neither reported nor saved.
  ASSERT_TRUE(service.RecordAuthFailure(ctx_, {.key = kCodexCLI, .failed_at = kT0}));
  EXPECT_EQ(Reports().size(), 1u);
  const std::string first = Stored();
  EXPECT_NE(first, "");
  Advance(1s);
  // A later failure on the same surface leaves the snapshot as it was: no report, no write, status
  // still "not_installed".
  ASSERT_TRUE(service.RecordAuthFailure(ctx_, {.key = kCodexCLI, .failed_at = kT0 + 1s}));
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(Stored(), first);
  EXPECT_EQ(service.Snapshots().front().status, "not_installed");
}

TEST_F(ServiceTest, StateSurvivesARestartWithinItsLimit) {
  codex_->Answer(std::vector<ProbeResult>{Installed(kCodexCLI, "0.101.0")});
  {
    // The scope ends this service before the state is read back, so the new service only sees what
    // was saved.
    Service service(Base());
    ASSERT_TRUE(service.ScanNow(ctx_, kScanStartup));
    ASSERT_TRUE(
        service.RecordEvidence(ctx_, {.key = kCodexCLI, .version = "", .received_at = kT0}));
  }
  const std::string stored = Stored();
  auto json = boost::json::parse(stored);
  EXPECT_EQ(json.at("last_scan_at"), "2025-03-04T00:00:00Z");
  EXPECT_EQ(json.at("snapshots").as_array().size(), 4u);

  Config no_probes = Base();
  no_probes.probes.clear();
  // With no probes the service can only know the four snapshots it loads from the store; the CLI
  // surface is still "receiving" because the clock has not moved.
  const std::vector<ConnectorSnapshot> loaded = Service(no_probes).Snapshots();
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(Find(loaded, kCodexCLI)->status, "receiving");

  // Exactly 65,536 bytes load; one more byte is too many.
  auto padded = [&](size_t size) {
    std::string text = stored;
    // Inserts spaces before the final closing brace, keeping the JSON valid while growing it to
    // exactly size bytes; size must not be below stored.size().
    text.insert(text.size() - 1, size - stored.size(), ' ');
    return text;
  };
  auto loads = [&](const std::string& text) {
    auto db = storage::Open(":memory:");
    storage::StateStore state(*db);
    EXPECT_TRUE(state.Put(ctx_, kStateKey, text));
    Config config = no_probes;
    config.store = state;
    return Service(config).Snapshots().size();
  };
  EXPECT_EQ(loads(padded(kMaxStateBytes)), 4u);
  EXPECT_EQ(loads(padded(kMaxStateBytes + 1)), 0u);
  // One invalid snapshot: nothing loads.
  std::string bad_surface = stored;
  // Replaces the 15 characters of "surface":"cli" with an unknown surface, making one snapshot
  // invalid, which rejects the whole saved state.
  bad_surface.replace(bad_surface.find("\"surface\":\"cli\""), 15, "\"surface\":\"web\"");
  EXPECT_EQ(loads(bad_surface), 0u);
  // A last_scan_at that does not parse as a time also rejects the whole state.
  EXPECT_EQ(loads(R"({"snapshots":[],"last_scan_at":"yesterday"})"), 0u);
  EXPECT_EQ(loads("not json"), 0u);
}

TEST_F(ServiceTest, OversizedStateIsNotSaved) {
  Service service(Base());
  std::string last_fitting;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(service.RecordEvidence(
        ctx_,
        {.key = {"connector-" + std::to_string(i), "", "cli"}, .version = "", .received_at = kT0}));
    last_fitting = Stored();
    // Every saved state stays within kMaxStateBytes even as snapshots keep growing.
    ASSERT_LE(last_fitting.size(), kMaxStateBytes);
  }
  EXPECT_EQ(service.Snapshots().size(), 400u);
  // The service keeps all 400 in memory, but the last saved state holds fewer, because states over
  // the limit are not written.
  EXPECT_LT(boost::json::parse(last_fitting).at("snapshots").as_array().size(), 400u);
}

TEST_F(ServiceTest, RunScansAtStartupThenPerTickUntilTheSourceCloses) {
  std::mutex mu;
  std::condition_variable cv;
  int ticks_left = 2;
  Config config = Base();
  config.tick = [&](const base::Context&) {
    std::lock_guard lock(mu);
    // True for the first two ticks, false from then on; the counter is shared by every Service in
    // this test.
    return ticks_left-- > 0;
  };
  Service service(config);
  EXPECT_TRUE(service.Run(ctx_));
  // The start-up scan and one per tick.
  EXPECT_EQ(codex_->Calls(), 3);

  // After a successful start-up scan Run goes straight to its ticks.
  Service started(config);
  ASSERT_TRUE(started.ScanNow(ctx_, kScanStartup));
  EXPECT_TRUE(started.Run(ctx_));
  // The ticks are already spent, so this Run's tick returns false at once; four calls in total,
  // the fourth from ScanNow, means Run skipped its own start-up scan.
  EXPECT_EQ(codex_->Calls(), 4);

  auto [ended, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  Service fresh(config);
  // A context cancelled before Run makes Run fail with ErrCanceled.
  auto run = fresh.Run(ended);
  ASSERT_FALSE(run);
  EXPECT_TRUE(base::Is(run.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace parvel::lifecycle
