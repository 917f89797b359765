// Test fixtures for the device authorization: an in-memory state store with
// injectable failures, a settable clock and well-formed records.
#ifndef PARVEL_INTERNAL_IDENTITY_DEVICE_AUTHORIZATION_TESTING_H_
#define PARVEL_INTERNAL_IDENTITY_DEVICE_AUTHORIZATION_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/identity/device_authorization.h"

namespace parvel::identity {

using namespace std::chrono_literals;

// Returned by MemoryStateStore::Put for keys marked failing and by DeviceEnv's quarantine callback
// when quarantine_fails is set.
inline const base::Error ErrInjected("injected write failure");

// The state store is a small key-value interface; the real one lives over
// SQLite in another package. This one keeps values in memory and can refuse
// writes of chosen keys.
class MemoryStateStore : public ValueStore {
 public:
  base::Result<std::optional<std::string>> Get(const base::Context&,
                                               std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // The put is counted before the failure check, so Puts includes refused writes and a refused
  // write leaves the old value in place.
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    ++puts_[std::string(key)];
    if (failing_.contains(std::string(key))) return base::Fail(ErrInjected);
    values_[std::string(key)] = std::string(value);
    return base::Ok();
  }
  // Succeeds whether or not the key exists, and is never subject to injected failure.
  base::Status Delete(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return base::Ok();
  }
  void Fail(const std::string& key, bool fail) {
    std::lock_guard lock(mu_);
    if (fail) {
      failing_.insert(key);
    } else {
      failing_.erase(key);
    }
  }
  // Writes directly, bypassing both the put counter and the failing set, so tests can plant state
  // without affecting Puts.
  void Set(const std::string& key, std::string value) {
    std::lock_guard lock(mu_);
    values_[key] = std::move(value);
  }
  // A missing key reads as the empty string, so tests cannot tell absent from stored-empty.
  std::string Value(const std::string& key) {
    std::lock_guard lock(mu_);
    return values_.contains(key) ? values_[key] : std::string();
  }
  // Reading an unknown key inserts a zero count and returns 0.
  int Puts(const std::string& key) {
    std::lock_guard lock(mu_);
    return puts_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int> puts_;
  std::set<std::string> failing_;
};

class FakeClock {
 public:
  // Time is held as atomic nanoseconds so test threads can advance it while the code under test
  // reads it.
  explicit FakeClock(base::Time start) : ns_(start.time_since_epoch().count()) {}
  base::Time Now() const { return base::Time(std::chrono::nanoseconds(ns_.load())); }
  void Set(base::Time t) { ns_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // The returned function captures this, so the FakeClock must outlive every object given this
  // clock.
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

inline constexpr char kInstallationID[] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
inline constexpr char kOtherInstallationID[] = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
inline constexpr char kDeviceID[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
inline constexpr char kLoginKey[] = "identity/local-login/v1";
inline constexpr char kBindingKey[] = "identity/device-binding/v1";

// Gives "sha256:" plus 64 copies of digit, 71 characters, the same shape as a real key
// fingerprint.
inline std::string Fingerprint(char digit) { return "sha256:" + std::string(64, digit); }

inline ActiveBinding MakeBinding() {
  ActiveBinding b;
  b.InstallationID = kInstallationID;
  b.DeviceID = kDeviceID;
  b.OrganizationName = "Example Org";
  b.Auth0OrganizationID = "org_123";
  b.Auth0UserID = "auth0|user";
  b.UserDisplayName = "Ada";
  b.KeyFingerprint = Fingerprint('a');
  b.Status = "active";
  b.EnrolledAt = "2026-01-02T03:04:05Z";
  return b;
}

inline base::Time T0() { return *base::ParseRFC3339("2026-12-14T10:00:00Z"); }

// Example: checked = T0() with default validity yields ValidUntil T0 + 30 s and a 10-second sync
// interval.
inline Authorization ActiveAuthorization(base::Time checked, int64_t revision,
                                         std::chrono::nanoseconds validity = 30s) {
  Authorization a;
  a.InstallationID = kInstallationID;
  a.DeviceID = kDeviceID;
  a.State = "active";
  a.Reason = "authorized";
  a.Revision = revision;
  a.CheckedAt = base::FormatRecordTime(checked);
  a.ValidUntil = base::FormatRecordTime(checked + validity);
  a.NextSyncSeconds = 10;
  return a;
}

inline Authorization Revocation(base::Time checked, int64_t revision,
                                std::string reason = "revoked") {
  Authorization a = ActiveAuthorization(checked, revision);
  a.State = "revoked";
  a.Reason = std::move(reason);
  // Valid until the moment it was checked, so it is expired at once.
  a.ValidUntil = a.CheckedAt;
  a.NextSyncSeconds = 30;
  return a;
}

// One device: its stores, its clock and what it quarantined.
struct DeviceEnv {
  std::shared_ptr<MemoryStateStore> state = std::make_shared<MemoryStateStore>();
  FakeClock clock{T0()};
  std::mutex mu;
  std::vector<std::string> events;  // "quarantine <destination> <reason>" and test notes
  std::atomic<bool> quarantine_fails{false};

  void Note(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }

  // Each call builds a new DeviceBindingStore over the same shared state. The callback records
  // "quarantine <dest> <reason>" unless quarantine_fails is set, in which case it returns
  // ErrInjected and records nothing.
  DeviceBindingStore Store() {
    return DeviceBindingStore(
        state.get(), [this](const base::Context&, std::string_view dest, std::string_view reason) {
          if (quarantine_fails) return base::Status(base::Fail(ErrInjected));
          Note("quarantine " + std::string(dest) + " " + std::string(reason));
          return base::Ok();
        });
  }

  void SeedBinding(const ActiveBinding& b, uint64_t generation = 1) {
    // ASSERT_TRUE aborts only this helper, not the calling test body.
    ASSERT_TRUE(Store().save(base::Context::Background(), BindingState{2, b, generation}));
  }
  void SeedLogin(std::string intent, uint64_t generation, std::string installation) {
    ASSERT_TRUE(
        saveLogin(base::Context::Background(), Store(),
                  LocalLoginState{1, std::move(intent), generation, std::move(installation)}));
  }

  std::unique_ptr<DeviceAuthorization> Make() {
    DeviceAuthorizationOptions options;
    options.clock = clock.AsClock();
    // Only the token "grant-ok" is accepted, with a grant expiring 60 s after the fake clock's
    // current time; any other token gives ErrIngestGrant.
    options.ingest_grant_parser = [this](std::string_view token, base::Time, const ActiveBinding&,
                                         const Authorization&) -> base::Result<IngestGrant> {
      if (token != "grant-ok") return base::Fail(ErrIngestGrant);
      return IngestGrant{std::string(token), clock.Now() + 60s};
    };
    auto da = NewDeviceAuthorization(base::Context::Background(), Store(), std::move(options));
    // On failure this records a non-fatal test failure with the error text and returns nullptr.
    EXPECT_TRUE(da.has_value()) << (da ? "" : da.error().Text());
    return da ? std::move(*da) : nullptr;
  }

  // A device signed in and confirmed before, just started again: its stored
  // binding is "confirming" until the first answer.
  std::unique_ptr<DeviceAuthorization> MakeRestarted() {
    ActiveBinding b = MakeBinding();
    // Binding revision 1, last confirmed 60 s before T0, with a login of generation 3 whose
    // installation is the lower-cased kInstallationID.
    b.Revision = 1;
    b.LastConfirmedAt = base::FormatRecordTime(T0() - 60s);
    SeedBinding(b);
    SeedLogin("enabled", 3, ASCIILower(kInstallationID));
    return Make();
  }

  // A device signed in and confirmed: "connected" with an authorization
  // valid for 30 s.
  std::unique_ptr<DeviceAuthorization> MakeConnected() {
    auto da = MakeRestarted();
    auto [request, allowed] = da->RuntimeRequest();
    EXPECT_TRUE(allowed);
    // Applies a revision-2 authorization checked at the fake clock's current time, which lifts the
    // revision above the binding's 1.
    auto applied =
        da->Apply(base::Context::Background(), request, ActiveAuthorization(clock.Now(), 2));
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().Text());
    return da;
  }
};

// Spins (yielding) until cond holds: tests wait for another thread to reach
// a known blocking point, never for a span of time.
template <typename F>
void Await(F cond) {
  while (!cond()) std::this_thread::yield();
}

// Reads the admission lock's queues, so tests know when a thread is blocked.
class DeviceAuthorizationTestPeer {
 public:
  // Reads the private admission_ member, so tests can Await a thread until it is queued as a
  // writer or reader.
  static uint32_t WaitingWriters(DeviceAuthorization& da) { return da.admission_.WaitingWriters(); }
  static uint32_t WaitingReaders(DeviceAuthorization& da) { return da.admission_.WaitingReaders(); }
};

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_DEVICE_AUTHORIZATION_TESTING_H_
