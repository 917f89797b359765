// The device authorization over the service's real SQLite state store and
// outbox: what a revocation leaves on disk, and the order of a unit being
// stored against a revocation that waits for it.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/identity/device_authorization_testing.h"
#include "internal/storage/outbox.h"
#include "internal/storage/state_store.h"
#include "internal/storage/test_util.h"

namespace parvel::identity {
namespace {

// The state store seen through the identity records' narrow interface.
class StateStoreValues : public ValueStore {
 public:
  explicit StateStoreValues(std::shared_ptr<storage::Database> db) : store_(std::move(db)) {}
  base::Result<std::optional<std::string>> Get(const base::Context& ctx,
                                               std::string_view key) override {
    auto value = store_.Get(ctx, key);
    if (!value) {
      if (base::Is(value.error(), storage::ErrNotFound)) return std::nullopt;
      return base::Fail(value.error());
    }
    return std::move(*value);
  }
  base::Status Put(const base::Context& ctx, std::string_view key,
                   std::string_view value) override {
    return store_.Put(ctx, key, value);
  }
  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    return store_.Delete(ctx, key);
  }

 private:
  storage::StateStore store_;
};

class DeviceAuthorizationStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("devauth");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    Reopen();
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  void Reopen() {
    da_.reset();
    auto db = storage::Open(dir_ + "/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    values_ = std::make_unique<StateStoreValues>(db_);
    outbox_ = std::make_unique<storage::Outbox>(db_, storage::DefaultLimits());
  }

  DeviceBindingStore Store() {
    return DeviceBindingStore(
        values_.get(),
        [this](const base::Context& ctx, std::string_view destination, std::string_view reason) {
          return outbox_->QuarantineDestination(ctx, destination, reason);
        });
  }

  void Make() {
    DeviceAuthorizationOptions options;
    options.clock = clock_.AsClock();
    auto da = NewDeviceAuthorization(base::Context::Background(), Store(), options);
    ASSERT_TRUE(da) << da.error().Text();
    da_ = std::move(*da);
  }

  // The item the raw sink would store for one admitted unit.
  DeviceAuthorization::EnqueueWriter Writer(std::string event_id) {
    return [this, event_id](const ActiveBinding& b) {
      return outbox_->Enqueue(
          base::Context::Background(),
          storage::OutboxItem{.event_id = event_id,
                              .sequence_key = b.DeviceID,
                              .kind = "otel.logs",
                              .destination = "ingest/" + ASCIILower(b.InstallationID),
                              .priority = 10,
                              .payload = R"({"schema_version":2})"});
    };
  }

  std::string Column(const std::string& event_id, const std::string& column) {
    return storage::testing::QueryText(
        *db_, "SELECT " + column + " FROM outbox WHERE event_id = '" + event_id + "'");
  }

  std::string dir_;
  FakeClock clock_{T0()};
  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<StateStoreValues> values_;
  std::unique_ptr<storage::Outbox> outbox_;
  std::unique_ptr<DeviceAuthorization> da_;
};

TEST_F(DeviceAuthorizationStorageTest, UnitBeingStoredWhenRevokedIsStoredThenQuarantined) {
  ActiveBinding b = MakeBinding();
  b.Revision = 1;
  ASSERT_TRUE(Store().save(base::Context::Background(), BindingState{2, b, 1}));
  ASSERT_TRUE(saveLogin(base::Context::Background(), Store(),
                        LocalLoginState{1, "enabled", 4, ASCIILower(kInstallationID)}));
  Make();
  auto [request, allowed] = da_->RuntimeRequest();
  ASSERT_TRUE(allowed);
  ASSERT_TRUE(
      da_->Apply(base::Context::Background(), request, ActiveAuthorization(clock_.Now(), 2)));
  ASSERT_TRUE(da_->Enqueue(base::Context::Background(), Writer("before")));
  // Taken now: while the writer below runs it holds the object's mutex.
  const DeviceRequest current = *da_->Request();

  // The unit is admitted and its writer is running when the revocation
  // arrives; the writer goes on only once the revocation waits.
  std::latch writer_running(1), revocation_waiting(1);
  std::thread unit([&] {
    auto writer = Writer("during");
    EXPECT_TRUE(da_->Enqueue(base::Context::Background(), [&](const ActiveBinding& binding) {
      writer_running.count_down();
      revocation_waiting.wait();
      return writer(binding);
    }));
  });
  writer_running.wait();
  std::thread revoker([&] {
    EXPECT_TRUE(da_->Apply(base::Context::Background(), current,
                           Revocation(clock_.Now(), 3, "membership_removed")));
  });
  Await([&] { return DeviceAuthorizationTestPeer::WaitingWriters(*da_) == 1; });
  revocation_waiting.count_down();
  unit.join();
  revoker.join();

  for (const char* id : {"before", "during"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Column(id, "status || ':' || quarantine_reason"), "quarantined:installation_revoked");
  }
  // Nothing is stored for the revoked identity afterwards.
  ASSERT_TRUE(da_->Enqueue(base::Context::Background(), Writer("after")));
  EXPECT_EQ(Column("after", "status"), "<no row>");

  // The revocation closed the login on disk...
  auto login = values_->Get(base::Context::Background(), "identity/local-login/v1");
  ASSERT_TRUE(login && *login);
  EXPECT_EQ(**login, R"({"version":1,"intent":"signed_out","generation":5,"installation_id":")" +
                         ASCIILower(kInstallationID) + R"("})");
  // ...and what it wrote survives a restart.
  Reopen();
  Make();
  OnboardingStatus s = da_->Status();
  EXPECT_EQ(s.State, "revoked");
  EXPECT_EQ(s.ReasonCode, "membership_removed");
  EXPECT_EQ(s.LoginState, "signed_out");
}

}  // namespace
}  // namespace parvel::identity
