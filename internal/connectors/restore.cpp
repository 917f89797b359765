// Restore of a connector's managed configuration: GitHub Copilot through
// its launch-environment controller; Codex and Claude Code from the backup
// marker beside the file, or, for a connector configured in the legacy
// prompt-hook mode, by a semantic restore that strips only the service's
// settings (or restores a file exactly from a side file whose evidence
// holds) with rollback of every file on any failure.
//
// A restore forgets the service's state for the connector: its bearer, its
// restart marker, its configured target, and the side files with their
// evidence. The side files must go with the file's restore: a backup kept
// past it would be taken for the file's original by the next apply, and the
// restore after that would write back bytes from before the first one,
// losing every edit the user made in between.
#include <algorithm>

#include "internal/connectors/configurator.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::connectors {
namespace {

constexpr std::string_view kRestored = "restored";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kVerifyPersistence = "verify_configuration_persistence";

ConnectorOutcome restored(std::string_view id, std::string_view recovery = {}) {
  return {connectorResult(id, kRestored, recovery), base::Ok()};
}

ConnectorOutcome failed(std::string_view id, std::string_view recovery, base::Error err) {
  return {connectorResult(id, kFailed, recovery), base::Fail(std::move(err))};
}

ConnectorOutcome failedFor(std::string_view id, const base::Error& err) {
  return failed(id, recoveryFor(err), err);
}

// The named error of a recovery word.
const base::Error& namedFor(std::string_view word) {
  if (word == "CONFIG_CHANGED") return ErrConfigChanged;
  if (word == "CONFIG_PERMISSION") return ErrConfigPermission;
  return ErrConfigConflict;
}

}  // namespace

// One planned write of the semantic restore.
struct Configurator::restoreWrite {
  managedTarget target;
  targetState state;    // as read now; the write happens only while it holds
  targetState applied;  // after the write
  std::string before;   // to undo the write
  std::string next;
  bool empty = false;   // the removal left an empty document
  bool remove = false;  // the file is deleted instead of written
  bool exact = false;   // next is a side file's verified content
};

base::Result<contracts::ConnectorConfigureResult> Configurator::Restore(
    const base::Context& ctx, const contracts::ConnectorRestoreRequest& request) {
  ConnectorOutcome out = RestoreConnector(ctx, request);
  if (out.status) return std::move(out.result);
  // The answer's contract error agrees with the failed result's word.
  const base::Error& err = out.status.error();
  if (recoveryFor(err) == out.result.recovery) return base::Fail(err);
  return base::Fail(base::WrapKind(namedFor(out.result.recovery), err));
}

ConnectorOutcome Configurator::RestoreConnector(const base::Context& ctx,
                                                const contracts::ConnectorRestoreRequest& request) {
  std::lock_guard lock(applyMu_);
  const std::string& id = request.connector_id;
  if (auto valid = validateConnectorIDs({id}); !valid) {
    return failed(id, "CONFIG_CONFLICT", valid.error());
  }
  if (request.if_configured) {
    auto configured = hasConfiguredState(ctx, id);
    if (!configured) return failedFor(id, configured.error());
    if (!*configured) return restored(id);
  }
  if (id == kGitHubCopilot) return restoreCopilot(ctx);
  if (!config_.SecureStore)
    return failed(id, "CONFIG_PERMISSION", base::Error("secure store is required"));
  auto legacy = hasLegacyPromptHookMode(ctx, id);
  if (!legacy) return failedFor(id, legacy.error());
  if (*legacy) return restoreManagedTargets(ctx, id);
  return restoreFromBackup(ctx, id);
}

base::Result<bool> Configurator::hasConfiguredState(const base::Context& ctx,
                                                    std::string_view connector_id) {
  platform::SecureStore* store = config_.SecureStore.get();
  if (store == nullptr) return base::Fail(ErrConfigPermission);
  if (connectorRank(connector_id) > 2) return base::Fail(ErrConfigConflict);
  std::vector<std::string_view> prefixes = {kRestartMarkerPrefix};
  if (connector_id != kGitHubCopilot) {
    prefixes = {kConfiguredTargetPrefix, kHookModePrefix, kOwnershipPrefix, kRestartMarkerPrefix};
  }
  for (std::string_view prefix : prefixes) {
    auto value = store->Get(ctx, std::string(prefix) + std::string(connector_id));
    if (value) return true;
    if (!base::Is(value.error(), platform::ErrSecureValueNotFound)) {
      return base::Fail(base::WrapKind(ErrConfigPermission, value.error()));
    }
  }
  auto bearer = otelreceiver::ReadCredential(ctx, store, connector_id);
  if (bearer) return true;
  if (base::Is(bearer.error(), platform::ErrSecureValueNotFound)) return false;
  return base::Fail(base::WrapKind(ErrConfigPermission, bearer.error()));
}

ConnectorOutcome Configurator::restoreCopilot(const base::Context& ctx) {
  const std::string_view id = kGitHubCopilot;
  platform::SecureStore* store = config_.SecureStore.get();
  if (store == nullptr || !config_.CopilotEnvironment) {
    return failed(id, "CONFIG_PERMISSION", ErrConfigPermission);
  }
  auto bearer = otelreceiver::ReadCredential(ctx, store, id);
  if (!bearer || bearer->empty()) return failed(id, "CONFIG_PERMISSION", ErrConfigPermission);
  if (auto put_back =
          config_.CopilotEnvironment->Restore(ctx, config_.ReceiverEndpoint, bearer->view());
      !put_back) {
    if (base::Is(put_back.error(), github_copilot::ErrEnvironmentConflict)) {
      return failed(id, "CONFIG_CONFLICT", base::WrapKind(ErrConfigConflict, put_back.error()));
    }
    return failed(id, "CONFIG_PERMISSION", base::WrapKind(ErrConfigPermission, put_back.error()));
  }
  // The environment stays restored when the records cannot be removed.
  if (auto cleared = clearRestartMarker(ctx, id); !cleared) {
    return failed(id, "CONFIG_PERMISSION", cleared.error());
  }
  if (auto deleted = deleteToken(ctx, id); !deleted) {
    return failed(id, "CONFIG_PERMISSION", deleted.error());
  }
  return restored(id);
}

ConnectorOutcome Configurator::restoreFromBackup(const base::Context& ctx, std::string_view id) {
  auto target = restoreTarget(ctx, id);
  if (!target) return failedFor(id, target.error());
  const std::string& path = target->path;
  if (auto owned = transaction_.checkOwned(path, true); !owned) return failedFor(id, owned.error());
  auto current = inspectTarget(path);
  if (!current) return failedFor(id, current.error());

  // Only the service's own configuration, bound to its bearer, is put back.
  const connectorHandler* h = handler(id);
  auto bearer = otelreceiver::LoadCredential(ctx, config_.SecureStore.get(), id);
  if (!bearer || h == nullptr || !h->managed ||
      !h->managed(current->bytes, config_.ReceiverEndpoint, bearer->view())) {
    return failed(id, "CONFIG_CONFLICT",
                  namedError(ErrConfigConflict, "target is not Parvel-managed"));
  }

  const restoredChange change = restore(transaction_, path);
  if (!change.status && !change.changed) return failedFor(id, change.status.error());

  if (auto deleted = deleteToken(ctx, id); !deleted) {
    // A file without the service's configuration but with its bearer
    // would be unowned: the configuration goes back in.
    auto now_read = inspectTarget(path);
    if (!now_read) {
      return failed(id, "CONFIG_PERMISSION", base::Join(deleted.error(), now_read.error()));
    }
    const fileChange undo = replaceWithoutBackup(transaction_, now_read->state, current->bytes);
    if (undo.status || undo.changed) return failed(id, "CONFIG_PERMISSION", deleted.error());
    return failed(id, "CONFIG_PERMISSION", base::Join(deleted.error(), undo.status.error()));
  }

  bool verify = !change.status;  // the folder flush failed
  verify |= !clearRestartMarker(ctx, id);
  verify |= target->stored && !clearConfiguredTarget(ctx, id);
  verify |= !forgetRestoredSideFiles(ctx, id, path, change.marker);
  return restored(id, verify ? kVerifyPersistence : "");
}

base::Status Configurator::forgetRestoredSideFiles(const base::Context& ctx, std::string_view id,
                                                   const std::string& primary,
                                                   const targetState& restoredFrom) {
  std::optional<base::Error> collected;
  // The marker restored from, while it still holds what was restored.
  if (const fileChange gone = deleteExpected(transaction_, restoredFrom); !gone.status) {
    joinError(collected, gone.status.error());
  }
  auto evidence = managedMarkerOwnership(ctx, id);
  if (!evidence) return base::Fail(evidence.error());
  for (const roleTarget& file : connectorFiles(id, primary)) {
    auto entry = evidence->find(file.role);
    if (entry == evidence->end()) continue;
    if (auto removed =
            removeMatchingMarker(markerPath(file.path, entry->second.kind), entry->second);
        !removed) {
      joinError(collected, removed.error());
    }
  }
  if (collected) return base::Fail(*collected);
  PARVEL_RETURN_IF_ERROR(deleteRecord(ctx, kOwnershipPrefix, id));
  return deleteRecord(ctx, kHookModePrefix, id);
}

ConnectorOutcome Configurator::restoreManagedTargets(const base::Context& ctx,
                                                     std::string_view id) {
  auto target = restoreTarget(ctx, id);
  if (!target) return failedFor(id, target.error());
  auto bearer = otelreceiver::LoadCredential(ctx, config_.SecureStore.get(), id);
  if (!bearer) return failedFor(id, bearer.error());
  auto targets = semanticRestoreTargets(id, target->path, config_.ReceiverEndpoint, bearer->view());
  if (!targets || targets->empty()) {
    return failed(id, "CONFIG_CONFLICT",
                  namedError(ErrConfigConflict, "managed telemetry target is unavailable"));
  }
  return semanticRestore(ctx, id, *targets, target->stored);
}

ConnectorOutcome Configurator::semanticRestore(const base::Context& ctx, std::string_view id,
                                               const std::vector<managedTarget>& targets,
                                               bool stored) {
  auto evidence = managedMarkerOwnership(ctx, id);
  if (!evidence) return failedFor(id, evidence.error());

  // Plan every write before any file changes.
  std::vector<restoreWrite> writes;
  for (const managedTarget& t : targets) {
    auto read = inspectTarget(t.Path);
    if (!read) return failedFor(id, read.error());
    if (!read->state.exists) {
      return failed(id, "CONFIG_CONFLICT",
                    namedError(ErrConfigConflict, "managed target is absent"));
    }
    if (auto owned = transaction_.checkOwned(t.Path, true); !owned) {
      return failedFor(id, owned.error());
    }
    if (!t.Managed || !t.Managed(read->bytes)) {
      return failed(id, "CONFIG_CONFLICT",
                    namedError(ErrConfigConflict, "target is not Parvel-managed"));
    }
    restoreWrite w;
    w.target = t;
    w.state = read->state;
    w.before = read->bytes;
    auto entry = evidence->find(t.Role);
    if (entry != evidence->end() && !entry->second.applied_digest.empty()) {
      // Exact: the side file of the service's last hand-off write, while
      // the file is still what that write left.
      const managedMarkerEvidence& e = entry->second;
      if (digestData(read->bytes) != e.applied_digest) {
        return failed(id, "CONFIG_CHANGED", ErrConfigChanged);
      }
      const std::string marker = markerPath(t.Path, e.kind);
      if (auto owned = transaction_.checkOwned(marker, true); !owned) {
        return failedFor(id, owned.error());
      }
      auto side = readMarker(marker, e.kind);
      if (!side) return failedFor(id, side.error());
      const managedMarkerEvidence& found = side->evidence;
      if (found.kind != e.kind || found.digest != e.digest || found.size != e.size ||
          found.modified_nano != e.modified_nano) {
        return failed(id, "CONFIG_CONFLICT", ErrConfigConflict);
      }
      w.next = std::move(side->bytes);
      if (id == kClaudeCode && t.Role == "settings") {
        // The restored settings carry no quota hook of the service.
        hookconfig::EditResult filtered = hookconfig::Remove(w.next, id);
        if (!filtered.status) return failedFor(id, filtered.status.error());
        w.next = std::move(filtered.bytes);
      }
      w.exact = true;
      w.remove = e.kind == "absent";
    } else {
      hookconfig::EditResult stripped = t.Remove(read->bytes);
      if (!stripped.status) return failedFor(id, stripped.status.error());
      w.empty = stripped.flag;
      w.next = std::move(stripped.bytes);
      // A file the service created, of which only its settings remained,
      // is deleted rather than left empty.
      if (w.empty && entry != evidence->end() && entry->second.kind == "absent") {
        auto created = markerEvidenceMatches(absentMarkerPath(t.Path), entry->second);
        if (!created) return failedFor(id, created.error());
        w.remove = *created;
      }
    }
    w.applied = {w.state.path, !w.remove, sha256(w.remove ? std::string_view() : w.next)};
    writes.push_back(std::move(w));
  }
  std::ranges::sort(writes, {}, [](const restoreWrite& w) { return w.state.path; });

  std::vector<const restoreWrite*> written;
  for (const restoreWrite& w : writes) {
    fileChange change;
    if (w.exact) change.status = transaction_.checkOwned(w.state.path, true);
    if (change.status) {
      change = w.remove ? deleteExpected(transaction_, w.state)
                        : replaceWithoutBackup(transaction_, w.state, w.next);
    }
    if (change.changed) written.push_back(&w);
    if (!change.status) {
      const base::Error& err = change.status.error();
      if (auto rolled = rollbackRestore(written); !rolled) {
        return failed(id, recoveryFor(rolled.error()), base::Join(err, rolled.error()));
      }
      return failedFor(id, err);
    }
  }

  if (auto deleted = deleteToken(ctx, id); !deleted) {
    if (auto rolled = rollbackRestore(written); !rolled) {
      return failed(id, recoveryFor(rolled.error()), base::Join(deleted.error(), rolled.error()));
    }
    return failed(id, "CONFIG_PERMISSION", deleted.error());
  }
  if (stored && !clearConfiguredTarget(ctx, id)) return restored(id, kVerifyPersistence);

  // The side files whose evidence still holds, then the records.
  std::optional<base::Error> collected;
  for (const managedTarget& t : targets) {
    auto entry = evidence->find(t.Role);
    if (entry == evidence->end()) continue;
    if (auto removed = removeMatchingMarker(markerPath(t.Path, entry->second.kind), entry->second);
        !removed) {
      joinError(collected, removed.error());
    }
  }
  if (!collected) {
    for (std::string_view prefix : {kOwnershipPrefix, kHookModePrefix}) {
      if (auto deleted = deleteRecord(ctx, prefix, id); !deleted) {
        joinError(collected, deleted.error());
      }
    }
    if (auto cleared = clearRestartMarker(ctx, id); !cleared) joinError(collected, cleared.error());
  }
  return restored(id, collected ? kVerifyPersistence : "");
}

base::Status Configurator::rollbackRestore(const std::vector<const restoreWrite*>& written) {
  std::optional<base::Error> all;
  for (auto w = written.rbegin(); w != written.rend(); ++w) {
    const fileChange undone = replaceWithoutBackup(transaction_, (*w)->applied, (*w)->before);
    if (!undone.status) joinError(all, undone.status.error());
  }
  return joinedStatus(all);
}

base::Status Configurator::deleteRecord(const base::Context& ctx, std::string_view prefix,
                                        std::string_view connector_id) {
  if (!config_.SecureStore) return base::Fail(ErrConfigPermission);
  auto deleted = config_.SecureStore->Delete(ctx, std::string(prefix) + std::string(connector_id));
  if (!deleted && !base::Is(deleted.error(), platform::ErrSecureValueNotFound)) {
    return base::Fail(base::WrapKind(ErrConfigPermission, deleted.error()));
  }
  return base::Ok();
}

}  // namespace parvel::connectors
