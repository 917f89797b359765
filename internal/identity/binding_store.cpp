/*
 * Persists the device binding as a strict-JSON record under kBindingStateKey, with each binding's
 * environment kept in a separate record keyed by installation. DecodeBindingState parses strictly,
 * checks member names against the record's version, refuses "pending" in version 2 and applies
 * legacy or current-form rules. Load decodes the main record and then attaches an environment only
 * if its record names the same installation. save always writes version 2 under the current-form
 * rules. Activate loads first, so a corrupt record blocks activation, and it carries the stored
 * generation forward unchanged.
 */
#include "internal/identity/binding_store.h"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>

#include "internal/base/record.h"
#include "internal/base/strict_json.h"
#include "internal/identity/errors.h"
#include "internal/identity/text_rules.h"

namespace parvel::identity {
namespace {

namespace json = boost::json;

// The stored form of BindingState: the same members and "pending" (raw
// JSON), which earlier releases wrote and the service never writes.
struct BindingStateRecord {
  int64_t Version = 0;
  // Kept as raw JSON text and never interpreted.
  std::string Pending;
  std::optional<ActiveBinding> Active;
  uint64_t Generation = 0;

  static constexpr auto JsonMembers() {
    using base::kOmitEmpty;
    using base::Member;
    using R = BindingStateRecord;
    return base::MemberTable(Member("version", &R::Version),
                             Member("pending", &R::Pending, base::kRawJson, kOmitEmpty),
                             Member("active", &R::Active),
                             Member("generation", &R::Generation, kOmitEmpty));
  }
};

// The record that holds a binding's environment.
struct BindingEnvironmentRecord {
  std::string InstallationID;
  std::string Environment;

  static constexpr auto JsonMembers() {
    return base::MemberTable(
        base::Member("installationId", &BindingEnvironmentRecord::InstallationID),
        base::Member("environment", &BindingEnvironmentRecord::Environment));
  }
};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Non-empty, at most kMaxEnvironmentBytes bytes, and no surrounding space.
bool ValidEnvironment(std::string_view env) {
  return !env.empty() && env.size() <= kMaxEnvironmentBytes && !HasSurroundingSpace(env);
}

// Member names of the stored binding checked exactly against the record's
// version, so that a field of the other version cannot slip in under a
// case-folded name.
bool validStoredBindingFields(int64_t version, const json::value* active) {
  using B = ActiveBinding;
  static constexpr auto kTable = B::JsonMembers();
  static constexpr auto kNames = kTable.Keys();
  static constexpr std::array<std::string_view, 2> kVersion1Only = {
      kTable.KeyOf(&B::MemberID), kTable.KeyOf(&B::OrganizationID)};
  static constexpr std::array<std::string_view, 3> kVersion2Only = {
      kTable.KeyOf(&B::Auth0UserID),
      kTable.KeyOf(&B::UserDisplayName),
      kTable.KeyOf(&B::Auth0OrganizationID)};
  // A missing or null "active" passes; any other value that is not an object fails.
  if (active == nullptr || active->is_null()) return true;
  const json::object* obj = active->if_object();
  if (obj == nullptr) return false;
  for (const auto& member : *obj) {
    std::string_view name = member.key();
    // Names must match a declared key exactly, so a case-folded variant such as "MemberId" is
    // refused.
    if (!OneOf(kNames, name)) return false;
    if (OneOf(kVersion1Only, name)) {
      // For example, "memberId" in a version 2 record fails here, and "auth0UserId" in a version 1
      // record fails below.
      if (version != 1) return false;
    } else if (OneOf(kVersion2Only, name)) {
      const json::string* s = member.value().if_string();
      // Version-2-only members must also be non-empty strings, so an explicit "" or null is
      // refused.
      if (version != 2 || s == nullptr || s->empty()) return false;
    }
  }
  return true;
}

// The environment stored for binding, or empty when the record is missing,
// oversized, undecodable or for another installation.
std::string EnvironmentFrom(std::string_view bytes, const ActiveBinding& binding) {
  // The size cap is checked before parsing, so an oversized record is never decoded.
  if (bytes.size() > kMaxEnvironmentRecordBytes) return {};
  auto record = base::FromStrictJson<BindingEnvironmentRecord>(bytes, errPairingRequest);
  // The installation ID is compared exactly, with no case folding.
  if (!record || record->InstallationID != binding.InstallationID ||
      !ValidEnvironment(record->Environment)) {
    return {};
  }
  return record->Environment;
}

}  // namespace

// Lower-casing the ID makes IDs that differ only in case share one environment record.
std::string BindingEnvironmentKey(std::string_view installation_id) {
  return std::string(kBindingEnvironmentKeyPrefix) + ASCIILower(installation_id);
}

std::string EncodeBindingState(const BindingState& state) {
  // Pending is always empty and so omitted, and Active is encoded through its member table, so
  // Environment is never part of this record.
  return base::ToJson(BindingStateRecord{state.Version, {}, state.Active, state.Generation});
}

base::Result<BindingState> DecodeBindingState(std::string_view bytes) {
  auto v = base::DecodeStrictJSON(bytes, ErrBindingState);
  if (!v) return base::Fail(ErrBindingState);
  BindingStateRecord record;
  if (!base::ReadStrictJson(*v, record)) return base::Fail(ErrBindingState);
  static constexpr std::string_view kActive =
      BindingStateRecord::JsonMembers().KeyOf(&BindingStateRecord::Active);
  if (!validStoredBindingFields(record.Version, base::FindJSONMember(*v, kActive))) {
    return base::Fail(ErrBindingState);
  }
  // The service never writes "pending"; in a current record it is foreign.
  if (record.Version == 2 && !record.Pending.empty()) return base::Fail(ErrBindingState);
  bool valid = false;
  // Any version other than 1 or 2 leaves valid false and fails, even when no binding is present.
  if (record.Version == 1) {
    valid = !record.Active || validLegacyBinding(*record.Active);
  } else if (record.Version == 2) {
    valid = !record.Active || validActiveBinding(*record.Active);
  }
  if (!valid) return base::Fail(ErrBindingState);
  return BindingState{record.Version, std::move(record.Active), record.Generation};
}

base::Result<BindingState> DeviceBindingStore::Load(const base::Context& ctx) const {
  if (state_ == nullptr) return base::Fail(ErrBindingState);
  auto stored = state_->Get(ctx, kBindingStateKey);
  if (!stored) return base::Fail(ErrBindingState);
  // An absent record gives the default empty state, while a read error above fails.
  if (!stored->has_value()) return BindingState{};
  const std::string& bytes = **stored;
  // A stored value that is empty or larger than kMaxBindingRecordBytes is refused before decoding.
  if (bytes.empty() || bytes.size() > kMaxBindingRecordBytes) return base::Fail(ErrBindingState);
  PARVEL_ASSIGN_OR_RETURN(BindingState state, DecodeBindingState(bytes));
  if (!state.Active) return state;

  PARVEL_ASSIGN_OR_RETURN(auto env,
                          state_->Get(ctx, BindingEnvironmentKey(state.Active->InstallationID)));
  // A failed environment read is returned as an error, but a missing, mismatched or malformed
  // environment record just leaves Environment empty.
  if (env) state.Active->Environment = EnvironmentFrom(*env, *state.Active);
  return state;
}

base::Status DeviceBindingStore::Activate(const base::Context& ctx, const ActiveBinding& binding) {
  // Only an active binding in the current form can be activated.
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
  // The version is forced to 2 whatever the caller passed in.
  written.Version = 2;
  std::string bytes = EncodeBindingState(written);
  // The size limit is checked on the encoded bytes, so a record that would fail Load's size check
  // is never written.
  if (bytes.size() > kMaxBindingRecordBytes) return base::Fail(ErrBindingState);
  return state_->Put(ctx, kBindingStateKey, bytes);
}

base::Status DeviceBindingStore::saveEnvironment(const base::Context& ctx,
                                                 const ActiveBinding& binding) {
  // An empty environment writes nothing and still succeeds.
  if (binding.Environment.empty()) return base::Ok();
  if (state_ == nullptr || !ValidEnvironment(binding.Environment)) {
    return base::Fail(ErrBindingState);
  }
  return state_->Put(
      ctx, BindingEnvironmentKey(binding.InstallationID),
      base::ToJson(BindingEnvironmentRecord{binding.InstallationID, binding.Environment}));
}

}  // namespace parvel::identity
