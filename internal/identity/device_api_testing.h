// Test fixtures for the device API client and the pairing coordinator: a
// private trace folder of the test's own, a device that pairs with the fake
// control plane, and the fake itself.
#ifndef PARVEL_INTERNAL_IDENTITY_DEVICE_API_TESTING_H_
#define PARVEL_INTERNAL_IDENTITY_DEVICE_API_TESTING_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/debug_trace.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/identity/binding.h"
#include "internal/identity/device_key.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/errors.h"
#include "internal/identity/pairing_client.h"
#include "internal/identity/pairing_lifecycle.h"
#include "tests/fakes/control_plane.h"

namespace parvel::identity {

// Points the private runtime folder (and so every debug trace) at a folder
// of the test's own for its lifetime.
class TraceFolder {
 public:
  TraceFolder() : dir_(*base::MakeTempDir("parvel-traces")), env_("XDG_RUNTIME_DIR", dir_) {}
  ~TraceFolder() { (void)base::RemoveAll(dir_); }
  // The trace's text, or "" when it does not exist.
  std::string Read(std::string_view name) const {
    auto text = base::ReadFileNoFollow(dir_ + "/parvel/" + std::string(name));
    return text ? *text : "";
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  base::ScopedEnv env_;
};

inline constexpr char kTestDeviceID[] = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

inline EnrollmentSystem TestSystem() { return {"linux", "12", "6.1.0", "amd64", "test-model"}; }

// A device key and the enrollment requests made with it.
struct TestDevice {
  base::SecretBytes key = std::move(*GenerateDeviceKey());

  EnrollmentRequest Request() const {
    auto r = NewPairingRequest(kTestDeviceID, *randomUUID(), key, "1.0.5", TestSystem());
    EXPECT_TRUE(r);
    return *r;
  }
};

inline std::shared_ptr<PairingHTTPClient> ClientOf(const fakes::FakeControlPlane& fake,
                                                   Clock now = nullptr) {
  auto client = NewPairingHTTPClient(fake.URL(), nullptr, std::move(now));
  EXPECT_TRUE(client);
  return *client;
}

// Pairs device at the fake: create, approve, claim. The binding as the
// lifecycle would store it.
inline ActiveBinding PairAtFake(PairingHTTPClient& client, fakes::FakeControlPlane& fake,
                                const TestDevice& device) {
  const EnrollmentRequest request = device.Request();
  auto start = client.Create(base::Context::Background(), request);
  EXPECT_TRUE(start) << (start ? "" : start.error().Text());
  if (!start) return {};
  EXPECT_TRUE(fake.Approve(start->PairingID));
  auto claim = client.Claim(base::Context::Background(), *start, device.key);
  EXPECT_TRUE(claim) << (claim ? "" : claim.error().Text());
  if (!claim || !claim->Binding) return {};
  auto binding = NewActiveBinding(request, *claim->Binding, base::Now());
  EXPECT_TRUE(binding);
  return binding ? *binding : ActiveBinding{};
}

// The reason of a pairing failure, or what else the error is.
inline std::string ReasonOf(const base::Error& err) {
  auto failure = AsPairingFailure(err);
  return failure ? failure->ReasonCode : "not a pairing failure: " + err.Text();
}

// Every request the fake refused, with why.
inline std::string Refusals(fakes::FakeControlPlane& fake) {
  std::string out;
  for (const auto& r : fake.Requests()) {
    if (!r.refusal.empty()) out += r.path + ": " + r.refusal + "\n";
  }
  return out;
}

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_DEVICE_API_TESTING_H_
