/*
 * Exercises the ingest transport against a fake ingest service, mostly through a dispatcher, so
 * that each answer's effect shows in the outbox row, the device authorization state and the
 * dispatcher status. Each pass is started with Retry after answers are queued on the fake with
 * Inject. The UploadTest fixture supplies the signed-in device, its outbox and the pass clock.
 * Rows are read back by event id. Beyond the answer table, the tests cover endpoint normalisation,
 * construction checks, the exact upload body, byte-identical retries and items set aside without a
 * request.
 */
#include "internal/sync/transport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <thread>

#include "internal/otelreceiver/safe_shape.h"
#include "internal/sync/claude_usage.h"
#include "internal/sync/dispatcher.h"
#include "internal/sync/ingest_batch.h"
#include "internal/sync/upload_testing.h"
#include "tests/fakes/ingest.h"

namespace parvel::sync {
namespace {

using namespace std::chrono_literals;
using fakes::IngestAnswer;
using otelreceiver::testing::ValidLogs;
using testing::UploadDevice;
using testing::UploadTest;

TEST(IngestEndpointTest, NormalisesOrRefuses) {
  const std::map<std::string, std::string> allowed = {
      {"http://127.0.0.1:43999", "http://127.0.0.1:43999/v1/batches"},
      {" http://127.0.0.1:43999/v1/batches ", "http://127.0.0.1:43999/v1/batches"},
      {"http://127.0.0.1:43999/v1/batches/", "http://127.0.0.1:43999/v1/batches"},
      {"http://127.0.0.1:43999/", "http://127.0.0.1:43999/v1/batches"},
      {"http://LOCALHOST:8080", "http://LOCALHOST:8080/v1/batches"},
      {"http://[::1]:8080/v1/batches", "http://[::1]:8080/v1/batches"},
      {"HTTPS://ingest.example.com", "https://ingest.example.com/v1/batches"},
      {"https://ingest.example.com:8443/v1/batches", "https://ingest.example.com:8443/v1/batches"},
  };
  for (const auto& [endpoint, want] : allowed) {
    auto url = normalizeIngestEndpoint(endpoint);
    // ASSERT rather than EXPECT, since on an error the next line would read a value that is not
    // there.
    ASSERT_TRUE(url) << endpoint << ": " << url.error().Text();
    EXPECT_EQ(url->buffer(), want) << endpoint;
  }
  // Only plain http to a host that is not loopback yields ErrIngestHTTPS, even for a private
  // address such as 10.0.0.1. Every other bad shape yields ErrIngestEndpoint, including an empty
  // query "?", a user part, another path and a missing "//" authority.
  const std::map<std::string, const base::Error*> refused = {
      {"http://ingest.example.com", &ErrIngestHTTPS},
      {"http://10.0.0.1:80/v1/batches", &ErrIngestHTTPS},
      {"https://ingest.example.com/v1/batches?x=1", &ErrIngestEndpoint},
      {"https://ingest.example.com/v1/batches?", &ErrIngestEndpoint},
      {"https://user@ingest.example.com", &ErrIngestEndpoint},
      {"https://ingest.example.com/#top", &ErrIngestEndpoint},
      {"https://ingest.example.com/v2/batches", &ErrIngestEndpoint},
      {"https://ingest.example.com/v1/batches/x", &ErrIngestEndpoint},
      {"https:ingest.example.com", &ErrIngestEndpoint},
      {"ftp://ingest.example.com", &ErrIngestEndpoint},
      {"ingest.example.com", &ErrIngestEndpoint},
      {"", &ErrIngestEndpoint},
  };
  for (const auto& [endpoint, want] : refused) {
    auto url = normalizeIngestEndpoint(endpoint);
    ASSERT_FALSE(url) << endpoint;
    EXPECT_TRUE(base::Is(url.error(), *want)) << endpoint << ": " << url.error().Text();
  }
}

TEST_F(UploadTest, ConstructionChecksAndClientLimits) {
  // A 32-byte key is half the 64 bytes required.
  IngestTransportConfig short_key = Config();
  base::SecretBytes key(std::string(32, 'k'));
  short_key.PrivateKey = &key;
  EXPECT_TRUE(base::Is(NewIngestBatchTransport(std::move(short_key)).error(), ErrIngestSignature));
  // "1.0 beta" fails on its space, and 65 digits are one past the 64-character limit.
  for (const std::string& version : std::vector<std::string>{"1.0 beta", std::string(65, '1')}) {
    IngestTransportConfig c = Config();
    c.DaemonVersion = version;
    EXPECT_TRUE(base::Is(NewIngestBatchTransport(std::move(c)).error(), ErrIngestVersion))
        << version;
  }
  IngestTransportConfig plain = Config();
  plain.Endpoint = "http://ingest.example.com";
  EXPECT_TRUE(base::Is(NewIngestBatchTransport(std::move(plain)).error(), ErrIngestHTTPS));

  // Zero and negative limits count as none set and become 10 s. A limit of 30 s is capped to 10 s,
  // and 2 s, being under the cap, is kept.
  const std::map<std::chrono::milliseconds, std::chrono::milliseconds> limits = {
      {0ms, 10s}, {-1ms, 10s}, {2s, 2s}, {10s, 10s}, {30s, 10s}};
  for (const auto& [given, want] : limits) {
    IngestTransportConfig c = Config();
    c.HTTPClient =
        std::make_shared<httpclient::Client>(httpclient::ClientOptions{.timeout = given});
    auto t = Transport(std::move(c));
    EXPECT_EQ(t->Client().options().timeout, want) << given.count();
    // The answer read limit is set whatever the given client had.
    EXPECT_EQ(t->Client().options().max_body_bytes, kMaxAckBytes);
  }
  auto t = Transport();
  EXPECT_EQ(t->Client().options().timeout, 10s);
  // A prompt copy without a queue gets its own client with one idle connection and reports not
  // ready (false). The telemetry transport has no prompt readiness at all (nullopt).
  auto prompts = t->ForPrompts(nullptr);
  EXPECT_NE(&prompts->Client(), &t->Client());
  EXPECT_EQ(prompts->Client().options().max_idle_connections, 1u);
  EXPECT_EQ(prompts->PromptReady(), false);
  EXPECT_EQ(t->PromptReady(), std::nullopt);
}

// What became of an item after one pass.
enum class Fate { kAcked, kRetried, kRestored, kRejected };

// Each row queues one answer for one stored item and, after one pass, checks the item's fate, the
// device state and the dispatcher status. kRetried means the attempt was counted and the item is
// due 10 s after the pass. kRestored means it is pending again at its stored due time, and
// kRejected means it was quarantined.
TEST_F(UploadTest, AnswerTable) {
  const std::string batch_id = UploadDevice::NewBatchID();
  const std::string ack = R"({"status":"stored","batch_id":")" + batch_id + "\"}";
  const std::string big_ack = R"({"status":"stored","batch_id":")" + batch_id + R"(","pad":")";
  // padded(n) yields an acknowledgement of exactly n bytes: the prefix, filler "x"s and the
  // closing two bytes. At n = 65536 it sits at kMaxAckBytes and is accepted; 65537 is one byte
  // over and counts as a verification failure.
  const auto padded = [&](size_t total) {
    return big_ack + std::string(total - big_ack.size() - 2, 'x') + "\"}";
  };
  struct Row {
    const char* name;
    IngestAnswer answer;
    Fate fate;
    const char* device_state;  // after the report
    DispatcherStatus status;   // LastSuccessAt and RetryAt only checked for presence
    bool grant_kept = true;
  };
  // "x" only marks that a field is set. State and LastError are compared exactly; LastSuccessAt
  // and RetryAt are compared for presence.
  const DispatcherStatus running{"running", "x", "", ""};
  const DispatcherStatus failed{"retrying", "", "upload_failed", "x"};
  // 401 and 403 keep the device connected but drop the grant. 429 and 503 make it unavailable and
  // leave the dispatcher running. A 503 body over the read limit fails verification. No answer and
  // a time-out are retried too, but they mark the pass failed.
  const std::vector<Row> rows = {
      {"200 exact", {200}, Fate::kAcked, "connected", running},
      {"200 with extra members",
       {200, R"({"extra":[1,2],"status":"stored","batch_id":")" + batch_id + "\",\"more\":null}"},
       Fate::kAcked,
       "connected",
       running},
      {"200 of 65,536 bytes", {200, padded(65536)}, Fate::kAcked, "connected", running},
      {"200 with another id",
       {200, R"({"status":"stored","batch_id":")" + UploadDevice::NewBatchID() + "\"}"},
       Fate::kRestored,
       "verification_failed",
       failed},
      {"200 with another status",
       {200, R"({"status":"queued","batch_id":")" + batch_id + "\"}"},
       Fate::kRestored,
       "verification_failed",
       failed},
      {"200 with two values", {200, ack + ack}, Fate::kRestored, "verification_failed", failed},
      {"200 of 65,537 bytes", {200, padded(65537)}, Fate::kRestored, "verification_failed", failed},
      {"302", {302, ""}, Fate::kRestored, "verification_failed", failed},
      {"404", {404, R"({"code":"not_found"})"}, Fate::kRestored, "verification_failed", failed},
      {"400", {400, R"({"code":"invalid_batch"})"}, Fate::kRejected, "verification_failed", failed},
      {"413", {413, ""}, Fate::kRejected, "verification_failed", failed},
      {"401", {401, ""}, Fate::kRetried, "connected", failed, false},
      {"403", {403, R"({"code":"grant_rejected"})"}, Fate::kRetried, "connected", failed, false},
      {"429", {429, ""}, Fate::kRetried, "unavailable", running},
      {"503", {503, R"({"code":"unavailable"})"}, Fate::kRetried, "unavailable", running},
      {"503 of 65,537 bytes",
       {503, std::string(65537, 'x')},
       Fate::kRestored,
       "verification_failed",
       failed},
      {"none", {.drop = true}, Fate::kRetried, "unavailable", failed},
      {"time-out", {.delay = 5s}, Fate::kRetried, "unavailable", failed},
  };
  // Every row gets a fresh device and dispatcher, so no authorization state carries over. The fake
  // ingest is shared, so requests are counted from the number already recorded.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device_ = std::make_unique<UploadDevice>();
    IngestTransportConfig config = Config();
    // The time-out row needs a short limit of its own; the others keep 10 s.
    if (row.answer.delay > 0ms) {
      config.HTTPClient =
          std::make_shared<httpclient::Client>(httpclient::ClientOptions{.timeout = 300ms});
    }
    auto dispatcher = MakeDispatcher(Transport(std::move(config)));
    const base::Time stored = base::Now();
    const std::string id =
        device_->Store(UploadDevice::Envelope(ValidLogs(), "logs", batch_id), "otel.logs", stored);
    const size_t before = ingest_->Requests().size();
    ingest_->Inject(row.answer);
    (void)dispatcher->Retry(base::Context::Background());

    // Waits for the one request, then checks that no second one followed in the pass and that the
    // fake recorded no refusal of the request itself.
    ASSERT_TRUE(ingest_->AwaitRequests(before + 1, 10s));
    EXPECT_EQ(ingest_->Requests().size(), before + 1);
    EXPECT_EQ(ingest_->Requests().back().refusal, "");
    switch (row.fate) {
      case Fate::kAcked:
        EXPECT_EQ(device_->Row(id, "status"), "<no row>");
        break;
      case Fate::kRetried:
        EXPECT_EQ(device_->Row(id, "status"), "pending");
        EXPECT_EQ(device_->Row(id, "attempt"), "1");
        // Due formats a time as the outbox stores it. pass_time_ holds the time this pass ran.
        EXPECT_EQ(device_->Row(id, "next_attempt_at"), Due(pass_time_.load() + 10s));
        break;
      case Fate::kRestored:
        EXPECT_EQ(device_->Row(id, "status"), "pending");
        EXPECT_EQ(device_->Row(id, "next_attempt_at"), Due(stored));
        break;
      case Fate::kRejected:
        EXPECT_EQ(device_->Row(id, "status"), "quarantined");
        EXPECT_EQ(device_->Row(id, "quarantine_reason"), "batch_rejected");
        break;
    }
    EXPECT_EQ(State(), row.device_state);
    const DispatcherStatus got = dispatcher->Status();
    EXPECT_EQ(got.State, row.status.State);
    EXPECT_EQ(got.LastError, row.status.LastError);
    EXPECT_EQ(got.LastSuccessAt.empty(), row.status.LastSuccessAt.empty());
    // Where a retry time is expected, it is 5 s after the pass.
    EXPECT_EQ(got.RetryAt,
              row.status.RetryAt.empty() ? "" : base::FormatSecondsTime(pass_time_.load() + 5s));
    // A verification failure drops the grant with the authorization.
    if (std::string_view(row.device_state) != "verification_failed") {
      EXPECT_EQ(GrantHeld(), row.grant_kept);
    }
  }
}

TEST_F(UploadTest, SendsTheSignedBodyAndRetriesTheSameBytes) {
  auto dispatcher = MakeDispatcher(Transport());
  const std::string batch_id = UploadDevice::NewBatchID();
  const std::string id = device_->Store(UploadDevice::Envelope(ValidLogs(), "logs", batch_id));
  ingest_->Inject({503, ""});
  (void)dispatcher->Retry(base::Context::Background());
  // Running the next pass 10 s ahead makes the item, due 10 s after the first pass, due again, and
  // this time it is acknowledged.
  pass_offset_ = 10s;
  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));

  const auto requests = ingest_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.refusal, "");
  const std::string payload = *otelreceiver::MarshalSafeOTLP("logs", ValidLogs());
  // The frozen body holds the envelope's batch_id, batch_seq 1, schema_version 2, the configured
  // daemon version, the envelope's identity, and the payload as MarshalSafeOTLP renders it.
  EXPECT_EQ(requests[0].body, R"({"batch_id":")" + batch_id +
                                  R"(","batch_seq":1,"schema_version":2,"daemon_version":"1.0.5",)"
                                  R"("identity":{"org_id":"org_123","member_id":"auth0|user",)"
                                  R"("device_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7"},)"
                                  R"("records":[{"signal":"logs","payload":)" +
                                  payload + "}]}");
  EXPECT_EQ(requests[0].path, "/v1/batches");
  EXPECT_EQ(requests[0].Header("Parvel-Installation"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(requests[0].Header("Parvel-Device"), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
  EXPECT_FALSE(requests[0].Header("Accept"));
  EXPECT_FALSE(requests[0].Header("Expect"));
  // The retry: the very bytes, a new signature.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_NE(requests[1].Header("Signature-Input"), requests[0].Header("Signature-Input"));
  EXPECT_EQ(device_->Row(id, "status"), "<no row>");
  EXPECT_EQ(ingest_->Stored(), std::vector<std::string>{batch_id});
}

TEST_F(UploadTest, ARefusedItemDoesNotHoldBackTheQueue) {
  auto dispatcher = MakeDispatcher(Transport());
  const base::Time stored = base::Now();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(device_->Store(UploadDevice::Envelope(ValidLogs()), "otel.logs", stored));
  // The first item is acknowledged and the second refused with 400. The third is never sent,
  // because the verification failure stops uploads, so two requests are made.
  ingest_->Inject({200});
  ingest_->Inject({400, R"({"code":"invalid_batch"})"});
  EXPECT_FALSE(dispatcher->Retry(base::Context::Background()));
  // The refused item is set aside; the others, the acknowledged one too,
  // wait at their old due times while the device is not confirmed.
  EXPECT_EQ(device_->Row(ids[1], "quarantine_reason"), "batch_rejected");
  for (const std::string& id : {ids[0], ids[2]}) {
    EXPECT_EQ(device_->Row(id, "status"), "pending");
    EXPECT_EQ(device_->Row(id, "next_attempt_at"), Due(stored));
  }
  EXPECT_EQ(State(), "verification_failed");
  // A pass while the device is unconfirmed sends nothing, so the count stays at 2.
  EXPECT_FALSE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(ingest_->Requests().size(), 2u);

  // Confirmed again, the queue moves on past the refused item.
  device_->Sync();
  // The two remaining items go out, the first with the same bytes as before, making four requests.
  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(device_->Row(ids[0], "status"), "<no row>");
  EXPECT_EQ(device_->Row(ids[2], "status"), "<no row>");
  const auto requests = ingest_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].body, requests[0].body);
}

// Items that cannot be sent are quarantined without a request. A schema 1 payload becomes
// "legacy_schema_v1". An undecodable payload, or a signal that does not match its logs payload,
// becomes "batch_invalid". Only the good item is posted, and with no bad answer the dispatcher
// keeps running.
TEST_F(UploadTest, UnsendableAndLegacyItemsAreSetAsideWithoutARequest) {
  auto dispatcher = MakeDispatcher(Transport());
  const std::string legacy = device_->Store(R"({"schema_version":1,"events":[]})");
  std::string broken = UploadDevice::Envelope(ValidLogs());
  // 18 is the length of the "payload_base64" key with its quotes, colon and opening quote. The
  // first four payload characters become "!", which is outside the base64 alphabet.
  broken.replace(broken.find("\"payload_base64\":\"") + 18, 4, "!!!!");
  const std::string undecodable = device_->Store(broken);
  const std::string wrong_signal = device_->Store(UploadDevice::Envelope(ValidLogs(), "traces"));
  const std::string good = device_->StoreLogs();

  ASSERT_TRUE(dispatcher->Retry(base::Context::Background()));
  EXPECT_EQ(device_->Row(legacy, "quarantine_reason"), "legacy_schema_v1");
  EXPECT_EQ(device_->Row(undecodable, "quarantine_reason"), "batch_invalid");
  EXPECT_EQ(device_->Row(wrong_signal, "quarantine_reason"), "batch_invalid");
  EXPECT_EQ(device_->Row(good, "status"), "<no row>");
  EXPECT_EQ(ingest_->Requests().size(), 1u);
  EXPECT_EQ(dispatcher->Status().State, "running");
}

}  // namespace
}  // namespace parvel::sync
