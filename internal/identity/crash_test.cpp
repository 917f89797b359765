// A rebind or a pairing killed with SIGKILL after any of its durable writes
// leaves a device that, once restarted, is wholly in its old organization or
// wholly in the new one (after the next rebind finishes an interrupted
// switch), and loses no outbox item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "internal/identity/crash_support.h"
#include "internal/identity/device_key.h"
#include "internal/identity/organization_switch.h"
#include "internal/identity/text_rules.h"
#include "internal/storage/test_util.h"

namespace parvel::identity {
namespace {

using storage::testing::QueryInt;
using storage::testing::TempDir;

const base::Context kBg = base::Context::Background();
const std::string kOldDestination = "ingest/" + ASCIILower(crash::kOldInstallation);
constexpr char kOtherDestination[] = "ingest/5f1b7c4e-2a43-4f7e-9b1c-0c8d5e6f7a8b";
constexpr int kOldItems = 5;
constexpr int kOtherItems = 2;

void Enqueue(storage::Outbox& outbox, const std::string& id, const std::string& destination) {
  storage::OutboxItem item{.event_id = id,
                           .sequence_key = crash::kDevice,
                           .kind = "otel.logs",
                           .destination = destination,
                           .payload = R"({"data":"x"})"};
  ASSERT_TRUE(outbox.Enqueue(kBg, item));
}

// A device bound to the old installation, signed in, with queued and
// in-flight items of both installations.
void SeedBound(const std::string& dir) {
  auto d = crash::Device::Open(dir);
  ASSERT_TRUE(d) << d.error().Text();
  auto key = *GenerateDeviceKey();
  ASSERT_TRUE(d->secrets->Put(kBg, kDeviceKeyAccount, key.view()));
  ActiveBinding b;
  b.Environment = crash::kEnvironment;
  b.InstallationID = crash::kOldInstallation;
  b.DeviceID = crash::kDevice;
  b.OrganizationName = "Old Org";
  b.Auth0OrganizationID = "org_123";
  b.Auth0UserID = "auth0|user";
  b.KeyFingerprint = DeviceKeyFingerprint(key);
  b.Status = "active";
  b.EnrolledAt = "2026-01-02T03:04:05Z";
  b.LastConfirmedAt = "2026-12-14T09:00:00Z";
  b.Revision = 3;
  DeviceBindingStore store = d->Bindings();
  ASSERT_TRUE(store.save(kBg, BindingState{2, b, 4}));
  ASSERT_TRUE(store.saveEnvironment(kBg, b));
  ASSERT_TRUE(saveLogin(kBg, store, LocalLoginState{1, "enabled", 2, ASCIILower(crash::kOldInstallation)}));
  for (int i = 0; i < kOldItems; ++i) Enqueue(*d->outbox, "old-" + std::to_string(i), kOldDestination);
  for (int i = 0; i < kOtherItems; ++i) Enqueue(*d->outbox, "other-" + std::to_string(i), kOtherDestination);
  auto claimed = d->outbox->ClaimDestination(kBg, kOldDestination, base::Now() + std::chrono::hours(1), 2, 1 << 20);
  ASSERT_TRUE(claimed && claimed->size() == 2u);
}

void SeedUnbound(const std::string& dir) {
  auto d = crash::Device::Open(dir);
  ASSERT_TRUE(d) << d.error().Text();
  for (int i = 0; i < kOtherItems; ++i) Enqueue(*d->outbox, "other-" + std::to_string(i), kOtherDestination);
}

// Runs the child; true when it was killed, false when it finished.
bool RunChild(const std::string& dir, const char* scenario, int kill_after) {
  auto killed = base::testing::RunKilledChild(PARVEL_IDENTITY_CRASH_CHILD,
                                              {dir, scenario, std::to_string(kill_after)});
  EXPECT_TRUE(killed) << killed.error().Text();
  return killed.value_or(false);
}

int64_t Count(storage::Database& db, const std::string& where) {
  return QueryInt(db, "SELECT COUNT(*) FROM outbox WHERE " + where);
}

// No item lost; the other installation's items untouched.
void ExpectItemsKept(crash::Device& d) {
  EXPECT_EQ(Count(*d.db, "1"), kOldItems + kOtherItems);
  EXPECT_EQ(Count(*d.db, "destination = '" + std::string(kOtherDestination) + "' AND status = 'pending'"),
            kOtherItems);
}

int64_t Rebound(crash::Device& d) {
  return Count(*d.db, "destination = '" + kOldDestination +
                          "' AND status = 'quarantined' AND quarantine_reason = 'installation_rebound'");
}

bool HasKey(crash::Device& d) { return d.secrets->Get(kBg, kDeviceKeyAccount).has_value(); }

TEST(CrashTest, OrganizationSwitchKilledAtEveryWrite) {
  int kills = 0;
  for (int kill_after = 1; kill_after < 20; ++kill_after) {
    SCOPED_TRACE("killed after write " + std::to_string(kill_after));
    TempDir dir;
    SeedBound(dir.path());
    const bool killed = RunChild(dir.path(), "switch", kill_after);

    auto d = crash::Device::Open(dir.path());
    ASSERT_TRUE(d) << d.error().Text();
    ExpectItemsKept(*d);
    auto lc = NewPairingLifecycle(crash::Config(*d));
    ASSERT_FALSE(lc->LoadError()) << lc->LoadError()->Text();
    DeviceAuthorization& da = *lc->Authorization();
    auto marker = d->state->Get(kBg, kOrganizationSwitchKey);
    ASSERT_TRUE(marker);
    const std::optional<ActiveBinding> binding = da.Binding();

    if (!marker->has_value() && binding) {
      // Wholly old: bound, signed in, key and items in place.
      EXPECT_EQ(binding->InstallationID, crash::kOldInstallation);
      EXPECT_TRUE(HasKey(*d));
      EXPECT_EQ(Rebound(*d), 0);
      EXPECT_EQ(da.Status().LoginState, "enabled");
    } else if (marker->has_value()) {
      // Held in the switch; the next rebind finishes it.
      EXPECT_EQ(da.Status().State, "switching_organization");
      EXPECT_EQ(da.Request(), std::nullopt);
      ASSERT_TRUE(lc->Reset(kBg));
    }
    // Wholly new (now, or after the rebind above).
    if (marker->has_value() || !binding) {
      BindingState stored = *d->Bindings().Load(kBg);
      EXPECT_FALSE(stored.Active);
      EXPECT_EQ(stored.Generation, 5u);
      EXPECT_FALSE(HasKey(*d));
      EXPECT_FALSE(d->state->Get(kBg, kOrganizationSwitchKey)->has_value());
      EXPECT_EQ(Rebound(*d), kOldItems);
      EXPECT_EQ(da.Status().Recovery, "pair_again");
      ExpectItemsKept(*d);
      // And it pairs again.
      ASSERT_TRUE(crash::PairNew(*lc, kBg));
    }
    if (!killed) break;
    ++kills;
  }
  EXPECT_EQ(kills, 6) << "marker, login, quarantine, key, binding, marker delete";
}

TEST(CrashTest, PairingCompletionKilledAtEveryWrite) {
  int kills = 0;
  for (int kill_after = 1; kill_after < 20; ++kill_after) {
    SCOPED_TRACE("killed after write " + std::to_string(kill_after));
    TempDir dir;
    SeedUnbound(dir.path());
    const bool killed = RunChild(dir.path(), "complete", kill_after);

    auto d = crash::Device::Open(dir.path());
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(Count(*d->db, "1"), kOtherItems);
    auto lc = NewPairingLifecycle(crash::Config(*d));
    ASSERT_FALSE(lc->LoadError()) << lc->LoadError()->Text();
    if (!lc->Authorization()->Binding()) {
      // Wholly old: unbound; pairing again succeeds.
      EXPECT_EQ(d->Bindings().Load(kBg)->Generation, 0u);
      ASSERT_TRUE(crash::PairNew(*lc, kBg));
    }
    // Wholly new: bound to the new installation with the stored key.
    const std::optional<ActiveBinding> bound = lc->Authorization()->Binding();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->InstallationID, crash::kNewInstallation);
    EXPECT_EQ(bound->Environment, crash::kEnvironment);
    EXPECT_EQ(d->Bindings().Load(kBg)->Generation, 1u);
    auto key = d->secrets->Get(kBg, kDeviceKeyAccount);
    ASSERT_TRUE(key);
    EXPECT_EQ(DeviceKeyFingerprint(*key), bound->KeyFingerprint);
    EXPECT_EQ(lc->Authorization()->Status().Recovery, "");
    if (!killed) break;
    ++kills;
  }
  EXPECT_EQ(kills, 3) << "key, environment, binding";
}

}  // namespace
}  // namespace parvel::identity
