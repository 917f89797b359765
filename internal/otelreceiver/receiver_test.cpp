/*
 * Tests the OTLP receiver over loopback HTTP. A fixture opens a database and state store in a
 * temporary directory, puts connector bearers into a fake secure store, and serves a receiver over
 * a chosen sink. Each test sends hand-built HTTP/1.1 bytes and checks the status, body and headers
 * of the reply. Recording sinks write what reached storage and prompts into one `Seen` under a
 * mutex, and `RecordingEvidence` can block, wait or throw for a chosen connector to exercise the
 * evidence worker. Device authorizations live in the fixture so they outlive the receiver, and
 * `TearDown` stops serving before it closes the database.
 */
#include "internal/otelreceiver/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/receiver_testing.h"
#include "internal/otelreceiver/wire_objects.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/storage/database.h"
#include "internal/storage/outbox.h"

namespace parvel::otelreceiver {
namespace {

using namespace std::chrono_literals;
using httpserver::ParseReply;
using httpserver::RawClient;

// Background context shared by the store, outbox, state and sign-out calls in every test.
const base::Context kCtx = base::Context::Background();
// Codex and Copilot bearers are put into the store in `SetUp`. The Claude bearer is stored only by
// tests that need a claude_code connector, so its absence is itself a case.
constexpr char kCodexBearer[] = "codex-secret";
constexpr char kClaudeBearer[] = "claude-secret";
constexpr char kCopilotBearer[] = "copilot-secret";

// Builds a logs export naming one service, with a single log record whose body is "hello", and
// returns its protobuf serialization as the request body.
std::string LogsBody(const std::string& service) {
  auto request = testing::ServiceExport(&LogsRequest::add_resource_logs, service);
  request.mutable_resource_logs(0)
      ->add_scope_logs()
      ->add_log_records()
      ->mutable_body()
      ->set_string_value("hello");
  return request.SerializeAsString();
}
// Traces and metrics bodies carry only the resource entry that names the service, with no spans or
// data points added.
std::string TracesBody(const std::string& service) {
  return testing::ServiceExport(&TracesRequest::add_resource_spans, service).SerializeAsString();
}
std::string MetricsBody(const std::string& service) {
  return testing::ServiceExport(&MetricsRequest::add_resource_metrics, service).SerializeAsString();
}

// Request description whose defaults form an accepted Codex logs upload: POST to /v1/logs, the
// protobuf type and the Codex bearer. Each case changes only the fields it tests.
struct Post {
  std::string path = "/v1/logs";
  std::string content_type = "application/x-protobuf";
  std::optional<std::string> authorization = std::string("Bearer ") + kCodexBearer;
  std::string body;
  std::string method = "POST";

  // Writes the request line and headers by hand, so cases can send a lower-case method, an odd
  // scheme or a missing header. An empty `content_type` or a reset `authorization` leaves that
  // header out entirely rather than sending it empty. `Content-Length` always equals the body
  // size, so a size limit is reached only by a large body.
  std::string Bytes() const {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    if (authorization) out += "Authorization: " + *authorization + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
  }
};

// What reached the sinks.
struct Seen {
  // Guards both vectors, since the receiver's handler and worker threads append while the test
  // thread reads.
  std::mutex mu;
  std::vector<std::string> stored;   // "<connector> <signal>"
  std::vector<std::string> prompts;  // "<connector> <resources>"
  void Store(std::string s) {
    std::lock_guard lock(mu);
    stored.push_back(std::move(s));
  }
  void Prompt(std::string s) {
    std::lock_guard lock(mu);
    prompts.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a comparison sees one consistent snapshot even if more
  // entries arrive later.
  std::vector<std::string> Stored() {
    std::lock_guard lock(mu);
    return stored;
  }
  std::vector<std::string> Prompts() {
    std::lock_guard lock(mu);
    return prompts;
  }
};

// A sink that stores nothing but what it was given, under a real device
// authorization's admission; optionally it blocks until released.
class RecordingSink : public RawSink {
 public:
  RecordingSink(identity::DeviceAuthorization* authorization, Seen* seen)
      : authorization_(authorization), seen_(seen) {}
  // Asks the same authorization for admission again and expects it granted, which checks that the
  // receiver called only after admitting the request. It then counts the entry, optionally blocks,
  // returns the configured error if one is set, and otherwise records "connector signal" and
  // returns `answer`.
  base::Result<Acceptance> AcceptFiltered(const identity::TelemetryContext& ctx,
                                          std::string_view connector_id, std::string_view signal,
                                          const google::protobuf::Message&) override {
    auto admission = authorization_->AdmitTelemetry(ctx);
    EXPECT_TRUE(admission.admitted) << "the receiver's admission carries over";
    // Counted before the hold, so a test can wait on `entered` while the request is still blocked
    // inside the sink.
    ++entered;
    // A test that sets `hold` must also give `released` a future, since waiting needs a valid
    // shared state.
    if (hold) released.wait();
    // The error is returned before anything is stored, so a failed call leaves `Stored()`
    // unchanged.
    if (error) return base::Fail(*error);
    seen_->Store(std::string(connector_id) + " " + std::string(signal));
    return answer;
  }
  identity::DeviceAuthorization* Authorization() const override { return authorization_; }

  // Atomic because the handler thread increments it while the test thread polls it. The plain
  // fields below are set by the test before a request is sent, or between requests.
  std::atomic<int> entered{0};
  bool hold = false;
  Acceptance answer = Acceptance::kStored;
  std::optional<base::Error> error;
  std::shared_future<void> released;

 private:
  identity::DeviceAuthorization* authorization_;
  Seen* seen_;
};

class RecordingPrompts : public PromptSink {
 public:
  explicit RecordingPrompts(Seen* seen) : seen_(seen) {}
  // Records the connector and the serialized size of the message it was given. Tests compare that
  // size with the length of the body they sent.
  void AcceptPrompts(const identity::TelemetryContext&, std::string_view connector_id,
                     const google::protobuf::Message& message) override {
    // The unfiltered request, as received.
    seen_->Prompt(std::string(connector_id) + " " + std::to_string(message.ByteSizeLong()));
  }

 private:
  Seen* seen_;
};

class ReceiverTest : public ::testing::Test {
 protected:
  // Creates a fresh directory and database for each test and builds the state store over it.
  // Bearers are stored under per-connector keys of the form parvel/otel/<connector>/bearer.
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-receiver");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    auto db = storage::Open(dir_ + "/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    state_.emplace(db_);
    ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/codex/bearer", kCodexBearer));
    ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/github_copilot/bearer", kCopilotBearer));
  }
  // Stops serving first so no handler still uses the database when it closes. `db_` is null when a
  // test has closed and reset it itself, and then no second `Close` runs.
  void TearDown() override {
    Stop();
    if (db_) {
      ASSERT_TRUE(db_->Close());
    }
    ASSERT_TRUE(base::RemoveAll(dir_));
  }

  // Serves a receiver over sink on a port of the system's choosing.
  void Serve(std::shared_ptr<RawSink> sink, std::shared_ptr<PromptSink> prompts = nullptr,
             std::shared_ptr<EvidenceSink> evidence = nullptr,
             std::shared_ptr<AuthFailureSink> auth_failures = nullptr) {
    // The prompt, evidence and auth-failure sinks are optional. `port_` is taken from the serving
    // receiver, and `Send` connects to that port.
    serving_.emplace(store_, std::move(sink), std::move(prompts), std::move(evidence),
                     std::move(auth_failures));
    port_ = serving_->port();
  }
  void Stop() {
    // `TearDown` calls this even when the test has already stopped the receiver itself.
    if (serving_) serving_->Stop();
  }

  httpserver::ParsedReply Send(const Post& post) {
    // Opens a new connection for each request, so one case's reply never affects the next.
    RawClient client(port_);
    EXPECT_TRUE(client.Send(post.Bytes()));
    return ParseReply(client.ReadReply());
  }

  // Counts pending, in-flight and quarantined rows together, so a row written by the raw sink
  // counts whatever state it is in. A failed stats call gives -1, which matches no expected count.
  int64_t OutboxRows() {
    storage::Outbox outbox(db_, storage::Limits{});
    auto stats = outbox.Stats(kCtx);
    EXPECT_TRUE(stats);
    return stats ? stats->pending + stats->in_flight + stats->quarantined : -1;
  }

  std::string dir_;
  std::shared_ptr<storage::Database> db_;
  std::optional<storage::StateStore> state_;
  std::shared_ptr<platform::fake::MemorySecureStore> store_ =
      std::make_shared<platform::fake::MemorySecureStore>();
  // Makes authorizations in the states the tests need (`Make`, `MakeConnected`, `MakeRestarted`)
  // and supplies the clock that `confirm` reads.
  identity::DeviceEnv device_;
  // Outlive the receiver: its connections release admissions after their
  // replies are out.
  std::unique_ptr<identity::DeviceAuthorization> unpaired_, connected_;
  Seen seen_;
  std::optional<testing::ServingReceiver> serving_;
  uint16_t port_ = 0;
};

// The cases also show the order of checks. PUT to /x gets 405 rather than 404, so the method is
// checked before the path. JSON with a wrong bearer gets 415, so the type is checked before the
// bearer. A malformed body with a wrong bearer gets 401, so the bearer is checked before decoding.
// With an unpaired device, every authenticated request is answered 200 with an empty body.
TEST_F(ReceiverTest, ReplyTable) {
  // Unpaired: authenticated data is answered as done and dropped.
  unpaired_ = device_.Make();
  auto* unpaired = unpaired_.get();
  auto sink = NewRawOTLPSink(storage::Outbox(db_, storage::Limits{}));
  sink->SetAuthorization(unpaired);
  Serve(std::shared_ptr<RawSink>(std::move(sink)));

  const std::string logs = LogsBody("codex_exec");
  struct Case {
    std::string name;
    Post post;
    int status;
    std::string body;
  };
  // Each case starts from the valid Codex logs post and applies one change to it.
  auto with = [&](std::function<void(Post&)> change) {
    Post p;
    p.body = logs;
    change(p);
    return p;
  };
  // Eight cases reach the 200 path, which is why eight omissions are expected below. Those with a
  // body that is not protobuf still get 200, because an unadmitted body is never decoded.
  const Case cases[] = {
      {"GET", with([](Post& p) { p.method = "GET"; }), 405, "Method Not Allowed\n"},
      {"lower-case post", with([](Post& p) { p.method = "post"; }), 405, "Method Not Allowed\n"},
      {"PUT elsewhere", with([](Post& p) {
         p.method = "PUT";
         p.path = "/x";
       }),
       405, "Method Not Allowed\n"},
      {"trailing slash", with([](Post& p) { p.path = "/v1/logs/"; }), 404, "404 page not found\n"},
      {"last letter missing", with([](Post& p) { p.path = "/v1/log"; }), 404,
       "404 page not found\n"},
      {"JSON with a wrong bearer", with([](Post& p) {
         p.content_type = "application/json";
         p.authorization = "Bearer wrong";
       }),
       415, "Unsupported Media Type\n"},
      {"type in capitals", with([](Post& p) { p.content_type = "APPLICATION/X-PROTOBUF"; }), 415,
       "Unsupported Media Type\n"},
      {"no type", with([](Post& p) { p.content_type = ""; }), 415, "Unsupported Media Type\n"},
      {"no Authorization", with([](Post& p) { p.authorization.reset(); }), 401, "Unauthorized\n"},
      {"another scheme", with([](Post& p) { p.authorization = "Basic Y29kZXg="; }), 401,
       "Unauthorized\n"},
      {"lower-case scheme",
       with([](Post& p) { p.authorization = std::string("bearer ") + kCodexBearer; }), 401,
       "Unauthorized\n"},
      {"empty token", with([](Post& p) { p.authorization = "Bearer "; }), 401, "Unauthorized\n"},
      {"wrong token", with([](Post& p) { p.authorization = "Bearer codex-secreT"; }), 401,
       "Unauthorized\n"},
      {"malformed body, wrong bearer", with([](Post& p) {
         p.body = "\xff\xff\xff";
         p.authorization = "Bearer wrong";
       }),
       401, "Unauthorized\n"},
      {"not admitted", with([](Post&) {}), 200, ""},
      {"a query does not change the path", with([](Post& p) { p.path = "/v1/logs?x=1"; }), 200, ""},
      {"type with a parameter",
       with([](Post& p) { p.content_type = "application/x-protobuf; charset=binary"; }), 200, ""},
      {"the other protobuf type", with([](Post& p) { p.content_type = "application/protobuf"; }),
       200, ""},
      {"no protobuf, never decoded", with([](Post& p) { p.body = "not protobuf at all"; }), 200,
       ""},
      {"traces", with([](Post& p) { p.path = "/v1/traces"; }), 200, ""},
      {"metrics", with([](Post& p) { p.path = "/v1/metrics"; }), 200, ""},
      {"exactly 1 MiB", with([](Post& p) { p.body = std::string(kMaxBodyBytes, 'x'); }), 200, ""},
  };
  // Successful replies carry the protobuf type, and refusals carry plain UTF-8 text. A 405 reply
  // also names POST in its Allow header.
  for (const Case& c : cases) {
    const auto reply = Send(c.post);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.Header("Content-Type"), "application/x-protobuf") << c.name;
    } else {
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
    if (c.status == 405) {
      EXPECT_EQ(reply.Header("Allow"), "POST") << c.name;
    }
  }
  // Only the eight authenticated requests are counted as omissions. Requests refused before
  // authentication are not. None of them reached the outbox.
  EXPECT_EQ(unpaired->TelemetryOmissions(), 8u);
  EXPECT_EQ(OutboxRows(), 0);
}

TEST_F(ReceiverTest, BodyLimitsBeforeAndWhileReading) {
  unpaired_ = device_.Make();
  auto* unpaired = unpaired_.get();
  // No outbox: these requests are refused or dropped before anything could be stored.
  auto sink = NewRawOTLPSink(std::nullopt);
  sink->SetAuthorization(unpaired);
  Serve(std::shared_ptr<RawSink>(std::move(sink)));
  {
    // Declared too long: refused before a byte of the body is sent.
    RawClient client(port_);
    // 1048577 is one byte over 1 MiB. The reply comes from the header alone, and it closes the
    // connection because the body is never read.
    ASSERT_TRUE(
        client.Send("POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-protobuf\r\n"
                    "Authorization: Bearer codex-secret\r\nContent-Length: 1048577\r\n\r\n"));
    const auto reply = ParseReply(client.ReadReply());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Request Entity Too Large\n");
    EXPECT_EQ(reply.Header("Connection"), "close");
  }
  {
    // Chunked, growing past 1 MiB.
    RawClient client(port_);
    std::string request =
        "POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-protobuf\r\n"
        "Authorization: Bearer codex-secret\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    // The chunk size is hex 10000, which is 65536 bytes. Sixteen chunks make exactly 1 MiB, so the
    // seventeenth takes the streamed body to 1114112 bytes and past the limit while it is being
    // read.
    for (int i = 0; i < 17; ++i) request += "10000\r\n" + chunk + "\r\n";
    request += "0\r\n\r\n";
    ASSERT_TRUE(client.Send(request));
    const auto reply = ParseReply(client.ReadReply());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, "Request Entity Too Large\n");
  }
  {
    // A body that ends early is a read failure.
    RawClient client(port_);
    // "zz" is not a hexadecimal chunk size and nothing follows it, so reading the body fails and
    // the reply is 400.
    ASSERT_TRUE(client.Send(
        "POST /v1/logs HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-protobuf\r\n"
        "Authorization: Bearer codex-secret\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
    const auto reply = ParseReply(client.ReadReply());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Bad Request\n");
  }
}

// With a connected device and a real outbox, only requests that decode and name a service
// belonging to the bearer's connector are stored.
TEST_F(ReceiverTest, AdmittedRequestsAreDecodedRoutedAndStored) {
  connected_ = device_.MakeConnected();
  auto* connected = connected_.get();
  auto sink = NewRawOTLPSink(storage::Outbox(db_, storage::Limits{}));
  sink->SetAuthorization(connected);
  Serve(std::shared_ptr<RawSink>(std::move(sink)));

  const struct {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"codex bearer, Claude Code resource", "/v1/logs", LogsBody("claude-code"), 400,
       "Bad Request\n"},
      {"malformed body", "/v1/logs", "\xff\xff\xff", 400, "Bad Request\n"},
      {"logs of the bearer's connector", "/v1/logs", LogsBody("codex_exec"), 200, ""},
      {"traces", "/v1/traces", TracesBody("codex_exec"), 200, ""},
      {"metrics", "/v1/metrics", MetricsBody("codex_exec"), 200, ""},
      {"no resource entry", "/v1/logs", "", 500, "Internal Server Error\n"},
  };
  for (const auto& c : cases) {
    Post post;
    post.path = c.path;
    post.body = c.body;
    const auto reply = Send(post);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body, c.reply) << c.name;
  }
  // One row each for the logs, traces and metrics cases that got 200. The refused cases wrote
  // nothing, and admission never dropped anything.
  EXPECT_EQ(OutboxRows(), 3);
  EXPECT_EQ(connected->TelemetryOmissions(), 0u);
}

TEST_F(ReceiverTest, CopilotDataMovesOnlyToAConnectorWithItsOwnCredential) {
  Seen& seen = seen_;
  connected_ = device_.MakeConnected();
  auto* connected = connected_.get();
  Serve(std::make_shared<RecordingSink>(connected, &seen),
        std::make_shared<RecordingPrompts>(&seen));
  Post post;
  post.authorization = std::string("Bearer ") + kCopilotBearer;
  post.body = LogsBody("claude-code");
  // While claude_code has no bearer of its own, the Copilot bearer's Claude Code logs are refused
  // with 400 and nothing is stored.
  EXPECT_EQ(Send(post).status, 400);
  EXPECT_TRUE(seen.Stored().empty());

  // Once claude_code has its own bearer, the same request under the Copilot bearer is accepted,
  // and it is recorded under claude_code, as the first stored entry below shows.
  ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/claude_code/bearer", kClaudeBearer));
  EXPECT_EQ(Send(post).status, 200);
  post.body = LogsBody("copilot-chat");
  EXPECT_EQ(Send(post).status, 200);
  post.path = "/v1/metrics";
  post.body = MetricsBody("copilot-chat");
  EXPECT_EQ(Send(post).status, 200);
  post.path = "/v1/traces";
  post.body = TracesBody("copilot-chat");
  const auto reply = Send(post);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");

  // Entries name connector IDs and signal names, not the service names in the bodies.
  EXPECT_EQ(seen.Stored(),
            (std::vector<std::string>{"claude_code logs", "github_copilot logs",
                                      "github_copilot metrics", "github_copilot traces"}));
  // Logs and traces reach the prompt sink unfiltered; metrics never do.
  EXPECT_EQ(seen.Prompts(),
            (std::vector<std::string>{
                "claude_code " + std::to_string(LogsBody("claude-code").size()),
                "github_copilot " + std::to_string(LogsBody("copilot-chat").size()),
                "github_copilot " + std::to_string(TracesBody("copilot-chat").size())}));
}

// An unpaired device's request gets the same empty 200 as a stored one, but neither the raw sink
// nor the prompt sink is called. The drop is counted once as an omission.
TEST_F(ReceiverTest, UnadmittedDataReachesNoSink) {
  Seen& seen = seen_;
  unpaired_ = device_.Make();
  auto* unpaired = unpaired_.get();
  Serve(std::make_shared<RecordingSink>(unpaired, &seen),
        std::make_shared<RecordingPrompts>(&seen));
  Post post;
  post.body = LogsBody("codex_exec");
  const auto reply = Send(post);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_TRUE(seen.Stored().empty());
  EXPECT_TRUE(seen.Prompts().empty());
  EXPECT_EQ(unpaired->TelemetryOmissions(), 1u);
}

// Until a restarted service has heard whether its stored binding still
// holds, while a verification failure is retried, and when the sink finds
// the authorization undecided after the admission, a request is neither
// stored nor dropped: the exporter is asked to send it again. Once decided,
// the usual rules apply.
TEST_F(ReceiverTest, AnUndecidedAuthorizationAsksForARetry) {
  // A restarted authorization starts out confirming its stored binding, which is the first
  // undecided state tested here.
  connected_ = device_.MakeRestarted();
  identity::DeviceAuthorization* restarted = connected_.get();
  auto sink = std::make_shared<RecordingSink>(restarted, &seen_);
  Serve(sink, std::make_shared<RecordingPrompts>(&seen_));
  Post post;
  post.body = LogsBody("codex_exec");
  // An undecided request gets 503 with Retry-After of one second, and neither sink records it.
  auto expect_retry = [&](const char* when) {
    auto reply = Send(post);
    EXPECT_EQ(reply.status, 503) << when;
    EXPECT_EQ(reply.Header("Retry-After"), "1") << when;
  };
  // Takes the runtime request the authorization wants sent and applies an active result for it,
  // dated by the device clock, with the given revision.
  auto confirm = [&](int64_t revision) {
    auto [request, allowed] = restarted->RuntimeRequest();
    ASSERT_TRUE(allowed);
    ASSERT_TRUE(restarted->Apply(
        kCtx, request, identity::ActiveAuthorization(device_.clock.Now(), revision)));
  };

  expect_retry("confirming");
  EXPECT_TRUE(seen_.Stored().empty());
  EXPECT_TRUE(seen_.Prompts().empty());

  confirm(2);
  EXPECT_EQ(Send(post).status, 200);
  EXPECT_EQ(seen_.Stored(), std::vector<std::string>{"codex logs"});

  // A verification failure of the pending request makes the state undecided again, even after the
  // earlier confirmation.
  restarted->Failed(base::Error("DEVICE_VERIFICATION_FAILED"), *restarted->Request());
  expect_retry("verification failed");
  // After `confirm(3)` the admission succeeds, but the sink reports `ErrTelemetryUndecided`, and
  // the receiver answers that with 503 as well. Clearing the error lets the next request through.
  sink->error = identity::ErrTelemetryUndecided;
  confirm(3);
  expect_retry("undecided in the sink");
  sink->error.reset();
  EXPECT_EQ(Send(post).status, 200);
  // One stored after the first confirmation and one after the error was cleared. The three retried
  // requests stored nothing.
  EXPECT_EQ(seen_.Stored().size(), 2u);

  // Signed out, the state is "confirming" again, but decided: dropped.
  ASSERT_TRUE(restarted->SignOut(kCtx));
  auto reply = Send(post);
  EXPECT_EQ(reply.status, 200);
  // A decided drop carries no Retry-After header, and the stored count is unchanged.
  EXPECT_EQ(reply.Header("Retry-After"), std::nullopt);
  EXPECT_EQ(seen_.Stored().size(), 2u);
}

// A drop is answered as done; one for a binding identity that is not valid
// is counted: it points at a broken binding, not at a paused device.
TEST_F(ReceiverTest, DropsAreAnsweredAsDoneAndInvalidIdentitiesCounted) {
  connected_ = device_.MakeConnected();
  auto sink = std::make_shared<RecordingSink>(connected_.get(), &seen_);
  Serve(sink);
  Post post;
  post.body = LogsBody("codex_exec");
  // All three answers get 200, but `IdentityDrops` counts only the two `kIdentityInvalid` answers,
  // not `kBindingNotUsable`.
  for (Acceptance answer : {Acceptance::kBindingNotUsable, Acceptance::kIdentityInvalid,
                            Acceptance::kIdentityInvalid}) {
    sink->answer = answer;
    EXPECT_EQ(Send(post).status, 200);
  }
  EXPECT_EQ(serving_->receiver().IdentityDrops(), 2u);
}

TEST_F(ReceiverTest, RevocationWaitsForTheRequestInFlight) {
  Seen& seen = seen_;
  connected_ = device_.MakeConnected();
  auto* connected = connected_.get();
  auto sink = std::make_shared<RecordingSink>(connected, &seen);
  std::promise<void> release;
  sink->hold = true;
  sink->released = release.get_future().share();
  Serve(sink);

  RawClient client(port_);
  Post post;
  post.body = LogsBody("codex_exec");
  ASSERT_TRUE(client.Send(post.Bytes()));
  // The request is now held inside the sink and holds its admission.
  identity::Await([&] { return sink->entered.load() == 1; });

  std::atomic<bool> signed_out{false};
  // The sign-out runs on its own thread because it blocks until the admitted request finishes.
  std::jthread sign_out([&] {
    EXPECT_TRUE(connected->SignOut(kCtx));
    signed_out = true;
  });
  // Waiting until the sign-out is queued as a writer proves it has started. The false flag that
  // follows proves it is blocked by the request in flight.
  identity::Await(
      [&] { return identity::DeviceAuthorizationTestPeer::WaitingWriters(*connected) == 1; });
  EXPECT_FALSE(signed_out.load());
  // Releasing the sink lets the request finish with 200 and the sign-out complete. The record
  // stored before sign-out remains.
  release.set_value();
  EXPECT_EQ(ParseReply(client.ReadReply()).status, 200);
  sign_out.join();
  EXPECT_TRUE(signed_out.load());
  EXPECT_EQ(seen.Stored(), std::vector<std::string>{"codex logs"});
}

TEST_F(ReceiverTest, ServeNeedsItsMembersAndEndsWithItsContext) {
  // A receiver built from an empty config refuses to serve, and reports `ErrReceiverNotConfigured`
  // with a fixed text.
  Receiver empty(Config{});
  auto refused = empty.Serve(kCtx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrReceiverNotConfigured));
  EXPECT_EQ(refused.error().Text(), "OTLP receiver is not configured");

  unpaired_ = device_.Make();
  auto* unpaired = unpaired_.get();
  auto sink = NewRawOTLPSink(std::nullopt);
  sink->SetAuthorization(unpaired);
  Serve(std::shared_ptr<RawSink>(std::move(sink)));
  // A connection that has had its request is idle, and closed at the stop.
  RawClient idle(port_);
  // The GET gets 405 but the connection stays open, which is the idle connection the stop must
  // close.
  ASSERT_TRUE(idle.Send("GET /v1/logs HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(ParseReply(idle.ReadReply()).status, 405);
  Stop();  // Serve's own check: it returns success
  // After the stop, the idle connection reaches end of stream without any further bytes.
  EXPECT_EQ(idle.ReadToEnd(), 0);
  // The port is free again.
  EXPECT_TRUE(httpserver::Listener::ListenTCP4("127.0.0.1", port_));
}

// --- connector evidence ------------------------------------------------------

// Records what the receiver observed. Evidence of the held connector blocks
// its delivery until released; of the throwing one throws; of the waiting
// one waits for the end of its context.
class RecordingEvidence : public EvidenceSink, public AuthFailureSink {
 public:
  // Records the evidence first, under the lock, so `Observed()` includes an entry even when this
  // call then blocks, waits out its context or throws. `hold` raises `entered` before waiting on
  // `released`. `waits` blocks until the context ends and notes whether it ended by deadline.
  void Observe(const base::Context& ctx, const Evidence& e) override {
    const bool fail = e.ConnectorID == throws;  // read before waited_out is told
    {
      std::lock_guard lock(mu_);
      observed_.push_back(e);
    }
    if (e.ConnectorID == hold) {
      entered = true;
      released.wait();
    }
    if (e.ConnectorID == waits) {
      ctx.Wait();
      waited_out = base::Is(ctx.Err().error(), base::ErrDeadlineExceeded);
    }
    if (fail) throw std::runtime_error("sink failed");
  }
  // Records each refused-bearer report as "connector provider surface".
  void ObserveAuthFailure(const base::Context&, const AuthFailure& f) override {
    std::lock_guard lock(mu_);
    failures_.push_back(f.ConnectorID + " " + f.Provider + " " + f.Surface);
  }
  std::vector<Evidence> Observed() {
    std::lock_guard lock(mu_);
    return observed_;
  }
  std::vector<std::string> Failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

  // Connector IDs that trigger blocking, waiting and throwing. Tests set them before the evidence
  // arrives, and clear `throws` to restore normal delivery.
  std::string hold, waits, throws;
  // Atomic because the evidence worker sets these while the test thread polls them.
  std::atomic<bool> entered{false}, waited_out{false};
  std::shared_future<void> released;

 private:
  std::mutex mu_;
  std::vector<Evidence> observed_;
  std::vector<std::string> failures_;
};

class ReceiverEvidenceTest : public ReceiverTest {
 protected:
  // Adds the Claude bearer and a connected device for every evidence test, and ties `released` to
  // `release_` before any request can block on it.
  void SetUp() override {
    ReceiverTest::SetUp();
    ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/claude_code/bearer", kClaudeBearer));
    connected_ = device_.MakeConnected();
    evidence_->released = release_.get_future().share();
  }
  void ServeWithEvidence() {
    // One recorder serves as both the evidence sink and the auth-failure sink. No prompt sink is
    // given.
    Serve(std::make_shared<RecordingSink>(connected_.get(), &seen_), nullptr, evidence_, evidence_);
  }
  static Post Logs(const char* bearer, const std::string& service) {
    Post post;
    post.authorization = std::string("Bearer ") + bearer;
    post.body = LogsBody(service);
    return post;
  }
  // Codex evidence whose delivery holds the worker until release_.
  void HoldTheWorker() {
    // Codex evidence now blocks the worker. Waiting for `entered` makes sure the worker is busy
    // before the test queues more evidence.
    evidence_->hold = "codex";
    ASSERT_EQ(Send(Logs(kCodexBearer, "codex_exec")).status, 200);
    identity::Await([&] { return evidence_->entered.load(); });
  }

  std::shared_ptr<RecordingEvidence> evidence_ = std::make_shared<RecordingEvidence>();
  std::promise<void> release_;
};

TEST_F(ReceiverEvidenceTest, ABurstFromOneSurfaceIsDeliveredOnceWithItsLatestTime) {
  ServeWithEvidence();
  HoldTheWorker();
  base::Time before_last;
  for (int i = 0; i < 100; ++i) {
    // Updated on every pass, so after the loop it holds the time just before the hundredth request
    // was sent.
    before_last = base::Now();
    ASSERT_EQ(Send(Logs(kClaudeBearer, "claude-code")).status, 200);
  }
  const base::Time after_last = base::Now();
  // The hundred Claude Code requests from one surface share a single pending entry while the
  // worker is held.
  EXPECT_EQ(serving_->receiver().PendingEvidence(), 1u);
  release_.set_value();
  identity::Await([&] { return evidence_->Observed().size() == 2; });
  Stop();

  const auto observed = evidence_->Observed();
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].ConnectorID + " " + observed[0].Surface, "codex cli");
  const Evidence& claude = observed[1];
  EXPECT_EQ(claude.ConnectorID + " " + claude.Provider + " " + claude.Surface,
            "claude_code anthropic-claude-code cli");
  // The delivered time lies between the start of the last request and the end of the loop, so the
  // entry kept the latest request's time.
  EXPECT_GE(claude.ReceivedAt, before_last);
  EXPECT_LE(claude.ReceivedAt, after_last);
  // Evidence is coalesced but storage is not: one Codex and one hundred Claude Code requests were
  // all stored.
  EXPECT_EQ(seen_.Stored().size(), 101u);
}

// The evidence reads attributes that are never stored: the raw sink, which
// strips them from the filtered request, must not hide them.
TEST_F(ReceiverEvidenceTest, LocalOnlyAttributesReachTheEvidenceThroughTheRawSink) {
  auto sink = NewRawOTLPSink(storage::Outbox(db_, storage::DefaultLimits()));
  sink->SetAuthorization(connected_.get());
  Serve(std::move(sink), nullptr, evidence_, evidence_);
  auto request = testing::ServiceExport(&LogsRequest::add_resource_logs, "codex-app-server");
  // The app.entrypoint attribute on the resource gives Codex evidence the surface "desktop"
  // instead of the "cli" seen for `codex_exec`.
  testing::AddString(request.mutable_resource_logs(0)->mutable_resource()->mutable_attributes(),
                     "app.entrypoint", "desktop");
  request.mutable_resource_logs(0)->add_scope_logs()->add_log_records()->set_time_unix_nano(1);
  Post post;
  post.authorization = std::string("Bearer ") + kCodexBearer;
  post.body = request.SerializeAsString();
  ASSERT_EQ(Send(post).status, 200);
  identity::Await([&] { return evidence_->Observed().size() == 1; });
  Stop();
  EXPECT_EQ(evidence_->Observed()[0].ConnectorID + " " + evidence_->Observed()[0].Surface,
            "codex desktop");
  // The same request also produced exactly one outbox row, so it was stored as well as observed.
  EXPECT_EQ(OutboxRows(), 1);
}

TEST_F(ReceiverEvidenceTest, EvidenceQueuedBeforeASignOutIsNeverDelivered) {
  ServeWithEvidence();
  HoldTheWorker();
  ASSERT_EQ(Send(Logs(kClaudeBearer, "claude-code")).status, 200);
  // The Claude Code evidence is queued behind the held Codex delivery.
  EXPECT_EQ(serving_->receiver().PendingEvidence(), 1u);
  // The sign-out waits for the delivery in progress, which holds an
  // admission.
  std::jthread sign_out([&] { EXPECT_TRUE(connected_->SignOut(kCtx)); });
  identity::Await(
      [&] { return identity::DeviceAuthorizationTestPeer::WaitingWriters(*connected_) == 1; });
  release_.set_value();
  sign_out.join();
  // Once the sign-out completes, the queued Claude Code entry is gone. After the stop, only the
  // Codex delivery that was in progress was observed.
  EXPECT_EQ(serving_->receiver().PendingEvidence(), 0u);
  Stop();  // the worker has ended
  const auto observed = evidence_->Observed();
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(observed[0].ConnectorID, "codex");
}

TEST_F(ReceiverEvidenceTest, SinkFailuresCostOnlyTheirOwnEntry) {
  evidence_->throws = "codex";
  evidence_->waits = "claude_code";
  ServeWithEvidence();
  // The throwing Codex delivery is still observed once, because the recorder writes before it
  // throws.
  ASSERT_EQ(Send(Logs(kCodexBearer, "codex_exec")).status, 200);
  identity::Await([&] { return evidence_->Observed().size() == 1; });
  // A sink that blocks is cut off after 2 s.
  ASSERT_EQ(Send(Logs(kClaudeBearer, "claude-code")).status, 200);
  // The Claude Code delivery waits on its context until the deadline ends it.
  identity::Await([&] { return evidence_->waited_out.load(); });
  evidence_->throws.clear();
  ASSERT_EQ(Send(Logs(kCodexBearer, "codex_exec")).status, 200);
  // A third delivery arrives after both the throw and the timeout, so the worker kept running past
  // each failure.
  identity::Await([&] { return evidence_->Observed().size() == 3; });
}

TEST_F(ReceiverEvidenceTest, RefusedBearerReportsTheSurfaceItsBodyNames) {
  ServeWithEvidence();
  Post post;
  post.authorization = "Bearer wrong";
  post.body = MetricsBody("copilot-chat");
  post.path = "/v1/metrics";
  EXPECT_EQ(Send(post).status, 401);
  // The wrong bearer with a copilot-chat metrics body is reported under the connector, provider
  // and surface that the body names.
  EXPECT_EQ(evidence_->Failures(), std::vector<std::string>{"github_copilot github-copilot ide"});
  // No report: a body that is not protobuf, one that names no known
  // service, one that would decode into more objects than the bound, no
  // token, another scheme.
  post.body = "\xff\xff not protobuf";
  EXPECT_EQ(Send(post).status, 401);
  post.body = MetricsBody("vim");
  EXPECT_EQ(Send(post).status, 401);
  // Appends `kMaxDecodedObjects` empty copies of field 1 to a valid body, so decoding it would
  // exceed the object bound.
  post.body = MetricsBody("copilot-chat") +
              testing::Repeated(testing::WireField(1, ""), kMaxDecodedObjects);
  EXPECT_EQ(Send(post).status, 401);
  post.body = MetricsBody("copilot-chat");
  for (const char* header : {"Bearer ", "bearer wrong", "Basic d3Jvbmc="}) {
    post.authorization = header;
    EXPECT_EQ(Send(post).status, 401) << header;
  }
  // Only the first refusal produced a report. No refused request produced connector evidence
  // either.
  EXPECT_EQ(evidence_->Failures().size(), 1u);
  Stop();
  EXPECT_TRUE(evidence_->Observed().empty());
}

TEST_F(ReceiverEvidenceTest, ThePendingTableHoldsAtMost64Surfaces) {
  Config config;
  config.evidence_sink = evidence_;
  // Built without serving, so the pending table can be filled directly and checked without a
  // worker draining it.
  Receiver receiver(std::move(config));
  std::vector<Evidence> list(70);
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].ConnectorID = "c" + std::to_string(i);
    list[i].Surface = "cli";
  }
  // Seventy distinct connectors, but the table holds at most `kMaxPendingEvidence`, so six entries
  // are left out.
  receiver.enqueueEvidence(list, nullptr);
  EXPECT_EQ(receiver.PendingEvidence(), kMaxPendingEvidence);
  // Without an evidence sink, the receiver does not collect evidence.
  EXPECT_FALSE(Receiver(Config{}).CollectsEvidence());
}

// --- Listen ------------------------------------------------------------------

class ListenTest : public ReceiverTest {
 protected:
  // Reads the persisted port, or gives nullopt when none is stored.
  std::optional<std::string> Stored() {
    auto v = state_->Get(kCtx, kPortStateKey);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
};

TEST_F(ListenTest, InvalidStoredPortsAndNoStore) {
  // Each value is refused: numbers the receiver does not accept, text, an empty string, a leading
  // space and a decimal point. The error and its text are the same for all of them.
  for (const std::string stored : {"43280", "43179", "0", "text", "", " 43180", "43180.0"}) {
    ASSERT_TRUE(state_->Put(kCtx, kPortStateKey, stored));
    auto listening = Listen(kCtx, &*state_);
    ASSERT_FALSE(listening) << stored;
    EXPECT_TRUE(base::Is(listening.error(), ErrInvalidPersistedPort)) << stored;
    EXPECT_EQ(listening.error().Text(), "invalid persisted OTLP receiver port");
  }
  // A null state store is refused outright.
  auto none = Listen(kCtx, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "OTLP receiver state store is required");
}

TEST_F(ListenTest, StoredPortIsBoundAgainAndNeverTraded) {
  ASSERT_TRUE(state_->Put(kCtx, kPortStateKey, "43279"));
  int chosen = 0;
  // `chosen` reports the stored port even when binding it fails.
  auto listening = Listen(kCtx, &*state_, &chosen);
  EXPECT_EQ(chosen, 43279);
  if (listening) {
    EXPECT_EQ(listening->port, 43279);
    EXPECT_EQ(listening->listener.Port(), 43279);
    // Held now: a second start gets the bind error, not another port.
    auto again = Listen(kCtx, &*state_);
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::IsErrno(again.error(), EADDRINUSE)) << again.error().Text();
  } else {
    // Another program on this machine holds it: the same rule shows.
    EXPECT_TRUE(base::IsErrno(listening.error(), EADDRINUSE)) << listening.error().Text();
  }
  // The stored value stays as it was in both branches.
  EXPECT_EQ(Stored(), "43279");
}

TEST_F(ListenTest, FirstStartTakesTheFirstFreePortAndStoresIt) {
  // Hold the first two ports of the range (or find them held already).
  std::vector<httpserver::Listener> held;
  for (int port : {kFirstPort, kFirstPort + 1}) {
    // A port that cannot be bound here is already held elsewhere. Either way, the first two ports
    // of the range are unavailable to `Listen`.
    if (auto l = listenPort(port)) held.push_back(std::move(*l));
  }
  auto listening = Listen(kCtx, &*state_);
  ASSERT_TRUE(listening) << listening.error().Text();
  // The port chosen is the first free one, so it is at least `kFirstPort + 2` and no higher than
  // `kLastPort`. It is stored as its five-digit decimal text.
  EXPECT_GE(listening->port, kFirstPort + 2);
  EXPECT_LE(listening->port, kLastPort);
  EXPECT_EQ(Stored(), std::to_string(listening->port));
  EXPECT_EQ(Stored()->size(), 5u);
  // A restart finds the stored port.
  const int port = listening->port;
  // Closing the listener frees the port, so the restart below can bind the stored value again.
  listening->listener.Close();
  auto again = Listen(kCtx, &*state_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->port, port);
}

TEST_F(ListenTest, StoreFailureClosesTheNewListener) {
  // With the database closed, storing the chosen port fails, and Listen reports
  // `ErrDatabaseClosed`.
  ASSERT_TRUE(db_->Close());
  int chosen = 0;
  auto listening = Listen(kCtx, &*state_, &chosen);
  ASSERT_FALSE(listening);
  EXPECT_TRUE(base::Is(listening.error(), storage::ErrDatabaseClosed)) << listening.error().Text();
  // Reset so that `TearDown` does not close the database a second time.
  db_.reset();
}

TEST(ProtobufContentTypeTest, Rule) {
  // The type may have surrounding spaces and parameters after a semicolon. The match is
  // case-sensitive and on the whole type, so application/x-protobuf2 is refused.
  EXPECT_TRUE(protobufContentType("application/x-protobuf"));
  EXPECT_TRUE(protobufContentType(" application/protobuf ; x=y"));
  EXPECT_FALSE(protobufContentType("application/x-protobuf2"));
  EXPECT_FALSE(protobufContentType("Application/x-protobuf"));
  EXPECT_FALSE(protobufContentType("application/json"));
  EXPECT_FALSE(protobufContentType(""));
}

// --- the real sender ---------------------------------------------------------

TEST_F(ReceiverTest, NodeExporterIsServedOverChunkedBodies) {
  Seen& seen = seen_;
  connected_ = device_.MakeConnected();
  auto* connected = connected_.get();
  ASSERT_TRUE(store_->Put(kCtx, "parvel/otel/claude_code/bearer", kClaudeBearer));
  auto listener = httpserver::Listener::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  port_ = listener->Port();
  // The config is built by hand rather than through `Serve`, so its HTTP handler can be wrapped by
  // a server that notes chunked bodies.
  Config config;
  config.verifier = NewSecureTokenVerifier(store_);
  config.privacy_filter = std::make_shared<OTLPPrivacyFilter>();
  config.raw_sink = std::make_shared<RecordingSink>(connected, &seen);
  config.prompt_sink = std::make_shared<RecordingPrompts>(&seen);
  Receiver receiver(std::move(config));
  std::atomic<int> chunked{0};
  // The receiver's handler behind a server that also notes how bodies came.
  auto server = httpserver::LoopbackServer::Start([&](httpserver::Request& r) {
    if (r.Chunked()) ++chunked;
    return receiver.serveHTTP(r);
  });
  ASSERT_TRUE(server);

  base::ProcessOptions options;
  options.timeout = 60s;
  options.max_stderr = 4096;
  // Runs the exporter under the node interpreter with the logs URL, the Claude bearer, the service
  // name and a count of 3. It gets 60 seconds and at most 4096 bytes of stderr.
  auto run = base::RunProcess(
      kCtx, PARVEL_NODE,
      {PARVEL_OTLP_EXPORTER_PEER, (*server)->URL() + "/v1/logs", kClaudeBearer, "claude-code", "3"},
      options);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(run->exit_status, 0) << run->stdout_bytes << run->stderr_bytes;
  // All three exports were stored under claude_code and sent to the prompt sink, and each arrived
  // chunked.
  EXPECT_EQ(seen.Stored(), (std::vector<std::string>(3, "claude_code logs")));
  EXPECT_EQ(seen.Prompts().size(), 3u);
  EXPECT_EQ(chunked.load(), 3);

  // A refused bearer is the exporter's failure, not a silent success.
  run = base::RunProcess(
      kCtx, PARVEL_NODE,
      {PARVEL_OTLP_EXPORTER_PEER, (*server)->URL() + "/v1/logs", "wrong", "claude-code", "1"},
      options);
  ASSERT_TRUE(run) << run.error().Text();
  // The wrong bearer makes the exporter exit with status 1, and nothing further is stored.
  EXPECT_EQ(run->exit_status, 1) << run->stderr_bytes;
  EXPECT_EQ(seen.Stored().size(), 3u);
}

}  // namespace
}  // namespace parvel::otelreceiver
