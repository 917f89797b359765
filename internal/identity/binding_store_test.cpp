/*
 * Exercises the device binding store against an in-memory value store: Load on absent, valid,
 * legacy and refused records, the separate per-installation environment record, the exact bytes
 * that save and saveEnvironment write, and Activate keeping the stored generation. It also checks
 * building a binding from a pairing response and confirming it, and loading, creating and
 * preparing the device key for each binding state against an in-memory secure store. Records are
 * built as JSON text from shared pieces, so each refusal case differs from a valid record by one
 * member.
 */
#include "internal/identity/binding_store.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/identity/device_key.h"
#include "internal/identity/errors.h"
#include "internal/identity/identity_testing.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

using testing::FixedKey;
using testing::MemorySecureStore;
using testing::MemoryValueStore;

// Upper case on purpose: the environment key lowers it, while the environment record must repeat
// it exactly as the binding holds it.
const std::string kInstallation = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
// Has the stored fingerprint shape, "sha256:" plus 64 hex digits (71 characters), but belongs to
// no generated key, so tests use it as a mismatching fingerprint.
const std::string kFingerprint = "sha256:" + std::string(64, 'a');

// The members every stored binding carries.
std::string Common(std::string_view device = "9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D") {
  // Yields members without braces, and its first member has no leading comma, so callers append
  // further members that each start with a comma. An empty lastConfirmedAt is accepted on load,
  // while "x" is refused.
  return R"("installationId":")" + kInstallation + R"(","deviceId":")" + std::string(device) +
         R"(","keyFingerprint":")" + kFingerprint +
         R"(","enrolledAt":"2026-01-01T00:00:00Z","lastConfirmedAt":"")";
}
// The current-style binding, member for member the same as CurrentBinding(), so a loaded
// V2(kCurrent) can be compared with it.
const std::string kCurrent =
    Common() +
    R"(,"organizationName":"Example Org","auth0OrganizationId":"org_1","auth0UserId":"auth0|u1","status":"active")";
// A version-1 binding carrying organizationId and memberId in place of the current identity
// members; the cases show that each set is refused in the other version.
const std::string kLegacy =
    Common() +
    R"(,"organizationName":"Example Org","organizationId":"11111111-2222-4333-8444-555555555555",)"
    R"("memberId":"66666666-7777-4888-9999-000000000000","status":"active")";

// Replaces only the first match. A pattern that is not found fails the test, so a refusal case
// cannot silently stay a valid record and pass by accident.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Wraps members as the active binding of a version-2 record; extra goes after the active object
// and must begin with a comma.
std::string V2(const std::string& members, std::string_view extra = "") {
  return R"({"version":2,"active":{)" + members + "}" + std::string(extra) + "}";
}
std::string V1(const std::string& members, std::string_view extra = "") {
  return R"({"version":1,"active":{)" + members + "}" + std::string(extra) + "}";
}

// The decoded form of kCurrent: Environment, Revision, LastConfirmedAt and the legacy fields stay
// default, matching the record's empty lastConfirmedAt and absent revision.
ActiveBinding CurrentBinding() {
  ActiveBinding b;
  b.InstallationID = kInstallation;
  b.DeviceID = "9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D";
  b.OrganizationName = "Example Org";
  b.Auth0OrganizationID = "org_1";
  b.Auth0UserID = "auth0|u1";
  b.KeyFingerprint = kFingerprint;
  b.Status = "active";
  b.EnrolledAt = "2026-01-01T00:00:00Z";
  return b;
}

class BindingStoreTest : public ::testing::Test {
 protected:
  // Plants the record directly under the binding key, bypassing save's checks, so records that
  // save would refuse can still be loaded.
  base::Result<BindingState> LoadRecord(const std::string& record) {
    values_.values[std::string(kBindingStateKey)] = record;
    return store_.Load(ctx_);
  }

  base::Context ctx_ = base::Context::Background();
  MemoryValueStore values_;
  // Built without a quarantine function, which the constructor allows.
  DeviceBindingStore store_{&values_};
};

TEST_F(BindingStoreTest, AbsentRecordIsUnbound) {
  auto state = store_.Load(ctx_);
  ASSERT_TRUE(state);
  // No stored record is not an error: the state is unbound, version 2, generation 0.
  EXPECT_EQ(*state, (BindingState{2, std::nullopt, 0}));
}

TEST_F(BindingStoreTest, StoredRecords) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // value is raw JSON, so string values must carry their own quotes.
  auto with = [&](std::string members, std::string_view name, std::string_view value) {
    return members + ",\"" + std::string(name) + "\":" + std::string(value);
  };
  // A valid revoked binding needs a nonzero revision and the reason "revoked"; the cases below
  // refuse revision 0, reason "expired", and an active binding that carries a terminal reason.
  const std::string revoked_members =
      Common() +
      R"(,"organizationName":"","status":"revoked","revision":3,"terminalReason":"revoked")";
  struct Case {
    const char* name;
    std::string record;
    bool ok;
  };
  // "é" is two bytes in UTF-8, so 201 of them is 402 bytes and 202 is 404; the accepted limit lies
  // between the two. Member names are case-sensitive, and a differently cased duplicate ("Active")
  // is refused rather than merged. "pending" is accepted only in version 1. The oversized case
  // pads a valid record with kMaxBindingRecordBytes spaces, so it exceeds the limit whatever its
  // own length.
  const Case cases[] = {
      {"unbound", R"({"version":2,"active":null})", true},
      {"current", V2(kCurrent, R"(,"generation":7)"), true},
      {"legacy", V1(kLegacy), true},
      {"legacy with pending", V1(kLegacy, R"(,"pending":{"x":1})"), true},
      {"revoked", V2(revoked_members), true},
      {"display name of 201", V2(with(kCurrent, "userDisplayName", "\"" + repeat("é", 201) + "\"")),
       true},
      {"display name of 202", V2(with(kCurrent, "userDisplayName", "\"" + repeat("é", 202) + "\"")),
       false},
      {"v2 with memberId",
       V2(with(kCurrent, "memberId", R"("66666666-7777-4888-9999-000000000000")")), false},
      {"v1 with auth0UserId", V1(with(kLegacy, "auth0UserId", R"("u")")), false},
      {"v2 with empty auth0UserId",
       V2(Common() +
          R"(,"organizationName":"O","auth0OrganizationId":"o","auth0UserId":"","status":"active")"),
       false},
      {"member name in other case",
       V2(Common() +
          R"(,"OrganizationName":"O","auth0OrganizationId":"o","auth0UserId":"u","status":"active")"),
       false},
      {"unknown top-level member", V2(kCurrent, R"(,"extra":1)"), false},
      {"Active and active", V2(kCurrent, R"(,"Active":null)"), false},
      {"v2 with pending null", V2(kCurrent, R"(,"pending":null)"), false},
      {"version 3", R"({"version":3,"active":{)" + kCurrent + "}}", false},
      {"no version", R"({"active":null})", false},
      {"lower-case device id",
       V2(Common("9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d") +
          R"(,"organizationName":"O","auth0OrganizationId":"o","auth0UserId":"u","status":"active")"),
       false},
      {"revoked with revision 0",
       V2(Common() + R"(,"organizationName":"","status":"revoked","terminalReason":"revoked")"),
       false},
      {"revoked, reason expired",
       V2(Common() +
          R"(,"organizationName":"","status":"revoked","revision":3,"terminalReason":"expired")"),
       false},
      {"active with a terminal reason", V2(with(kCurrent, "terminalReason", R"("revoked")")),
       false},
      {"negative revision", V2(with(kCurrent, "revision", "-1")), false},
      {"revision past 2^53-1", V2(with(kCurrent, "revision", "9007199254740992")), false},
      {"revision at 2^53-1", V2(with(kCurrent, "revision", "9007199254740991")), true},
      {"organization name with a tab",
       V2(Common() +
          R"(,"organizationName":"Ex\tOrg","auth0OrganizationId":"o","auth0UserId":"u","status":"active")"),
       false},
      {"legacy organization name with trailing blank",
       V1(Common() +
          R"(,"organizationName":"Org ","organizationId":"11111111-2222-4333-8444-555555555555",)"
          R"("memberId":"66666666-7777-4888-9999-000000000000","status":"active")"),
       false},
      {"bad enrolment time", V2(Replace(kCurrent, "2026-01-01T00:00:00Z", "soon")), false},
      {"bad confirmation time",
       V2(Replace(kCurrent, R"("lastConfirmedAt":"")", R"("lastConfirmedAt":"x")")), false},
      {"empty", "", false},
      {"not JSON", "{", false},
      {"oversized", V2(kCurrent) + std::string(kMaxBindingRecordBytes, ' '), false},
  };
  for (const auto& c : cases) {
    auto state = LoadRecord(c.record);
    // On a mismatch, prints the refusal text to help tell which check fired.
    EXPECT_EQ(state.has_value(), c.ok) << c.name << (state ? "" : ": " + state.error().Text());
    if (!state) {
      // Every refusal, whatever its cause, carries this single error text.
      EXPECT_EQ(state.error().Text(), "DEVICE_BINDING_STATE_INVALID") << c.name;
    }
  }

  // The generation is read back; the legacy record keeps Version 1 on load, although save always
  // writes version 2.
  auto current = LoadRecord(V2(kCurrent, R"(,"generation":7)"));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Active, CurrentBinding());
  EXPECT_EQ(current->Generation, 7u);
  auto legacy = LoadRecord(V1(kLegacy));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Version, 1);
  EXPECT_EQ(legacy->Active->MemberID, "66666666-7777-4888-9999-000000000000");
}

// A failing Get is wrapped so that only ErrBindingState matches; the underlying disk error is not
// exposed to callers.
TEST_F(BindingStoreTest, ReadErrorsAreNotPassedOnButRecordsStay) {
  const base::Error disk("disk on fire");
  values_.get_errors.emplace(std::string(kBindingStateKey), disk);
  auto state = store_.Load(ctx_);
  ASSERT_FALSE(state);
  EXPECT_TRUE(base::Is(state.error(), ErrBindingState));
  EXPECT_FALSE(base::Is(state.error(), disk));

  // A refused record is left exactly as it was.
  values_.get_errors.clear();
  // A refused record is neither rewritten nor deleted; the stored bytes stay identical after Load.
  const std::string bad = V2(kCurrent, R"(,"pending":null)");
  ASSERT_FALSE(LoadRecord(bad));
  EXPECT_EQ(values_.values[std::string(kBindingStateKey)], bad);
}

TEST_F(BindingStoreTest, EnvironmentRecord) {
  const std::string env_key = BindingEnvironmentKey(kInstallation);
  // The key is the prefix plus the installation id in lower case.
  EXPECT_EQ(env_key, "identity/binding-environment/v1/3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  struct Case {
    const char* name;
    std::string record;
    std::string environment;
  };
  // Environment is attached only when the installationId matches the binding exactly (case
  // included), the value has no surrounding blanks, there is no unknown member, the record fits
  // kMaxEnvironmentRecordBytes and it parses. Otherwise Environment stays empty and Load still
  // succeeds.
  const Case cases[] = {
      {"matching",
       R"({"installationId":")" + kInstallation + R"(","environment":"https://cp.example.com"})",
       "https://cp.example.com"},
      {"installation in other case",
       R"({"installationId":")" + ASCIILower(kInstallation) +
           R"(","environment":"https://cp.example.com"})",
       ""},
      {"blank around",
       R"({"installationId":")" + kInstallation + R"(","environment":" https://cp"})", ""},
      {"unknown member", R"({"installationId":")" + kInstallation + R"(","environment":"e","x":1})",
       ""},
      {"oversized",
       R"({"installationId":")" + kInstallation + R"(","environment":"e"})" +
           std::string(kMaxEnvironmentRecordBytes, ' '),
       ""},
      {"not JSON", "{", ""},
  };
  for (const auto& c : cases) {
    values_.values[env_key] = c.record;
    auto state = LoadRecord(V2(kCurrent));
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->Active->Environment, c.environment) << c.name;
  }

  // Unlike the binding record, a read error on the environment key is returned as it is, so Load
  // fails with the disk error itself.
  const base::Error disk("disk on fire");
  values_.get_errors.emplace(env_key, disk);
  auto state = LoadRecord(V2(kCurrent));
  ASSERT_FALSE(state);
  EXPECT_TRUE(base::Is(state.error(), disk));
}

// save writes members in a fixed order, adds revision only when set and generation after the
// active object, and leaves Environment out of the binding record; saveEnvironment puts it in its
// own record.
TEST_F(BindingStoreTest, SaveAndEnvironmentWrite) {
  ActiveBinding b = CurrentBinding();
  b.Environment = "https://cp.example.com";
  b.Revision = 4;
  b.LastConfirmedAt = "2026-01-02T00:00:00.5Z";
  ASSERT_TRUE(store_.saveEnvironment(ctx_, b));
  // Version 1 is passed in but written as version 2.
  ASSERT_TRUE(store_.save(ctx_, BindingState{1, b, 9}));
  EXPECT_EQ(values_.values[std::string(kBindingStateKey)],
            R"({"version":2,"active":{"installationId":"3F2504E0-4F89-41D3-9A0C-0305E82C3301",)"
            R"("deviceId":"9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D","organizationName":"Example Org",)"
            R"("auth0OrganizationId":"org_1","auth0UserId":"auth0|u1","keyFingerprint":")" +
                kFingerprint +
                R"(","status":"active","enrolledAt":"2026-01-01T00:00:00Z",)"
                R"("lastConfirmedAt":"2026-01-02T00:00:00.5Z","revision":4},"generation":9})");
  EXPECT_EQ(
      values_.values[BindingEnvironmentKey(kInstallation)],
      R"({"installationId":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","environment":"https://cp.example.com"})");
  // Load re-attaches Environment from its own record, so the result equals b with version 2.
  auto loaded = store_.Load(ctx_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, (BindingState{2, b, 9}));

  // Unbound writes "active":null and still keeps the generation.
  ASSERT_TRUE(store_.save(ctx_, BindingState{2, std::nullopt, 10}));
  EXPECT_EQ(values_.values[std::string(kBindingStateKey)],
            R"({"version":2,"active":null,"generation":10})");

  // Refusals write nothing.
  const std::string before = values_.values[std::string(kBindingStateKey)];
  // A binding carrying both current identity and an OrganizationID is refused, and nothing is
  // written.
  ActiveBinding legacy = b;
  legacy.OrganizationID = "11111111-2222-4333-8444-555555555555";
  EXPECT_TRUE(base::Is(store_.save(ctx_, BindingState{2, legacy, 1}).error(), ErrBindingState));
  ActiveBinding spaced = b;
  // A trailing blank is refused on write, just as it is on read.
  spaced.Environment = "https://cp.example.com ";
  EXPECT_TRUE(base::Is(store_.saveEnvironment(ctx_, spaced).error(), ErrBindingState));
  EXPECT_EQ(values_.values[std::string(kBindingStateKey)], before);
  // With an empty Environment, saveEnvironment succeeds without creating a record.
  ActiveBinding no_env = b;
  no_env.Environment.clear();
  values_.values.erase(BindingEnvironmentKey(kInstallation));
  EXPECT_TRUE(store_.saveEnvironment(ctx_, no_env));
  EXPECT_FALSE(values_.values.contains(BindingEnvironmentKey(kInstallation)));

  // A null value store makes both save and Load return ErrBindingState.
  DeviceBindingStore no_state(nullptr);
  EXPECT_TRUE(base::Is(no_state.save(ctx_, BindingState{}).error(), ErrBindingState));
  EXPECT_TRUE(base::Is(no_state.Load(ctx_).error(), ErrBindingState));
}

// Activate refuses a revoked binding, and on success keeps generation 5 from the stored unbound
// record.
TEST_F(BindingStoreTest, ActivateKeepsTheGeneration) {
  ASSERT_TRUE(store_.save(ctx_, BindingState{2, std::nullopt, 5}));
  ActiveBinding revoked = CurrentBinding();
  revoked.Status = "revoked";
  revoked.Revision = 1;
  revoked.TerminalReason = "revoked";
  EXPECT_TRUE(base::Is(store_.Activate(ctx_, revoked).error(), ErrBindingState));
  ASSERT_TRUE(store_.Activate(ctx_, CurrentBinding()));
  auto state = store_.Load(ctx_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (BindingState{2, CurrentBinding(), 5}));
}

TEST(BindingTest, NewActiveBindingAndConfirmation) {
  base::SecretBytes key = FixedKey(7);
  EnrollmentSystem system{"linux", "12", "bookworm", "arm64", "Pi"};
  auto request = NewPairingRequest("9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
                                   "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", key, "1.0.0", system);
  ASSERT_TRUE(request);
  EnrollmentResponse response;
  response.Installation = {ASCIILower(kInstallation), "9b2d1c7a-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
                           "active", "2026-01-01T01:00:00+01:00", DeviceKeyFingerprint(key)};
  response.Identity = {"org_1", "auth0|u1", "Example Org", ""};
  const base::Time now =
      base::Time(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(250);
  // The device id is upper-cased, the installation id is kept as the response gives it, and
  // LastConfirmedAt is now in UTC with trailing zeros dropped from the fraction (250 ms gives
  // ".25").
  auto b = NewActiveBinding(*request, response, now);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->DeviceID, "9B2D1C7A-5E4F-4A3B-8C2D-1E0F9A8B7C6D");
  EXPECT_EQ(b->InstallationID, ASCIILower(kInstallation));
  EXPECT_EQ(b->LastConfirmedAt, "2026-01-01T00:00:00.25Z");
  EXPECT_EQ(b->KeyFingerprint, DeviceKeyFingerprint(key));
  EXPECT_TRUE(b->Environment.empty() && b->OrganizationID.empty() && b->Revision == 0);

  EnrollmentResponse other_key = response;
  other_key.Installation.KeyFingerprint = kFingerprint;
  // A response whose fingerprint is not the request key's is refused.
  EXPECT_TRUE(base::Is(NewActiveBinding(*request, other_key, now).error(), ErrBindingState));

  // The confirmation repeats the binding; times may use another offset.
  EnrollmentResponse confirmation = response;
  // The same instant written with a "Z" offset instead of "+01:00", and the installation id in the
  // other case, still confirm the binding.
  confirmation.Installation.EnrolledAt = "2026-01-01T00:00:00Z";
  confirmation.Installation.ID = kInstallation;
  EXPECT_TRUE(validConfirmedBinding(confirmation, *b));
  EnrollmentResponse other_user = confirmation;
  other_user.Identity.Auth0UserID = "auth0|u2";
  EXPECT_FALSE(validConfirmedBinding(other_user, *b));
  // A legacy binding takes the identity it is given.
  ActiveBinding legacy = *b;
  legacy.Auth0OrganizationID.clear();
  legacy.Auth0UserID.clear();
  legacy.OrganizationID = "11111111-2222-4333-8444-555555555555";
  legacy.MemberID = "66666666-7777-4888-9999-000000000000";
  ASSERT_TRUE(validLegacyBinding(legacy));
  EXPECT_TRUE(validConfirmedBinding(other_user, legacy));
  EnrollmentResponse later = confirmation;
  // One second later is a different instant, so the binding is refused.
  later.Installation.EnrolledAt = "2026-01-01T00:00:01Z";
  EXPECT_FALSE(validConfirmedBinding(later, *b));
}

class DeviceKeyTest : public ::testing::Test {
 protected:
  base::Context ctx_ = base::Context::Background();
  MemorySecureStore secure_;
};

TEST_F(DeviceKeyTest, LoadAndCreate) {
  auto missing = LoadDeviceKey(ctx_, &secure_);
  ASSERT_FALSE(missing);
  // A missing key is reported as ErrSecureValueNotFound, and a null store as ErrBindingState.
  EXPECT_TRUE(base::Is(missing.error(), platform::ErrSecureValueNotFound));
  EXPECT_TRUE(base::Is(LoadDeviceKey(ctx_, nullptr).error(), ErrBindingState));

  auto created = LoadOrCreateDeviceKey(ctx_, &secure_);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->size(), kDeviceKeySize);
  EXPECT_EQ(secure_.Stored(kDeviceKeyAccount), std::string(created->view()));
  auto again = LoadOrCreateDeviceKey(ctx_, &secure_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->view(), created->view());
  // One put only: the second call returns the stored key.
  EXPECT_EQ(secure_.puts(), 1);

  // A stored key of the wrong length is refused and never replaced.
  ASSERT_TRUE(secure_.Put(ctx_, kDeviceKeyAccount, std::string(32, 'k')));
  // A 32-byte key has the wrong length; it is refused, and DeviceKeyFingerprint gives "" for it.
  EXPECT_TRUE(base::Is(LoadOrCreateDeviceKey(ctx_, &secure_).error(), ErrBindingState));
  EXPECT_EQ(secure_.Stored(kDeviceKeyAccount), std::string(32, 'k'));

  const std::string fingerprint = DeviceKeyFingerprint(*created);
  EXPECT_EQ(fingerprint.size(), 71u);
  EXPECT_TRUE(Matches(fingerprintPattern(), fingerprint));
  EXPECT_EQ(DeviceKeyFingerprint(base::SecretBytes(std::string(32, 'k'))), "");
}

TEST_F(DeviceKeyTest, PrepareForEachBindingState) {
  // Unbound: the stored key, created when missing.
  auto first = PrepareDeviceKey(ctx_, &secure_, nullptr);
  ASSERT_TRUE(first);

  ActiveBinding active = CurrentBinding();
  active.KeyFingerprint = DeviceKeyFingerprint(*first);
  auto same = PrepareDeviceKey(ctx_, &secure_, &active);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->view(), first->view());

  ActiveBinding mismatched = active;
  mismatched.KeyFingerprint = kFingerprint;
  EXPECT_TRUE(base::Is(PrepareDeviceKey(ctx_, &secure_, &mismatched).error(), ErrBindingState));

  // Revoked: a new key, kept for the next call.
  ActiveBinding revoked = active;
  revoked.Status = "revoked";
  revoked.Revision = 2;
  revoked.TerminalReason = "membership_removed";
  auto fresh = PrepareDeviceKey(ctx_, &secure_, &revoked);
  ASSERT_TRUE(fresh);
  EXPECT_NE(DeviceKeyFingerprint(*fresh), revoked.KeyFingerprint);
  auto fresh_again = PrepareDeviceKey(ctx_, &secure_, &revoked);
  ASSERT_TRUE(fresh_again);
  EXPECT_EQ(fresh_again->view(), fresh->view());

  // A failed write of the new key is returned.
  ASSERT_TRUE(secure_.Put(ctx_, kDeviceKeyAccount, first->view()));
  secure_.put_error = base::Error("keychain locked");
  EXPECT_EQ(PrepareDeviceKey(ctx_, &secure_, &revoked).error().Text(), "keychain locked");
  secure_.put_error.reset();

  // Active with no stored key: an error, and nothing is created.
  ASSERT_TRUE(secure_.Delete(ctx_, kDeviceKeyAccount));
  const int puts = secure_.puts();
  auto none = PrepareDeviceKey(ctx_, &secure_, &active);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), platform::ErrSecureValueNotFound));
  EXPECT_EQ(secure_.puts(), puts);
  EXPECT_FALSE(secure_.Stored(kDeviceKeyAccount));
}

}  // namespace
}  // namespace parvel::identity
