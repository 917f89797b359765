// Intake end to end, in process and across a crash: the real receiver on
// loopback, the privacy filter, the raw sink, a device authorization that
// collects, and a real outbox.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/receiver.h"
#include "internal/otelreceiver/receiver_testing.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/otelreceiver/stored_items_testing.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/storage/database.h"

// Passed to posix_spawn so the crash child runs with this process's environment.
extern char** environ;

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the message builders and stored-item readers
using namespace std::chrono_literals;
using httpserver::ParseReply;
using httpserver::RawClient;

const base::Context kCtx = base::Context::Background();
// SetUp stores this under the codex bearer key, so requests from Post with the default bearer are
// admitted.
constexpr char kBearer[] = "codex-secret";

// Builds the raw HTTP/1.1 request text by hand, so every header is under the test's control.
// Content-Length is the body's byte count.
std::string Post(const std::string& body, const std::string& bearer = kBearer) {
  return "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-protobuf\r\n"
         "Authorization: Bearer " +
         bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Returns 0 when the connection or send fails. That lets the crash test tell a dead server apart
// from any HTTP answer.
int Send(uint16_t port, const std::string& body) {
  RawClient client(port);
  if (!client.connected() || !client.Send(Post(body))) return 0;
  return ParseReply(client.ReadReply()).status;
}

class IntakeTest : public ::testing::Test {
 protected:
  // The sink gets its authorization before the receiver is built around it, so the receiver never
  // serves with a sink that lacks one.
  void SetUp() override {
    ASSERT_TRUE(db_);
    ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/codex/bearer", kBearer));
    authorization_ = device_.MakeConnected();
    // The sink writes into a real outbox in the scratch database, which StoredRows reads back.
    auto sink = NewRawOTLPSink(storage::Outbox(db_, storage::DefaultLimits()));
    sink->SetAuthorization(authorization_.get());
    serving_.emplace(store_, std::move(sink));
    port_ = serving_->port();
  }

  ScratchDatabase scratch_;
  // A reference into scratch_, which works only because scratch_ is declared first and members are
  // initialised in declaration order.
  const std::shared_ptr<storage::Database>& db_ = scratch_.db();
  std::shared_ptr<platform::fake::MemorySecureStore> store_ =
      std::make_shared<platform::fake::MemorySecureStore>();
  identity::DeviceEnv device_;
  std::unique_ptr<identity::DeviceAuthorization> authorization_;
  // Optional, so the receiver is built in SetUp after what it uses. Being declared after store_
  // and authorization_, it is also destroyed before them.
  std::optional<ServingReceiver> serving_;
  uint16_t port_ = 0;
};

TEST_F(IntakeTest, AnAdmittedRequestBecomesOneCommittedItem) {
  ASSERT_EQ(Send(port_, CodexCommitRecord().SerializeAsString()), 200);
  auto rows = StoredRows(*db_);
  ASSERT_EQ(rows.size(), 1u);
  const StoredRow& row = rows[0];
  EXPECT_EQ(row.kind, "otel.logs");
  EXPECT_EQ(row.destination, "ingest/0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(row.priority, 10);
  EXPECT_EQ(row.attempt, 0);
  EXPECT_EQ(row.status, "pending");
  EXPECT_EQ(row.batch_seq, 1);
  auto envelope = ReadEnvelope(row.payload);
  ASSERT_TRUE(envelope);
  // The item's event id is "ingest-" plus the envelope's batch id, as a reader relies on.
  EXPECT_EQ(row.event_id, "ingest-" + envelope->BatchID);
  EXPECT_EQ(envelope->SchemaVersion, 2u);
  EXPECT_EQ(envelope->Identity.OrgID, "org_123");
  EXPECT_EQ(envelope->Identity.MemberID, "auth0|user");
  EXPECT_EQ(envelope->Identity.DeviceID, "7c9e6679-7425-40de-944b-e07fc1f90ae7");

  // The carried request must equal this one exactly. Its resource keeps service.name and gains
  // parvel.safe.product. Its record keeps the listed attributes, parvel.safe ones included, with
  // the times, severity and flags shown.
  ExportLogsServiceRequest want;
  auto* rl = want.add_resource_logs();
  AddString(rl->mutable_resource()->mutable_attributes(), "service.name", "codex_exec");
  AddString(rl->mutable_resource()->mutable_attributes(), "parvel.safe.product", "codex");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope();
  auto* r = sl->add_log_records();
  r->set_time_unix_nano(1700000000000000001);
  r->set_observed_time_unix_nano(1700000000000000002);
  r->set_severity_number(logs::SEVERITY_NUMBER_INFO);
  r->set_flags(1);
  for (const auto& [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"tool_name", "Bash"},
                                                        {"success", "true"},
                                                        {"parvel.safe.version", "1"},
                                                        {"parvel.safe.family", "vcs"},
                                                        {"parvel.safe.operation", "commit"},
                                                        {"parvel.safe.status", "succeeded"},
                                                        {"parvel.safe.evidence", "commit_sha"},
                                                        {"parvel.safe.commit_sha", "1a2b3c4"},
                                                        {"parvel.safe.confirmed", "1"}}) {
    AddString(r->mutable_attributes(), k, v);
  }
  // Comparing serialized forms checks every field and its order in one step.
  EXPECT_EQ(CarriedRequest<ExportLogsServiceRequest>(*envelope).SerializeAsString(),
            want.SerializeAsString());

  // A capitalised "Email" passes the filter and fails the re-validation.
  RawClient client(port_);
  ASSERT_TRUE(client.Send(Post(CodexCommitRecord("Email").SerializeAsString())));
  const auto refused = ParseReply(client.ReadReply());
  // A request refused after filtering answers 500 with the standard text, and the row count stays
  // at one.
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Internal Server Error\n");
  EXPECT_EQ(StoredRows(*db_).size(), 1u);

  // Signed out: answered as done, nothing stored.
  ASSERT_TRUE(authorization_->SignOut(kCtx));
  EXPECT_EQ(Send(port_, CodexCommitRecord().SerializeAsString()), 200);
  EXPECT_EQ(StoredRows(*db_).size(), 1u);
  // A request dropped while signed out is not counted among identity drops.
  EXPECT_EQ(serving_->receiver().IdentityDrops(), 0u);
}

// Bodies are counted before they are decoded: one that would make more
// objects than the bound is refused as an undecodable one is, whatever its
// size, and nothing of it is stored.
TEST_F(IntakeTest, BodiesThatWouldDecodeIntoTooManyObjectsAreRefused) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    int records_stored;
  };
  const Case cases[] = {
      {"1 MiB of empty resource elements", EmptyResourceLogsBody(), 400, 0},
      {"520,000 empty records in one scope", EmptyLogRecordsBody(), 400, 0},
      {"4,000 copies of a record", CodexRecords(4000).SerializeAsString(), 200, 4000},
      {"at the bound", CodexRecords(4000, kMaxDecodedObjects).SerializeAsString(), 200, 4000},
      {"one over the bound", CodexRecords(4000, kMaxDecodedObjects + 1).SerializeAsString(), 400,
       0},
  };
  for (const Case& c : cases) {
    // Every body is within kMaxBodyBytes, so any 400 here comes from the object count and not from
    // size.
    ASSERT_LE(c.body.size(), kMaxBodyBytes) << c.name;
    const size_t before = StoredRows(*db_).size();
    EXPECT_EQ(Send(port_, c.body), c.status) << c.name;
    const auto rows = StoredRows(*db_);
    // An admitted request adds exactly one row however many records it carries, and a refused one
    // adds none.
    ASSERT_EQ(rows.size(), before + (c.records_stored > 0 ? 1 : 0)) << c.name;
    if (c.records_stored == 0) continue;
    auto envelope = ReadEnvelope(rows.back().payload);
    ASSERT_TRUE(envelope) << c.name;
    const auto carried = CarriedRequest<ExportLogsServiceRequest>(*envelope);
    // All records go into one resource and one scope of the stored request.
    EXPECT_EQ(carried.resource_logs(0).scope_logs(0).log_records_size(), c.records_stored)
        << c.name;
  }
}

// Runs the Node exporter peer against the receiver with the claude_code bearer; three stored rows
// are expected from its run.
TEST_F(IntakeTest, TheNodeExporterIsStored) {
  base::ProcessOptions options;
  options.timeout = 60s;
  options.max_stderr = 4096;
  ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/claude_code/bearer", "claude-secret"));
  auto run = base::RunProcess(
      kCtx, PARVEL_NODE,
      {PARVEL_OTLP_EXPORTER_PEER, "http://127.0.0.1:" + std::to_string(port_) + "/v1/logs",
       "claude-secret", "claude-code", "3"},
      options);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 0) << run->stderr_bytes;
  const auto rows = StoredRows(*db_);
  ASSERT_EQ(rows.size(), 3u);
  for (const StoredRow& row : rows) {
    auto envelope = ReadEnvelope(row.payload);
    ASSERT_TRUE(envelope);
    auto carried = CarriedRequest<ExportLogsServiceRequest>(*envelope);
    // The stored request must render through MarshalSafeOTLP.
    auto json = MarshalSafeOTLP("logs", carried);
    ASSERT_TRUE(json) << json.error().Text();
    // The SDK's own resource attributes, the body, the event name and the
    // scope's name are gone.
    EXPECT_EQ(*json,
              R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":)"
              R"({"stringValue":"claude-code"}},{"key":"parvel.safe.product","value":)"
              R"({"stringValue":"claude_code"}}]},"scopeLogs":[{"logRecords":[{"attributes":)"
              R"([{"key":"event.name","value":{"stringValue":"api_request"}}],)" +
                  json->substr(json->find("\"observedTimeUnixNano\"")))
        << *json;
    // Neither of these texts may appear anywhere in the rendered output.
    EXPECT_EQ(json->find("record "), std::string::npos);
    EXPECT_EQ(json->find("parvel-peer"), std::string::npos);
  }
}

// --- a crash in the middle of a burst -----------------------------------------

// The child of the crash test, its standard output on a pipe.
struct CrashChild {
  pid_t pid = -1;
  FILE* out = nullptr;

  // Spawns the crash child with the database path and its standard output on a pipe. The parent
  // keeps only the read end.
  explicit CrashChild(const std::string& database) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // In the child, both pipe ends close after the dup2, leaving standard output as its one write
    // end.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char*> argv = {const_cast<char*>(PARVEL_INTAKE_CRASH_CHILD),
                               const_cast<char*>(database.c_str()), nullptr};
    EXPECT_EQ(
        ::posix_spawn(&pid, PARVEL_INTAKE_CRASH_CHILD, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out = ::fdopen(fds[0], "r");
  }
  // A child still running is killed and reaped, so a failed assertion leaves no process behind.
  // Kill sets pid to -1 so it is not killed twice.
  ~CrashChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
  // Reads the child's "port N" line, and returns 0 when it cannot be read, as when the child exits
  // first.
  int Port() {
    int port = 0;
    return std::fscanf(out, "port %d", &port) == 1 ? port : 0;
  }
  // SIGKILL gives the child no chance to finish anything, and the wait status must show death by
  // exactly that signal.
  void Kill() {
    ::kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    pid = -1;
  }
};

// Each request carries its own session id.
std::string Tagged(const std::string& session) {
  ExportLogsServiceRequest req = CodexCommitRecord();
  // A distinct session id on the record ties each stored item to the one request that carried it.
  AddString(Record(req).mutable_attributes(), "session.id", session);
  return req.SerializeAsString();
}

TEST(IntakeCrashTest, EveryAnsweredRequestIsOneWholeItem) {
  auto dir = base::MakeTempDir("parvel-intake-crash");
  ASSERT_TRUE(dir);
  const std::string database = *dir + "/state.db";
  // Guards sent and answered, which all four sender threads write.
  std::mutex mu;
  std::set<std::string> sent, answered;
  {
    CrashChild child(database);
    const int port = child.Port();
    ASSERT_GT(port, 0);
    std::atomic<bool> dead{false};
    std::atomic<int> answers{0};
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t) {
      // A session enters sent before its request goes out and enters answered only after a 200.
      // Anything answered must therefore be stored, and anything stored must have been sent.
      senders.emplace_back([&, t] {
        for (int i = 0; !dead; ++i) {
          const std::string session = "s" + std::to_string(t) + "-" + std::to_string(i);
          {
            std::lock_guard lock(mu);
            sent.insert(session);
          }
          const int status = Send(static_cast<uint16_t>(port), Tagged(session));
          // After the kill, sends fail or get no 200, and each sender stops here.
          if (status != 200) return;  // the child is gone
          std::lock_guard lock(mu);
          answered.insert(session);
          ++answers;
        }
      });
    }
    // Waits for at least 40 answers, so the kill lands in the middle of the burst.
    identity::Await([&] { return answers.load() >= 40; });
    child.Kill();
    // Leaving this scope joins the senders before the child is destroyed, since senders is
    // declared after child.
    dead = true;
  }

  // Reopening the database after the kill shows what the child had committed.
  auto db = storage::Open(database);
  ASSERT_TRUE(db) << db.error().Text();
  std::set<std::string> stored;
  for (const StoredRow& row : StoredRows(**db)) {
    auto envelope = ReadEnvelope(row.payload);
    ASSERT_TRUE(envelope) << row.event_id;
    auto carried = CarriedRequest<ExportLogsServiceRequest>(*envelope);
    // Each stored item must be a whole request that MarshalSafeOTLP accepts, not a partial write.
    ASSERT_TRUE(MarshalSafeOTLP("logs", carried)) << row.event_id;
    std::string session;
    for (const auto& kv : Record(carried).attributes()) {
      if (kv.key() == "session.id") session = kv.value().string_value();
    }
    // No session may be stored twice.
    EXPECT_TRUE(stored.insert(session).second) << "one item per request: " << session;
  }
  EXPECT_GE(answered.size(), 40u);
  // Requests sent but not answered may be stored or lost, but none answered may be lost.
  for (const std::string& s : answered) EXPECT_TRUE(stored.contains(s)) << "answered, lost: " << s;
  for (const std::string& s : stored) EXPECT_TRUE(sent.contains(s)) << s;
  ASSERT_TRUE((*db)->Close());
  ASSERT_TRUE(base::RemoveAll(*dir));
}

}  // namespace
}  // namespace parvel::otelreceiver
