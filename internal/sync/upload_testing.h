// A device that may upload, for the tests of this package: a binding for a
// fixed device key, signed in and confirmed with a real ingest grant (as
// the control plane mints it), and a real SQLite outbox in a scratch folder
// holding stored telemetry items as the raw sink writes them.
#ifndef PARVEL_INTERNAL_SYNC_UPLOAD_TESTING_H_
#define PARVEL_INTERNAL_SYNC_UPLOAD_TESTING_H_

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/secret.h"
#include "internal/base/uuid.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/identity/device_key.h"
#include "internal/identity/identity_testing.h"
#include "internal/identity/ingest_grant.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/storage/outbox.h"
#include "internal/storage/test_util.h"
#include "internal/sync/dispatcher.h"
#include "internal/sync/transport.h"
#include "tests/fakes/device_requests.h"
#include "tests/fakes/ingest.h"

namespace parvel::sync::testing {

using namespace std::chrono_literals;

using otelreceiver::testing::ExportLogsServiceRequest;

// A signed-in, confirmed device for the upload tests, built in a fixed order. The clock is set
// before anything stamps a time. The authorization is built from the seeded binding and login
// before Sync, which needs it, applies the first policy. The outbox opens last, in the scratch
// folder.
class UploadDevice {
 public:
  UploadDevice() {
    env.clock.Set(base::Now());
    // crypto_sign_keypair writes a 64-byte secret key, so the buffer is sized first. This key
    // signs the grants that Grant mints.
    grant_key_.resize(crypto_sign_SECRETKEYBYTES);
    std::string public_key(crypto_sign_PUBLICKEYBYTES, '\0');
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(public_key.data()),
                        reinterpret_cast<unsigned char*>(grant_key_.data()));

    identity::ActiveBinding b = identity::MakeBinding();
    // The binding carries the fixed device key's fingerprint, revision 1 and a confirmation 60 s
    // old.
    b.KeyFingerprint = identity::DeviceKeyFingerprint(key);
    b.Revision = 1;
    b.LastConfirmedAt = base::FormatRecordTime(env.clock.Now() - std::chrono::seconds(60));
    env.SeedBinding(b);
    env.SeedLogin("enabled", 3, identity::ASCIILower(identity::kInstallationID));
    identity::DeviceAuthorizationOptions options;
    options.clock = env.clock.AsClock();
    options.ingest_grant_parser = identity::ParseIngestGrant;
    auto made = identity::NewDeviceAuthorization(base::Context::Background(), env.Store(),
                                                 std::move(options));
    EXPECT_TRUE(made) << made.error().Text();
    auth = std::move(*made);
    // Sync raises the revision to 2, so the device starts with an authorization and a grant of
    // that revision.
    Sync();

    auto opened = storage::Open(dir.File("state.db"));
    EXPECT_TRUE(opened) << opened.error().Text();
    db = *opened;
    outbox.emplace(db, storage::DefaultLimits());
  }

  // A policy sync: a new authorization (the next revision) and a grant.
  void Sync() {
    // Each sync advances the clock 1 s, so its authorization and grant are issued later than the
    // previous ones. Both last 60 s.
    env.clock.Advance(std::chrono::seconds(1));
    ++revision_;
    auto [request, allowed] = auth->RuntimeRequest();
    // ApplyPolicy is handed the very request RuntimeRequest issued, and that request must be
    // allowed.
    EXPECT_TRUE(allowed);
    identity::PolicySync sync;
    sync.Authorization =
        identity::ActiveAuthorization(env.clock.Now(), revision_, std::chrono::seconds(60));
    sync.IngestAdmissionGrant = Grant(revision_);
    sync.PromptReportingPolicy = prompt_policy;
    auto applied = auth->ApplyPolicy(base::Context::Background(), request, sync);
    EXPECT_TRUE(applied) << applied.error().Text();
  }

  std::string Grant(int64_t revision) const {
    // The claims bind the installation and device (in ASCII lower case), the organization, the
    // user, the revision, and the device key's public half and fingerprint.
    fakes::GrantClaims c;
    c.installation_id = identity::ASCIILower(identity::kInstallationID);
    c.device_id = identity::ASCIILower(identity::kDeviceID);
    c.organization_id = "org_123";
    c.user_id = "auth0|user";
    c.revision = revision;
    c.public_key = identity::DevicePublicKey(key);
    c.fingerprint = identity::DeviceKeyFingerprint(key);
    c.issued_at = env.clock.Now();
    c.expires_at = env.clock.Now() + std::chrono::seconds(60);
    return fakes::MintIngestGrant(c, grant_key_);
  }

  identity::ActiveBinding Binding() const { return *auth->Binding(); }
  // MakeDispatcher gives the uploader this destination, and Store files every item under it.
  static std::string Destination() {
    return "ingest/" + identity::ASCIILower(identity::kInstallationID);
  }

  // The envelope the raw sink stores for request.
  static std::string Envelope(const google::protobuf::Message& request, std::string signal = "logs",
                              std::string batch_id = NewBatchID()) {
    // The payload is the serialized request in base64. The identity matches the organization and
    // user that Grant puts in its claims.
    otelreceiver::rawOTLPEnvelope e;
    e.BatchID = std::move(batch_id);
    e.Identity = {"org_123", "auth0|user", identity::ASCIILower(identity::kDeviceID)};
    e.Signal = std::move(signal);
    e.PayloadBase64 = base::Base64Encode(request.SerializeAsString());
    return otelreceiver::MarshalEnvelope(e);
  }

  // Empty when no UUID could be made.
  static std::string NewBatchID() { return base::RandomUUID().value_or(""); }

  // Stores an item as the raw sink does; its event id.
  std::string Store(const std::string& payload, std::string kind = "otel.logs",
                    std::optional<base::Time> created = std::nullopt) {
    storage::OutboxItem item;
    const std::string batch_id = BatchIDOf(payload);
    // The event id follows the envelope's batch id, so a given envelope always maps to the same
    // id. A payload without one, such as a legacy item, gets a fresh UUID.
    item.event_id = "ingest-" + (batch_id.empty() ? NewBatchID() : batch_id);
    item.sequence_key = identity::kDeviceID;
    item.kind = std::move(kind);
    item.destination = Destination();
    item.priority = 10;
    item.created_at = created.value_or(base::Now());
    // An item is due as soon as it is stored, so the next pass claims it.
    item.next_attempt_at = item.created_at;
    item.payload = payload;
    auto st = outbox->Enqueue(base::Context::Background(), item);
    EXPECT_TRUE(st) << st.error().Text();
    return item.event_id;
  }
  std::string StoreLogs(
      const ExportLogsServiceRequest& request = otelreceiver::testing::ValidLogs()) {
    return Store(Envelope(request));
  }

  // One column of an item's row, "<no row>" when it is gone.
  std::string Row(const std::string& event_id, const std::string& column) {
    return storage::testing::QueryText(
        *db, "SELECT " + column + " FROM outbox WHERE event_id = '" + event_id + "'");
  }

  // Polls a column of an item's row until it reads want (at most 20 s): a
  // pass on another task settles it.
  bool AwaitRow(const std::string& id, const std::string& column, const std::string& want) {
    // The real steady clock bounds the wait, since env.clock moves only when told to. The row is
    // checked every 5 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Row(id, column) != want) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  identity::DeviceEnv env;
  // The prompt policy each Sync hands over; none when empty.
  std::string prompt_policy;
  // FixedKey(7) feeds the binding's fingerprint, the grants' public key and fingerprint, and the
  // transport's signing key, so all of them rest on this one key.
  base::SecretBytes key = identity::testing::FixedKey(7);
  std::unique_ptr<identity::DeviceAuthorization> auth;
  storage::testing::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::optional<storage::Outbox> outbox;

 private:
  static std::string BatchIDOf(const std::string& payload) {
    // Takes the 36 characters after the 12-character "batch_id" key with its quotes and colon, the
    // length of a canonical UUID text. The first occurrence wins.
    const size_t at = payload.find("\"batch_id\":\"");
    if (at == std::string::npos) return "";
    return payload.substr(at + 12, 36);
  }

  std::string grant_key_;
  // Starts at the binding's revision 1, and Sync raises it before each use.
  int64_t revision_ = 1;
};

// 8 << 20 is 8,388,608 bytes (8 MiB), the byte limit each pass is given.
inline constexpr int64_t kMaxPassBytes = 8 << 20;

// A device, a fake ingest and the transports and dispatchers between them.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own fake ingest, and ASSERT stops the test when the fake cannot start.
    auto started = fakes::FakeIngest::Start();
    ASSERT_TRUE(started) << started.error().Text();
    ingest_ = std::move(*started);
  }

  IngestTransportConfig Config() {
    IngestTransportConfig c;
    // The endpoint comes from the fake. "1.0.5" is the version the expected bodies hold. The key
    // pointer is to the device's key, which the transport copies.
    c.Endpoint = ingest_->Endpoint();
    c.DaemonVersion = "1.0.5";
    c.PrivateKey = &device_->key;
    c.Binding = device_->Binding();
    c.Authorization = device_->auth.get();
    c.Outbox = device_->outbox;
    return c;
  }
  std::shared_ptr<IngestBatchTransport> Transport(IngestTransportConfig c) {
    auto t = NewIngestBatchTransport(std::move(c));
    EXPECT_TRUE(t) << t.error().Text();
    // On failure the error is recorded and a null transport is returned.
    return t ? *t : nullptr;
  }
  std::shared_ptr<IngestBatchTransport> Transport() { return Transport(Config()); }

  // A dispatcher whose passes run pass_offset_ ahead of the clock; the
  // last pass's time is kept in pass_time_.
  std::unique_ptr<Dispatcher> MakeDispatcher(std::shared_ptr<BatchTransport> transport,
                                             int64_t max_count = 50) {
    // The uploader draws from the device's outbox at the destination Store uses.
    auto uploader = std::make_shared<BatchUploader>(device_->outbox, std::move(transport),
                                                    UploadDevice::Destination());
    return std::make_unique<Dispatcher>(uploader, 1s, max_count, kMaxPassBytes, [this] {
      // Each pass time is real time plus pass_offset_, so a test can move passes ahead to make
      // retried items due.
      const base::Time t = base::Now() + pass_offset_;
      pass_time_ = t;
      return t;
    });
  }

  bool AwaitRow(const std::string& id, const std::string& column, const std::string& want) {
    return device_->AwaitRow(id, column, want);
  }

  std::string State() { return device_->auth->Status().State; }
  // The second member of IngestGrant's pair tells whether a grant is held for the current request.
  bool GrantHeld() { return device_->auth->IngestGrant(*device_->auth->Request()).second; }
  std::string Due(base::Time t) { return base::FormatOutboxTime(t); }

  // Built with the fixture, before SetUp runs. A test may replace it, as the answer table does,
  // and Config then reads the new device.
  std::unique_ptr<UploadDevice> device_ = std::make_unique<UploadDevice>();
  std::unique_ptr<fakes::FakeIngest> ingest_;
  std::chrono::nanoseconds pass_offset_ = 0s;
  // Written by the clock function during passes and read back by the tests.
  std::atomic<base::Time> pass_time_{};
};

}  // namespace parvel::sync::testing

#endif  // PARVEL_INTERNAL_SYNC_UPLOAD_TESTING_H_
