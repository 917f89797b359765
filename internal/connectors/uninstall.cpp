// The uninstall clean-up: before the product is removed, the service takes
// out of the user's Codex and Claude Code files whatever it can prove its
// own (its telemetry settings bound to a bearer it knows, its legacy quota
// hook, the memory-hook program's hooks and the memory default), keeps
// everything else, deletes the side files whose evidence still holds and
// forgets its records. Then it tells whether the system-wide files, which
// only an administrator can edit, still mention it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/unique_fd.h"
#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"
#include "internal/otelreceiver/credentials.h"

namespace parvel::connectors {
namespace {

// System-wide files are read up to 1 MiB; a larger file is refused instead of being parsed.
constexpr size_t kMaxManagedSettingsBytes = 1 << 20;

// Keeps the cause inside an ErrConfigPermission, so a caller can test either the kind or the
// original system error.
base::Error permission(const base::Error& cause) {
  return base::WrapKind(ErrConfigPermission, cause);
}

}  // namespace

// Cleans one connector's user files and records. Every file is read, its marker is checked against
// the recorded evidence, and the file is stripped in memory before anything is written. Then each
// changed file is rewritten by compare-and-swap, the evidenced markers are deleted, and the token
// and the four kinds of record are removed. The first failure returns a failed result with its
// recovery word.
ConnectorOutcome Configurator::CleanupForUninstall(const base::Context& ctx, std::string_view id,
                                                   const LegacyBearerReader& legacyClaudeBearers) {
  auto failed = [id](const base::Error& err) {
    return ConnectorOutcome{connectorResult(id, "failed", recoveryFor(err)), base::Fail(err)};
  };
  // Only the two connectors are handled, and without a secure store neither a bearer nor a record
  // can be checked.
  if (id != kCodex && id != kClaudeCode) return failed(ErrConfigConflict);
  if (!config_.SecureStore) return failed(ErrConfigPermission);
  // Held for the whole clean-up, so no other apply or restore runs between these reads and writes.
  std::lock_guard lock(applyMu_);
  // Checked after the lock is taken, because waiting for the lock may outlast the caller's
  // context.
  if (auto alive = ctx.Err(); !alive) return failed(alive.error());

  // Always the default file: the one the service configures.
  auto primary = normalizedTarget(primaryPath(id));
  if (!primary) return failed(primary.error());
  auto configured = restoreTarget(ctx, id);
  if (!configured) return failed(configured.error());
  // Only the default file is cleaned; a different configured target is refused.
  if (configured->path != *primary) {
    return failed(namedError(ErrConfigConflict, "another target is configured"));
  }
  auto evidence = managedMarkerOwnership(ctx, id);
  if (!evidence) return failed(evidence.error());
  const std::vector<roleTarget> files = connectorFiles(id, *primary);
  // When Codex's second file resolves to the primary path, two roles would edit one file, so the
  // clean-up refuses.
  if (id == kCodex && files[1].path == *primary) {
    return failed(namedError(ErrConfigConflict, "Codex targets collide"));
  }

  struct rewrite {
    targetState state;
    std::string content;
  };
  // Collected first, so nothing is written until every file has been read, checked against its
  // marker and stripped.
  std::vector<rewrite> rewrites;
  std::vector<targetState> markers;
  std::optional<base::Error> incomplete;
  for (const roleTarget& file : files) {
    auto entry = evidence->find(file.role);
    // A role without recorded evidence gets no marker; a role with evidence needs its marker to
    // still match that evidence, or the clean-up stops.
    auto marker = uninstallMarker(file.path, entry == evidence->end() ? nullptr : &entry->second);
    if (!marker) return failed(marker.error());
    if (marker->marker.exists) markers.push_back(marker->marker);
    auto current = uninstallFile(file.path);
    if (!current) return failed(current.error());
    // A missing file has nothing to strip, but an evidenced marker beside it has already been
    // queued for deletion.
    if (!current->state.exists) continue;

    const std::string& bytes = current->bytes;
    base::Result<std::string> stripped = std::string();
    if (file.role == "hook") {
      hookconfig::EditResult edit = hookconfig::RemoveParvelHooks(bytes, id);
      if (edit.status)
        stripped = std::move(edit.bytes);
      else
        stripped = base::Fail(edit.status.error());
    } else if (file.role == "telemetry") {
      hookconfig::EditResult edit = codex::RemoveOTelConfig(bytes);
      if (edit.status)
        stripped = codex::RemoveMemoryDefault(edit.bytes);
      else
        stripped = base::Fail(edit.status.error());
    } else {
      // The settings count as tracked when the configured target was stored or this role has
      // marker evidence.
      const bool tracked = configured->stored || entry != evidence->end();
      stripped = uninstallClaudeSettings(ctx, bytes, marker->backup, tracked, legacyClaudeBearers);
      if (!stripped && (base::Is(stripped.error(), claude_code::ErrUnverifiedUninstallOTel) ||
                        base::Is(stripped.error(), ErrConfigPermission))) {
        // The hooks go anyway; the telemetry settings whose ownership is
        // unproven stay, and the clean-up fails with why.
        incomplete = stripped.error();
        hookconfig::EditResult edit = hookconfig::RemoveParvelHooks(bytes, id);
        if (edit.status)
          stripped = std::move(edit.bytes);
        else
          stripped = base::Fail(edit.status.error());
      }
    }
    // Any other edit failure becomes a plain conflict before anything has been written.
    if (!stripped) return failed(ErrConfigConflict);
    // Only files whose bytes changed are rewritten, each against the state read here.
    if (*stripped != bytes) rewrites.push_back({current->state, *std::move(stripped)});
  }

  // No rollback: a rewrite already done is clean, and a second run goes on
  // from there.
  for (const rewrite& r : rewrites) {
    // requirePrivate is false: the user's file may have group or other bits and is still cleaned.
    if (const fileChange done = replaceExpected(transaction_, r.state, r.content, false);
        !done.status) {
      return failed(done.status.error());
    }
  }
  // The unproven Claude telemetry fails the clean-up after the rewrites, so the markers, the token
  // and the records stay for a later run.
  if (incomplete) return failed(*incomplete);
  for (const targetState& marker : markers) {
    if (const fileChange gone = deleteExpected(transaction_, marker); !gone.status) {
      return failed(gone.status.error());
    }
  }
  // A failure to delete the token is reported as a permission error.
  if (auto deleted = deleteToken(ctx, id); !deleted) return failed(permission(deleted.error()));
  for (std::string_view prefix :
       {kConfiguredTargetPrefix, kOwnershipPrefix, kHookModePrefix, kRestartMarkerPrefix}) {
    if (auto deleted = deleteRecord(ctx, prefix, id); !deleted) return failed(deleted.error());
  }
  return {connectorResult(id, "restored"), base::Ok()};
}

// A missing file reads as absent with the empty digest; a link, a foreign file or anything not
// regular fails before it is read.
base::Result<inspectedTarget> Configurator::uninstallFile(const std::string& path) const {
  if (auto owned = transaction_.checkOwned(path, false); !owned) {
    if (base::IsNotExist(owned.error())) return inspectedTarget{{path, false, emptyDigest()}, ""};
    return base::Fail(owned.error());
  }
  return inspectTarget(path);
}

base::Result<Configurator::uninstallMarkerRead> Configurator::uninstallMarker(
    const std::string& path, const managedMarkerEvidence* evidence) const {
  uninstallMarkerRead out;
  // Without evidence, or without a kind in it, there is nothing to check, and the marker is
  // reported as absent.
  if (evidence == nullptr || evidence->kind.empty()) return out;
  PARVEL_ASSIGN_OR_RETURN(inspectedTarget marker, uninstallFile(markerPath(path, evidence->kind)));
  // Digest and size only; the modification time is not compared here.
  if (marker.state.exists) {
    if (digestData(marker.bytes) != evidence->digest ||
        static_cast<int64_t>(marker.bytes.size()) != evidence->size) {
      return base::Fail(ErrConfigChanged);
    }
    // Only a backup marker's bytes are kept, since an absent marker has no content to offer.
    if (evidence->kind == "backup") out.backup = std::move(marker.bytes);
  }
  out.marker = marker.state;
  return out;
}

// Strips the Claude telemetry settings whose bearer can be proven, then the hooks. The first try
// uses only the stored bearer, or an empty candidate when none is stored. When the edit sets flag
// and a legacy reader is given, the edit runs again with the legacy tokens added.
base::Result<std::string> Configurator::uninstallClaudeSettings(
    const base::Context& ctx, std::string_view current, std::string_view backup, bool tracked,
    const LegacyBearerReader& legacyClaudeBearers) {
  std::optional<base::SecretBytes> bearer;
  if (auto read = otelreceiver::ReadCredential(ctx, config_.SecureStore.get(), kClaudeCode)) {
    bearer = *std::move(read);
  } else if (!base::Is(read.error(), platform::ErrSecureValueNotFound)) {
    return base::Fail(permission(read.error()));
  }
  std::vector<std::string_view> candidates;
  candidates.push_back(bearer ? bearer->view() : std::string_view());
  hookconfig::EditResult edit = claude_code::RemoveUninstallOTel(current, backup, candidates,
                                                                 config_.ReceiverEndpoint, tracked);
  if (edit.flag && legacyClaudeBearers) {
    // The file's bearer may be one the earlier product kept.
    platform::LegacyBearers legacy = legacyClaudeBearers(ctx);
    for (const base::SecretBytes& token : legacy.tokens) candidates.push_back(token.view());
    edit = claude_code::RemoveUninstallOTel(current, backup, candidates, config_.ReceiverEndpoint,
                                            tracked);
    // When reading the legacy tokens failed and ownership is still unproven, the read error is
    // returned instead of the edit's.
    if (!edit.status && legacy.error &&
        base::Is(edit.status.error(), claude_code::ErrUnverifiedUninstallOTel)) {
      // The proof may have been in what could not be read.
      return base::Fail(permission(*legacy.error));
    }
  }
  if (!edit.status) return base::Fail(edit.status.error());
  hookconfig::EditResult hooks = hookconfig::RemoveParvelHooks(edit.bytes, kClaudeCode);
  if (!hooks.status) return base::Fail(hooks.status.error());
  return std::move(hooks.bytes);
}

ManagedSettingsPresence Configurator::ManagedParvelSettingsPresent() const {
  return managedParvelSettingsPresent(config_.ClaudeManagedSettingsPath,
                                      config_.CodexSystemHooksPath, config_.CodexSystemConfigPath);
}

// Reads each system-wide file and uses the removal routines only for their flag and their bytes;
// nothing is written. An error does not stop the scan: status keeps the last one, and present
// collects every trace found.
ManagedSettingsPresence Configurator::managedParvelSettingsPresent(
    const std::string& claudePath, const std::string& codexPath,
    const std::string& codexConfigPath) {
  ManagedSettingsPresence out;
  const std::pair<const std::string&, std::string_view> hookFiles[] = {{claudePath, kClaudeCode},
                                                                       {codexPath, kCodex}};
  for (const auto& [path, connector] : hookFiles) {
    auto bytes = readManagedSettings(path);
    if (!bytes) {
      out.status = base::Fail(bytes.error());
      continue;
    }
    hookconfig::EditResult edit = hookconfig::RemoveParvelHooks(*bytes, connector);
    out.present = out.present || edit.flag;
    if (!edit.status)
      out.status = base::Fail(base::WrapKind(ErrConfigConflict, edit.status.error()));
  }
  if (auto bytes = readManagedSettings(codexConfigPath); !bytes) {
    out.status = base::Fail(bytes.error());
  } else {
    // The Codex system config counts when it is managed or when removing the memory default would
    // change its bytes.
    out.present = out.present || codex::IsParvelManaged(*bytes) ||
                  codex::RemoveMemoryDefault(*bytes) != *bytes;
  }
  return out;
}

// Reads a system-wide file without following links: lstat, open with O_NOFOLLOW, then fstat must
// show the same device and inode, so a file swapped in between is refused. A missing file reads as
// empty.
base::Result<std::string> Configurator::readManagedSettings(const std::string& path) {
  struct stat seen;
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(permission(base::SysError("lstat", path, errno)));
  }
  if (!S_ISREG(seen.st_mode)) {
    return base::Fail(namedError(ErrConfigPermission, "managed settings are not a regular file"));
  }
  // O_NONBLOCK keeps the open from waiting if a FIFO took the path's place after the lstat; the
  // inode compare then refuses it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Fail(permission(base::SysError("open", path, errno)));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) {
    return base::Fail(permission(base::SysError("fstat", path, errno)));
  }
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    return base::Fail(namedError(ErrConfigPermission, "managed settings changed while opened"));
  }
  // The size from fstat is checked first, and the loop below also caps what it reads in case the
  // file grows afterwards.
  if (static_cast<uint64_t>(opened.st_size) > kMaxManagedSettingsBytes) {
    return base::Fail(namedError(ErrConfigPermission, "managed settings are too large"));
  }
  std::string out;
  char buf[65536];
  // Each read asks for at most one byte past the limit. A file of exactly 1048576 bytes ends with
  // a one-byte read that returns 0, so its bytes are returned; one more byte ends the loop as too
  // large.
  while (out.size() <= kMaxManagedSettingsBytes) {
    const ssize_t n =
        ::read(fd.get(), buf, std::min(sizeof buf, kMaxManagedSettingsBytes + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(permission(base::SysError("read", path, errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
  return base::Fail(namedError(ErrConfigPermission, "managed settings are too large"));
}

}  // namespace parvel::connectors
