#include "internal/identity/binding_store.h"

#include <array>
#include <boost/json/value.hpp>

#include "internal/base/json_writer.h"
#include "internal/base/strict_json.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 14> kBindingNames = {
    "installationId",      "deviceId",        "organizationId",  "organizationName", "memberId",
    "auth0OrganizationId", "auth0UserId",     "userDisplayName", "keyFingerprint",   "status",
    "enrolledAt",          "lastConfirmedAt", "revision",        "terminalReason"};

constexpr std::array<std::string_view, 9> kCommonNames = {
    "status",         "deviceId",       "revision",        "enrolledAt",      "installationId",
    "keyFingerprint", "terminalReason", "lastConfirmedAt", "organizationName"};
constexpr std::array<std::string_view, 2> kVersion1Names = {"memberId", "organizationId"};
constexpr std::array<std::string_view, 3> kVersion2Names = {"auth0UserId", "userDisplayName",
                                                            "auth0OrganizationId"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool ValidEnvironment(std::string_view env) {
  return !env.empty() && env.size() <= kMaxEnvironmentBytes && !HasSurroundingSpace(env);
}

// Member names of the stored binding checked exactly against the record's
// version, so that a field of the other version cannot slip in under a
// case-folded name.
bool validStoredBindingFields(int64_t version, const json::value* active) {
  if (active == nullptr || active->is_null()) return true;
  const json::object* obj = active->if_object();
  if (obj == nullptr) return false;
  for (const auto& member : *obj) {
    std::string_view name = member.key();
    if (OneOf(kCommonNames, name)) continue;
    if (version == 1 && OneOf(kVersion1Names, name)) continue;
    if (version == 2 && OneOf(kVersion2Names, name)) {
      const json::string* s = member.value().if_string();
      if (s != nullptr && !s->empty()) continue;
    }
    return false;
  }
  return true;
}

base::Result<ActiveBinding> DecodeBinding(const json::value& v) {
  auto rec = base::JSONRecord::Read(
      v, std::span<const std::string_view>(kBindingNames.data(), kBindingNames.size()));
  if (!rec) return base::Fail(ErrBindingState);
  ActiveBinding b;
  bool ok =
      rec->String("installationId", b.InstallationID) && rec->String("deviceId", b.DeviceID) &&
      rec->String("organizationId", b.OrganizationID) &&
      rec->String("organizationName", b.OrganizationName) && rec->String("memberId", b.MemberID) &&
      rec->String("auth0OrganizationId", b.Auth0OrganizationID) &&
      rec->String("auth0UserId", b.Auth0UserID) &&
      rec->String("userDisplayName", b.UserDisplayName) &&
      rec->String("keyFingerprint", b.KeyFingerprint) && rec->String("status", b.Status) &&
      rec->String("enrolledAt", b.EnrolledAt) &&
      rec->String("lastConfirmedAt", b.LastConfirmedAt) && rec->Int64("revision", b.Revision) &&
      rec->String("terminalReason", b.TerminalReason);
  if (!ok) return base::Fail(ErrBindingState);
  return b;
}

// The environment stored for binding, or empty when the record is missing,
// oversized, undecodable or for another installation.
std::string EnvironmentFrom(std::string_view bytes, const ActiveBinding& binding) {
  if (bytes.size() > kMaxEnvironmentRecordBytes) return {};
  auto v = base::DecodeStrictJSON(bytes, errPairingRequest);
  if (!v) return {};
  auto rec = base::JSONRecord::Read(*v, {"installationId", "environment"});
  if (!rec) return {};
  std::string installation, environment;
  if (!rec->String("installationId", installation) || !rec->String("environment", environment)) {
    return {};
  }
  if (installation != binding.InstallationID || !ValidEnvironment(environment)) return {};
  return environment;
}

}  // namespace

std::string BindingEnvironmentKey(std::string_view installation_id) {
  return std::string(kBindingEnvironmentKeyPrefix) + ASCIILower(installation_id);
}

base::Result<BindingState> DecodeBindingState(std::string_view bytes) {
  auto v = base::DecodeStrictJSON(bytes, ErrBindingState);
  if (!v) return base::Fail(ErrBindingState);
  auto rec = base::JSONRecord::Read(*v, {"version", "pending", "active", "generation"});
  if (!rec) return base::Fail(ErrBindingState);
  BindingState state;
  state.Version = 0;
  if (!rec->Int64("version", state.Version) || !rec->Uint64("generation", state.Generation)) {
    return base::Fail(ErrBindingState);
  }
  const json::value* active = rec->Get("active");
  if (!validStoredBindingFields(state.Version, active)) return base::Fail(ErrBindingState);
  // The service never writes "pending"; in a current record it is foreign.
  if (state.Version == 2 && rec->Get("pending") != nullptr) return base::Fail(ErrBindingState);
  if (active != nullptr && !active->is_null()) {
    PARVEL_ASSIGN_OR_RETURN(state.Active, DecodeBinding(*active));
  }
  bool valid = false;
  if (state.Version == 1) {
    valid = !state.Active || validLegacyBinding(*state.Active);
  } else if (state.Version == 2) {
    valid = !state.Active || validActiveBinding(*state.Active);
  }
  if (!valid) return base::Fail(ErrBindingState);
  return state;
}

base::Result<BindingState> DeviceBindingStore::Load(const base::Context& ctx) const {
  if (state_ == nullptr) return base::Fail(ErrBindingState);
  auto stored = state_->Get(ctx, kBindingStateKey);
  if (!stored) return base::Fail(ErrBindingState);
  if (!stored->has_value()) return BindingState{};
  const std::string& bytes = **stored;
  if (bytes.empty() || bytes.size() > kMaxBindingRecordBytes) return base::Fail(ErrBindingState);
  PARVEL_ASSIGN_OR_RETURN(BindingState state, DecodeBindingState(bytes));
  if (!state.Active) return state;

  PARVEL_ASSIGN_OR_RETURN(auto env,
                          state_->Get(ctx, BindingEnvironmentKey(state.Active->InstallationID)));
  if (env) state.Active->Environment = EnvironmentFrom(*env, *state.Active);
  return state;
}

base::Status DeviceBindingStore::Activate(const base::Context& ctx, const ActiveBinding& binding) {
  if (binding.Status != kBindingActive || !validActiveBinding(binding)) {
    return base::Fail(ErrBindingState);
  }
  PARVEL_ASSIGN_OR_RETURN(BindingState stored, Load(ctx));
  return save(ctx, BindingState{2, binding, stored.Generation});
}

base::Status DeviceBindingStore::save(const base::Context& ctx, const BindingState& state) {
  if (state_ == nullptr) return base::Fail(ErrBindingState);
  if (state.Active && !validActiveBinding(*state.Active)) return base::Fail(ErrBindingState);
  BindingState written = state;
  written.Version = 2;
  std::string bytes = EncodeBindingState(written);
  if (bytes.size() > kMaxBindingRecordBytes) return base::Fail(ErrBindingState);
  return state_->Put(ctx, kBindingStateKey, bytes);
}

base::Status DeviceBindingStore::saveEnvironment(const base::Context& ctx,
                                                 const ActiveBinding& binding) {
  if (binding.Environment.empty()) return base::Ok();
  if (state_ == nullptr || !ValidEnvironment(binding.Environment)) {
    return base::Fail(ErrBindingState);
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("installationId").String(binding.InstallationID);
  w.Key("environment").String(binding.Environment);
  w.EndObject();
  return state_->Put(ctx, BindingEnvironmentKey(binding.InstallationID), w.str());
}

}  // namespace parvel::identity
