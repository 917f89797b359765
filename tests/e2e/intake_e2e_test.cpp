// The receiver's door under strain: restarts in the middle of a stream of
// exports, crowds of slow local clients, requests that break the length
// rules, and a credential replaced between two requests. The staged
// ParvelService, paired through the fake control plane, on loopback only.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "tests/e2e/intake_requests.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/ingest.h"

namespace parvel::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using httpserver::ParseReply;
using httpserver::RawClient;

constexpr char kBearer[] = "codex-intake-bearer";
constexpr uint64_t kFirstTime = 1700000000000000000;

// Posts a marked export every interval on a thread of its own, keeping each
// answer by mark, until stopped.
class MarkedSender {
 public:
  MarkedSender(int port, std::chrono::milliseconds interval)
      : thread_([this, port, interval](std::stop_token stop) {
          for (uint64_t mark = kFirstTime; !stop.stop_requested(); ++mark) {
            const int status = Post(port, kBearer, MarkedLogs(mark), 5s);
            {
              std::lock_guard lock(mu_);
              answers_[mark] = status;
            }
            if (status == 200) last_200_ = mark;
            if (status == 500) refused_ = true;
            last_ = mark;
            std::this_thread::sleep_for(interval);
          }
        }) {}

  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  // Mark -> status (0: no answer).
  std::map<uint64_t, int> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  uint64_t Last() const { return last_; }
  uint64_t Last200() const { return last_200_; }
  bool Refused() const { return refused_; }

 private:
  std::mutex mu_;
  std::map<uint64_t, int> answers_;
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> last_200_{0};
  std::atomic<bool> refused_{false};
  std::jthread thread_;  // last: starts once the rest is built
};

class IntakeE2ETest : public IngestE2ETest {
 protected:
  void SetUp() override {
    IngestE2ETest::SetUp();
    if (IsSkipped()) return;
    if (!PrepareHome() || IsSkipped() || HasFatalFailure()) return;
    StartPeers();
    if (HasFatalFailure()) return;
    port_ = SeedReceiverPort();
    StartService();
    PutSecret("parvel/otel/codex/bearer", kBearer);
    PairAndConnect();
  }

  // Runs before anything is written under HOME; false when the test has
  // run already, in a process of its own.
  virtual bool PrepareHome() { return true; }
  // The control plane only: what is stored stays in the outbox.
  virtual void StartPeers() { StartFake(); }

  // The time stamps of every stored log record.
  std::set<uint64_t> StoredMarks() {
    std::set<uint64_t> marks;
    // In pages: the tool's output is capped.
    const int count = std::stoi(Sql("SELECT count(*) FROM outbox"));
    for (int page = 0; page < count; page += 20) {
      AddMarks(Sql("SELECT payload FROM outbox ORDER BY rowid LIMIT 20 OFFSET " +
                   std::to_string(page)),
               &marks);
    }
    return marks;
  }

  static void AddMarks(const std::string& rows, std::set<uint64_t>* marks) {
    size_t start = 0;
    while (start < rows.size()) {
      size_t end = rows.find('\n', start);
      if (end == std::string::npos) end = rows.size();
      const json::value envelope = json::parse(rows.substr(start, end - start));
      start = end + 1;
      otelreceiver::testing::ExportLogsServiceRequest stored;
      auto bytes = base::Base64Decode(Text(envelope, "payload_base64"));
      EXPECT_TRUE(bytes && stored.ParseFromString(*bytes));
      for (const auto& rl : stored.resource_logs()) {
        for (const auto& sl : rl.scope_logs()) {
          for (const auto& r : sl.log_records()) marks->insert(r.time_unix_nano());
        }
      }
    }
  }

  int port_ = 0;
};

// kill -9 at random moments while a sender posts every 20 ms: every
// request answered 200 is in the outbox, the database stays sound, and
// each start serves the stored port again.
TEST_F(IntakeE2ETest, EveryAnswered200IsStoredAcrossKillsAndRestarts) {
  MarkedSender sender(port_, 20ms);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 1500);
  for (int cycle = 0; cycle < 20; ++cycle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    service_->Signal(SIGKILL);
    ASSERT_TRUE(service_->Wait(10s).has_value());
    const uint64_t before = sender.Last200();
    service_ = Start();
    // Served again on the same port, and storing.
    ASSERT_TRUE(Await([&] { return sender.Last200() > before; }, 30s))
        << "cycle " << cycle << ": " << service_->Stderr();
  }
  sender.Stop();

  const std::set<uint64_t> stored = StoredMarks();
  int ok = 0, retry = 0;
  std::vector<uint64_t> lost;
  for (const auto& [mark, status] : sender.Answers()) {
    if (status == 503) ++retry;
    if (status != 200) continue;
    ++ok;
    if (!stored.contains(mark)) lost.push_back(mark - kFirstTime);
  }
  EXPECT_EQ(lost, std::vector<uint64_t>{}) << ok << " answered 200";
  EXPECT_GT(ok, 20);
  RecordProperty("answered_200", ok);
  RecordProperty("answered_503", retry);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(StateValue("otel.receiver.port"), std::to_string(port_));
}

// Six hundred local connections that trickle their heads a byte a second
// do not keep a real export waiting, and each is closed within 12 s of its
// first byte.
TEST_F(IntakeE2ETest, TricklingClientsDoNotStarveAnExport) {
  constexpr int kTricklers = 600;
  const std::string head = "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<std::unique_ptr<RawClient>> slow;
  const auto first_byte = Clock::now();
  for (int i = 0; i < kTricklers; ++i) {
    slow.push_back(std::make_unique<RawClient>(static_cast<uint16_t>(port_)));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send(head.substr(0, 1)));
  }
  std::atomic<bool> stop{false};
  std::jthread trickle([&] {
    for (size_t at = 1; !stop; ++at) {
      std::this_thread::sleep_for(1s);
      const std::string byte(1, at < head.size() ? head[at] : 'a');
      for (auto& c : slow) (void)c->Send(byte);
    }
  });
  std::this_thread::sleep_for(2s);

  // Answered within a second.
  EXPECT_EQ(Post(port_, kBearer, MarkedLogs(kFirstTime), 1s), 200);
  const auto [status, err] = Export("http://127.0.0.1:" + std::to_string(port_) + "/v1/logs",
                                    kBearer, "codex_exec", 3);
  EXPECT_EQ(status, 0) << err;

  // Each trickler is closed by the head deadline, without a reply.
  for (auto& c : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        first_byte + 12s - Clock::now());
    // A close with trickled bytes still unread reaches the client as a reset.
    const int end = c->ReadToEnd(std::max(left, 1ms));
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
    EXPECT_EQ(c->pending(), "");
  }
  stop = true;
}

// The length rules and the connection deadlines, each case on a connection
// of its own, all at once.
TEST_F(IntakeE2ETest, LengthRulesAndDeadlines) {
  const std::string body = MarkedLogs(kFirstTime + 1);
  const std::string post = "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
                           std::string(kBearer) + "\r\n";
  const struct {
    std::string name, bytes;
    bool close_write;
    int status;  // 0: closed without a reply
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"HTTP/1.0 POST without a length",
       "POST /v1/logs HTTP/1.0\r\nContent-Type: application/x-protobuf\r\n\r\n" + body, false,
       411, 0ms, 3s},
      {"HTTP/1.1 POST without a length", post + "\r\n", false, 411, 0ms, 3s},
      {"a body 1,000 bytes short, connection held",
       post + "Content-Length: " + std::to_string(body.size() + 1000) + "\r\n\r\n" + body, false,
       408, 9s, 11s},
      {"a body short of its length, sender done",
       post + "Content-Length: " + std::to_string(body.size() + 1000) + "\r\n\r\n" + body, true,
       400, 0ms, 3s},
      {"a head that never ends", post, false, 0, 9s, 12s},
      {"a connection that sends nothing", "", false, 0, 4s, 7s},
      {"a whole request", post + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body,
       false, 200, 0ms, 3s},
  };
  struct Outcome {
    int status = -1;
    std::string pending;
    Clock::duration took{};
  };
  std::vector<Outcome> outcomes(std::size(cases));
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < std::size(cases); ++i) {
      readers.emplace_back([&, i] {
        const auto& c = cases[i];
        RawClient client(static_cast<uint16_t>(port_));
        if (!client.connected()) return;
        const auto start = Clock::now();
        if (!c.bytes.empty() && !client.Send(c.bytes)) return;
        if (c.close_write) ::shutdown(client.fd(), SHUT_WR);
        Outcome& o = outcomes[i];
        if (c.status == 0) {
          o.status = client.ReadToEnd(15s) == 0 ? 0 : -1;
          o.pending = client.pending();
        } else {
          o.status = ParseReply(client.ReadReply(15s)).status;
        }
        o.took = Clock::now() - start;
      });
    }
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomes[i].status, c.status);
    EXPECT_EQ(outcomes[i].pending, "");
    EXPECT_GE(outcomes[i].took, c.at_least);
    EXPECT_LE(outcomes[i].took, c.at_most);
  }

  // A kept connection idle for 5 s is closed.
  RawClient kept(static_cast<uint16_t>(port_));
  ASSERT_TRUE(kept.Send(LogsRequest(kBearer, body)));
  EXPECT_EQ(ParseReply(kept.ReadReply(5s)).status, 200);
  const auto idle = Clock::now();
  EXPECT_EQ(kept.ReadToEnd(10s), 0);
  EXPECT_GE(Clock::now() - idle, 4s);
  EXPECT_LE(Clock::now() - idle, 7s);
}

// Bodies of empty messages, 2 bytes each, are refused before they are
// decoded, eight at once, while a plain export sent among them is stored;
// a request of 4,000 records is stored.
TEST_F(IntakeE2ETest, BodiesOfEmptyMessagesAreRefusedUndecoded) {
  uint64_t mark = kFirstTime;
  std::set<uint64_t> sent;
  for (const std::string& body : {otelreceiver::testing::EmptyResourceLogsBody(),
                                   otelreceiver::testing::EmptyLogRecordsBody()}) {
    std::vector<int> statuses(8);
    {
      std::vector<std::jthread> senders;
      for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&, i] { statuses[i] = Post(port_, kBearer, body, Scaled(30s)); });
      }
      EXPECT_EQ(Post(port_, kBearer, MarkedLogs(mark), Scaled(10s)), 200);
      sent.insert(mark++);
    }
    EXPECT_EQ(statuses, std::vector<int>(8, 400));
  }

  EXPECT_EQ(StoredMarks(), sent);

  // One item more (too large for the query tool to read back whole).
  EXPECT_EQ(Post(port_, kBearer, otelreceiver::testing::CodexRecords(4000).SerializeAsString(),
                 Scaled(10s)),
            200);
  EXPECT_EQ(Sql("SELECT count(*) FROM outbox"), "3");
  EXPECT_TRUE(service_->Running()) << service_->Stderr();
}

// A credential replaced in the secure store: the old bearer is refused on
// the very next request, the new one accepted.
TEST_F(IntakeE2ETest, ARotatedCredentialIsNeverTrustedStale) {
  EXPECT_EQ(Post(port_, kBearer, MarkedLogs(kFirstTime)), 200);
  PutSecret("parvel/otel/codex/bearer", "codex-rotated-bearer");
  EXPECT_EQ(Post(port_, kBearer, MarkedLogs(kFirstTime + 1)), 401);
  EXPECT_EQ(Post(port_, "codex-rotated-bearer", MarkedLogs(kFirstTime + 2)), 200);
  platform::linux_os::FileSecureStore store(SecureStoreRoot(), "com.parvel.app.agent.secure-store");
  ASSERT_TRUE(store.Delete(base::Context::Background(), "parvel/otel/codex/bearer"));
  EXPECT_EQ(Post(port_, "codex-rotated-bearer", MarkedLogs(kFirstTime + 3)), 401);
  EXPECT_EQ(StoredMarks(), (std::set<uint64_t>{kFirstTime, kFirstTime + 2}));
}

// HOME on a file system of 3 MiB of its own, which the test fills to the
// last byte and frees again. Without the right to mount one (not root), the
// test runs again in a user and mount namespace of its own, where it has
// that right over its own mounts, and its outcome is that run's.
class FullDiskIntakeE2ETest : public IntakeE2ETest {
 protected:
  static constexpr char kInNamespace[] = "PARVEL_TEST_IN_MOUNT_NAMESPACE";

  bool PrepareHome() override {
    if (::mount("tmpfs", home_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=3m,mode=0700") == 0) {
      mounted_ = true;
      return true;
    }
    const int err = errno;
    if (err != EPERM || std::getenv(kInNamespace) != nullptr || !CanUnshare()) {
      [&] { GTEST_SKIP() << "a file system of its own needs the right to mount one: " << std::strerror(err); }();
      return false;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> env = {std::string(kInNamespace) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    auto run = base::RunProcess(
        base::Context::Background(), "/usr/bin/unshare",
        {"--user", "--map-root-user", "--mount", std::filesystem::read_symlink("/proc/self/exe").string(),
         std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
        {.timeout = Scaled(600s), .env = env, .stdout_fd = STDOUT_FILENO, .inherit_stderr = true});
    EXPECT_TRUE(run && run->exit_status == 0)
        << "the run in a namespace of its own failed: " << (run ? "see above" : run.error().Text());
    ran_elsewhere_ = true;
    return false;
  }
  static bool CanUnshare() {
    auto run = base::RunProcess(base::Context::Background(), "/usr/bin/unshare",
                                {"--user", "--map-root-user", "--mount", "/bin/true"});
    return run && run->exit_status == 0;
  }
  void TearDown() override {
    StopService();
    if (mounted_) {
      EXPECT_EQ(::umount2(home_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    IntakeE2ETest::TearDown();
  }

  std::string Filler() const { return home_ + "/filler"; }
  // Writes a file until the file system has no byte left.
  void Fill() {
    base::UniqueFd fd(::open(Filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    const std::string block(64 * 1024, 'f');
    for (size_t size : {block.size(), size_t{1}}) {
      while (::write(fd.get(), block.data(), size) > 0) {
      }
      ASSERT_EQ(errno, ENOSPC);
    }
  }

  bool mounted_ = false;
  bool ran_elsewhere_ = false;
};

// Restarted twice (SIGTERM, then kill -9) while its file system is full,
// under a sender posting every 50 ms: the stored binding is confirmed
// again, what cannot be stored is answered 500 or 503, every request
// answered 200 is in the outbox once space returns, and storing resumes.
TEST_F(FullDiskIntakeE2ETest, RestartsOnAFullDiskLoseNoAnswered200) {
  if (ran_elsewhere_) return;
  MarkedSender sender(port_, 50ms);
  ASSERT_TRUE(Await([&] { return sender.Last200() != 0; }, 10s));
  Fill();
  // The outbox refuses once the database can take nothing more.
  ASSERT_TRUE(Await([&] { return sender.Refused(); }, 60s)) << service_->Stderr();
  const uint64_t full_from = sender.Last();
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "kill -9");
    service_->Signal(sig);
    ASSERT_TRUE(service_->Wait(30s).has_value());
    service_ = Start();
    ASSERT_TRUE(AwaitReady(*service_));
    // Deciding on the stored binding needs no free space.
    AwaitState("connected");
    const uint64_t at = sender.Last();
    ASSERT_TRUE(Await([&] { return sender.Last() >= at + 20; }, 30s));
  }
  const uint64_t full_to = sender.Last();
  ASSERT_EQ(::unlink(Filler().c_str()), 0);
  ASSERT_TRUE(Await([&] { return sender.Last200() > full_to; }, 30s)) << service_->Stderr();
  sender.Stop();

  const std::set<uint64_t> stored = StoredMarks();
  std::map<int, int> while_full;  // status -> count
  std::vector<uint64_t> lost;
  for (const auto& [mark, status] : sender.Answers()) {
    if (mark > full_from && mark <= full_to) ++while_full[status];
    if (status == 200 && !stored.contains(mark)) lost.push_back(mark - kFirstTime);
  }
  EXPECT_EQ(lost, std::vector<uint64_t>{});
  // No answer while the service restarts; 500 or 503 while it runs, but for
  // the few that the database still found room for (stored, as checked).
  for (const auto& [status, count] : while_full) {
    EXPECT_TRUE(status == 0 || status == 200 || status == 500 || status == 503)
        << count << " answered " << status;
  }
  EXPECT_GE(while_full[500], 20);
  RecordProperty("answered_200_while_full", while_full[200]);
  RecordProperty("answered_500_while_full", while_full[500]);
  RecordProperty("answered_503_while_full", while_full[503]);
  EXPECT_EQ(Sql("PRAGMA integrity_check"), "ok");
}

// The same file system, the service uploading to an ingest that holds
// every upload until released: rows stay claimed while the disk fills.
class FullDiskUploadingIntakeE2ETest : public FullDiskIntakeE2ETest {
 protected:
  void StartPeers() override {
    StartFakes(10);
    if (HasFatalFailure()) return;
    UploadTo();
    ingest_->Inject({.hold = true}, 1'000'000);
  }

  // Whether an upload the ingest took carries mark as a record's time.
  static bool Uploaded(const std::vector<fakes::IngestRequest>& requests, uint64_t mark) {
    const std::string text = "\"" + std::to_string(mark) + "\"";
    for (const auto& r : requests) {
      if (r.status == 200 && r.body.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Killed on a full disk while an upload is under way: the service starts
// again with the claimed rows still claimed, reaches "connected", and once
// space returns every request answered 200 is uploaded.
TEST_F(FullDiskUploadingIntakeE2ETest, StartsOnAFullDiskWithUploadsInFlight) {
  if (ran_elsewhere_) return;
  MarkedSender sender(port_, 50ms);
  ASSERT_TRUE(ingest_->AwaitHeld(1, 30s)) << service_->Stderr();
  Fill();
  ASSERT_TRUE(Await([&] { return sender.Refused(); }, 60s)) << service_->Stderr();
  EXPECT_NE(Sql("SELECT count(*) FROM outbox WHERE status = 'in_flight'"), "0");
  service_->Signal(SIGKILL);
  ASSERT_TRUE(service_->Wait(30s).has_value());
  service_ = Start();
  ASSERT_TRUE(AwaitReady(*service_)) << service_->Stderr();
  AwaitState("connected");
  const uint64_t at = sender.Last();
  ASSERT_TRUE(Await([&] { return sender.Last() >= at + 20; }, 30s));
  const uint64_t full_to = sender.Last();

  ASSERT_EQ(::unlink(Filler().c_str()), 0);
  ingest_->ClearInjected();
  ingest_->Release();
  ASSERT_TRUE(Await([&] { return sender.Last200() > full_to; }, 30s)) << service_->Stderr();
  sender.Stop();
  // Everything stored, the rows claimed before the kill too, is uploaded.
  ASSERT_TRUE(Await([&] { return Sql("SELECT count(*) FROM outbox") == "0"; }, 60s))
      << Sql("SELECT status, count(*) FROM outbox GROUP BY status") << service_->Stderr();
  const std::vector<fakes::IngestRequest> requests = ingest_->Requests();
  std::vector<uint64_t> lost;
  for (const auto& [mark, status] : sender.Answers()) {
    if (status == 200 && !Uploaded(requests, mark)) lost.push_back(mark - kFirstTime);
  }
  EXPECT_EQ(lost, std::vector<uint64_t>{});
}

}  // namespace
}  // namespace parvel::e2e
