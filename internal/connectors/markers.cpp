// Restart markers, the readers of the ownership evidence, and the clearing
// of markers by telemetry evidence.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/connectors/configurator.h"

namespace parvel::connectors {
namespace {

// The stored form of a restart marker.
struct markerValue {
  // The marker's creation time as record-time text, parsed back with ParseRFC3339 on read.
  std::string created_at;

  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("created_at", &markerValue::created_at));
  }
};

std::optional<std::string> markerKey(std::string_view connector_id) {
  // Connectors with a rank above 2 have no marker key; every caller turns the missing key into
  // ErrConfigPermission or false.
  if (connectorRank(connector_id) > 2) return std::nullopt;
  return std::string(kRestartMarkerPrefix) + std::string(connector_id);
}

// Keeps the underlying store error as the cause while giving it the ErrConfigPermission kind.
base::Error permission(const base::Error& cause) {
  return base::WrapKind(ErrConfigPermission, cause);
}

// What a stored marker says.
enum class markerState { kAbsent, kValid, kStale };
struct markerRead {
  markerState state = markerState::kAbsent;
  base::Time createdAt{};
};

bool validRole(std::string_view role) {
  return role == "telemetry" || role == "hook" || role == "settings" || role == "control";
}

// The role must be one of four words; "backup" and "absent" are allowed for any of them, "handoff"
// and "development" for every role but "control". The digest must be non-empty, size non-negative
// and modification time nonzero, and applied_digest either empty or 64 hex characters that decode.
bool validEvidence(std::string_view role, const managedMarkerEvidence& e) {
  if (!validRole(role)) return false;
  const bool file_kind = e.kind == "backup" || e.kind == "absent";
  const bool handoff_kind = e.kind == "handoff" || e.kind == "development";
  if (!file_kind && !(handoff_kind && role != "control")) return false;
  if (e.digest.empty() || e.size < 0 || e.modified_nano == 0) return false;
  return e.applied_digest.empty() ||
         (e.applied_digest.size() == 64 && base::HexDecode(e.applied_digest).has_value());
}

}  // namespace

bool Configurator::validRestartMarkerTime(base::Time at, base::Time now) {
  if (base::IsZero(at) || base::IsZero(now)) return false;
  // Accepts times from kMarkerMaxAge before now to kMarkerMaxAhead after it, both ends inclusive;
  // a zero on either side is refused.
  return at >= now - kMarkerMaxAge && at <= now + kMarkerMaxAhead;
}

base::Status Configurator::writeRestartMarker(const base::Context& ctx,
                                              std::string_view connector_id, base::Time at) {
  const auto key = markerKey(connector_id);
  // An unknown connector, a missing store and a time outside the window are all refused as
  // ErrConfigPermission before anything is written.
  if (!key || !config_.SecureStore || !validRestartMarkerTime(at, now())) {
    return base::Fail(ErrConfigPermission);
  }
  const std::string value = base::ToJson(markerValue{base::FormatRecordTime(at)});
  // Checked before writing so no marker is saved that the readers' kMaxMarkerBytes limit would
  // reject.
  if (value.size() > kMaxMarkerBytes) return base::Fail(ErrConfigPermission);
  if (auto put = config_.SecureStore->Put(ctx, *key, value); !put) {
    return base::Fail(permission(put.error()));
  }
  return base::Ok();
}

base::Result<markerSnapshot> Configurator::snapshotRestartMarker(const base::Context& ctx,
                                                                 std::string_view connector_id) {
  const auto key = markerKey(connector_id);
  if (!key || !config_.SecureStore) return base::Fail(ErrConfigPermission);
  auto stored = config_.SecureStore->Get(ctx, *key);
  if (!stored) {
    // A missing marker gives an empty snapshot with present false, so restoring it later deletes
    // the marker.
    if (base::Is(stored.error(), platform::ErrSecureValueNotFound)) return markerSnapshot{};
    return base::Fail(permission(stored.error()));
  }
  if (stored->size() > kMaxMarkerBytes) return base::Fail(ErrConfigPermission);
  return markerSnapshot{std::string(stored->view()), true};
}

base::Status Configurator::restoreRestartMarker(const base::Context& ctx,
                                                std::string_view connector_id,
                                                const markerSnapshot& snapshot) {
  // A snapshot taken while no marker existed is restored by clearing the key.
  if (!snapshot.present) return clearRestartMarker(ctx, connector_id);
  const auto key = markerKey(connector_id);
  if (!key || !config_.SecureStore) return base::Fail(ErrConfigPermission);
  if (auto put = config_.SecureStore->Put(ctx, *key, snapshot.bytes); !put) {
    return base::Fail(permission(put.error()));
  }
  return base::Ok();
}

base::Status Configurator::clearRestartMarker(const base::Context& ctx,
                                              std::string_view connector_id) {
  const auto key = markerKey(connector_id);
  if (!key || !config_.SecureStore) return base::Fail(ErrConfigPermission);
  auto deleted = config_.SecureStore->Delete(ctx, *key);
  // A marker that was already missing counts as cleared.
  if (!deleted && !base::Is(deleted.error(), platform::ErrSecureValueNotFound)) {
    return base::Fail(permission(deleted.error()));
  }
  return base::Ok();
}

namespace {

base::Result<markerRead> loadMarker(const base::Context& ctx, platform::SecureStore* store,
                                    const std::optional<std::string>& key, base::Time now) {
  // Not found reads as kAbsent; empty or oversized bytes, a non-object, an unreadable created_at
  // or an unparsable time all fail with ErrConfigPermission.
  if (!key || store == nullptr) return base::Fail(ErrConfigPermission);
  auto stored = store->Get(ctx, *key);
  if (!stored) {
    if (base::Is(stored.error(), platform::ErrSecureValueNotFound)) return markerRead{};
    return base::Fail(permission(stored.error()));
  }
  if (stored->empty() || stored->size() > kMaxMarkerBytes) return base::Fail(ErrConfigPermission);
  auto value = base::ParseOneJsonValue(stored->view());
  markerValue marker;
  if (!value || !value->is_object() ||
      !base::ReadJson(*value, marker, base::UnknownMembers::kIgnore)) {
    return base::Fail(ErrConfigPermission);
  }
  auto at = base::ParseRFC3339(marker.created_at);
  if (!at) return base::Fail(ErrConfigPermission);
  // A time outside the window is still returned, marked kStale, so callers can clear the marker
  // instead of failing.
  if (!Configurator::validRestartMarkerTime(*at, now)) return markerRead{markerState::kStale, *at};
  return markerRead{markerState::kValid, *at};
}

}  // namespace

base::Result<restartMarker> Configurator::readRestartMarker(const base::Context& ctx,
                                                            std::string_view connector_id) {
  PARVEL_ASSIGN_OR_RETURN(const markerRead read, loadMarker(ctx, config_.SecureStore.get(),
                                                            markerKey(connector_id), now()));
  // Stale and absent markers both come back as an empty restartMarker.
  if (read.state != markerState::kValid) return restartMarker{};
  return restartMarker{read.createdAt, true};
}

bool Configurator::RecordConnectorEvidence(const base::Context& ctx, std::string_view connector_id,
                                           base::Time received) {
  // Returns true only when a marker was actually cleared; any refusal or store failure returns
  // false.
  if (!config_.SecureStore || ctx.Done() || base::IsZero(received)) return false;
  const auto key = markerKey(connector_id);
  if (!key) return false;
  // Holding applyMu_ makes the load and the clear one step against other code that holds the same
  // lock.
  std::lock_guard lock(applyMu_);
  auto read = loadMarker(ctx, config_.SecureStore.get(), key, now());
  if (!read) return false;
  // A stale marker already reads as absent; the evidence removes it.
  const bool clear = read->state == markerState::kStale ||
                     (read->state == markerState::kValid && received > read->createdAt);
  // Evidence must be strictly later than the marker: evidence stamped at the creation time leaves
  // a valid marker in place.
  return clear && clearRestartMarker(ctx, connector_id).has_value();
}

// The result is dropped; whether a Copilot marker was cleared is not reported to the caller.
void Configurator::RecordCopilotEvidence(const base::Context& ctx, base::Time received) {
  (void)RecordConnectorEvidence(ctx, kGitHubCopilot, received);
}

base::Result<ownershipRecord> Configurator::managedMarkerOwnership(const base::Context& ctx,
                                                                   std::string_view connector_id) {
  if (!config_.SecureStore) return base::Fail(ErrConfigPermission);
  // Ownership records use kOwnershipPrefix keys built from any connector id, without markerKey's
  // rank check.
  auto stored =
      config_.SecureStore->Get(ctx, std::string(kOwnershipPrefix) + std::string(connector_id));
  if (!stored) {
    if (base::Is(stored.error(), platform::ErrSecureValueNotFound)) return ownershipRecord{};
    return base::Fail(permission(stored.error()));
  }
  auto value = base::ParseOneJsonValue(stored->view());
  if (!value) return base::Fail(namedError(ErrConfigConflict, "ownership evidence is unreadable"));
  ownershipRecord record;
  // A stored JSON null reads as an empty record, just like a missing value.
  if (value->is_null()) return record;
  if (!value->is_object()) {
    return base::Fail(namedError(ErrConfigConflict, "ownership evidence is unreadable"));
  }
  for (const auto& [role, entry] : value->as_object()) {
    managedMarkerEvidence evidence;
    if (!base::ReadJson(entry, evidence, base::UnknownMembers::kIgnore)) {
      return base::Fail(namedError(ErrConfigConflict, "ownership evidence is unreadable"));
    }
    record.insert_or_assign(std::string(role), std::move(evidence));
  }
  // All roles are read before any is validated; one invalid entry rejects the whole record.
  for (const auto& [role, evidence] : record) {
    if (!validEvidence(role, evidence)) {
      return base::Fail(namedError(ErrConfigConflict, "ownership evidence is invalid"));
    }
  }
  return record;
}

base::Result<sideFile> Configurator::readMarker(const std::string& path, std::string_view kind) {
  PARVEL_ASSIGN_OR_RETURN(std::string bytes,
                          base::ReadRegularFile(path, kMaxTargetBytes, base::FinalLink::kFollow));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::SysError("stat", path, errno));
  sideFile out;
  out.evidence.kind = std::string(kind);
  out.evidence.digest = digestData(bytes);
  // The digest comes from the bytes read, while size and modification time come from stat; e.g.
  // tv_sec 2 with tv_nsec 5 gives modified_nano 2000000005.
  out.evidence.size = static_cast<int64_t>(st.st_size);
  out.evidence.modified_nano =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.bytes = std::move(bytes);
  return out;
}

base::Result<bool> Configurator::markerEvidenceMatches(const std::string& path,
                                                       const managedMarkerEvidence& wanted) {
  auto found = readMarker(path, wanted.kind);
  if (!found) {
    // A marker file that does not exist is a mismatch, not an error.
    if (base::IsNotExist(found.error())) return false;
    return base::Fail(found.error());
  }
  const managedMarkerEvidence& e = found->evidence;
  // kind is not compared; digest, size and nanosecond modification time must all equal the
  // recorded evidence.
  return e.digest == wanted.digest && e.size == wanted.size &&
         e.modified_nano == wanted.modified_nano;
}

std::string Configurator::markerPath(std::string_view path, std::string_view kind) {
  if (kind == "absent") return absentMarkerPath(path);
  if (kind == "backup") return backupPath(path);
  // "handoff", "development" and any other kind all map to the development backup path.
  return developmentBackupPath(path);  // "handoff", "development"
}

base::Status Configurator::removeMatchingMarker(const std::string& path,
                                                const managedMarkerEvidence& evidence) const {
  PARVEL_ASSIGN_OR_RETURN(const bool matches, markerEvidenceMatches(path, evidence));
  // A marker that no longer matches its evidence is left in place and counts as success.
  if (!matches) return base::Ok();
  // The path is checked as owned by the transaction before unlinking.
  PARVEL_RETURN_IF_ERROR(transaction_.checkOwned(path, true));
  if (::unlink(path.c_str()) != 0) return base::Fail(base::SysError("remove", path, errno));
  // A removal lost in a crash would bring the stale marker back.
  return transaction_.syncDir(base::ParentDir(path));
}

// SHA-256 in hex, 64 characters, the length validEvidence requires of applied_digest.
std::string Configurator::digestData(std::string_view bytes) { return base::SHA256Hex(bytes); }

base::Result<bool> Configurator::hasLegacyPromptHookMode(const base::Context& ctx,
                                                         std::string_view connector_id) {
  if (!config_.SecureStore) return base::Fail(ErrConfigPermission);
  auto stored =
      config_.SecureStore->Get(ctx, std::string(kHookModePrefix) + std::string(connector_id));
  if (!stored) {
    // A missing record means the legacy mode is off.
    if (base::Is(stored.error(), platform::ErrSecureValueNotFound)) return false;
    return base::Fail(permission(stored.error()));
  }
  // Only the exact text "1" counts as set; anything else stored is a conflict.
  if (stored->view() == "1") return true;
  return base::Fail(namedError(ErrConfigConflict, "legacy hook mode record is invalid"));
}

}  // namespace parvel::connectors
