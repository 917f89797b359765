// The managed targets of a connector and the configured-target record.
#include <unistd.h>

#include <climits>

#include "internal/base/files.h"
#include "internal/base/utf8.h"
#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/configurator.h"

namespace parvel::connectors {
namespace {

// The limit holds both for the given path and for the absolute path made from it.
constexpr size_t kMaxTargetPath = 4096;

// The secure-store key of a connector's configured target: the prefix with the id appended.
std::string configuredTargetKey(std::string_view connector_id) {
  return std::string(kConfiguredTargetPrefix) + std::string(connector_id);
}

// Only Codex and Claude Code have a configured-target record; store, restore and clear refuse
// every other id.
bool hasConfiguredTargetKey(std::string_view connector_id) {
  return connector_id == kCodex || connector_id == kClaudeCode;
}

// The file target of a connector's handler, bound to endpoint and bearer.
managedTarget fileTarget(std::string role, const connectorHandler& h, const std::string& path,
                         std::string endpoint, std::string bearer) {
  managedTarget t;
  t.Role = std::move(role);
  t.Path = path;
  // The closures hold their own copies of the handler's functions, endpoint and bearer, so the
  // target stays usable after h and the arguments are gone.
  t.Render = [render = h.render, endpoint, bearer](std::string_view current) {
    return render(current, endpoint, bearer);
  };
  t.Managed = [managed = h.managed, endpoint, bearer](std::string_view current) {
    return managed(current, endpoint, bearer);
  };
  return t;
}

// Remove takes codex::RemoveOTelConfig as it is, while the Claude Code Remove below is bound to
// endpoint and bearer.
managedTarget codexTelemetry(const connectorHandler& h, const std::string& path,
                             std::string endpoint, std::string bearer) {
  managedTarget t = fileTarget("telemetry", h, path, std::move(endpoint), std::move(bearer));
  t.Remove = codex::RemoveOTelConfig;
  return t;
}

managedTarget claudeSettings(const connectorHandler& h, const std::string& path,
                             std::string endpoint, std::string bearer) {
  // Copies are passed here since endpoint and bearer are used again by Remove.
  managedTarget t = fileTarget("settings", h, path, endpoint, bearer);
  t.Remove = [endpoint, bearer](std::string_view current) {
    return claude_code::RemoveManagedSettings(current, endpoint, bearer);
  };
  return t;
}

}  // namespace

// E.g. /h/.codex/config.toml gives /h/.codex/hooks.json.
std::string codexHooksPath(const std::string& configPath) {
  return base::JoinPath(base::ParentDir(configPath), "hooks.json");
}

// The files of a connector by role; Codex lists its config first and hooks.json second, other ids
// have none.
std::vector<roleTarget> connectorFiles(std::string_view connector_id, const std::string& primary) {
  if (connector_id == kClaudeCode) return {{"settings", primary}};
  if (connector_id == kCodex) return {{"telemetry", primary}, {"hook", codexHooksPath(primary)}};
  return {};
}

// Unknown handlers and those whose mode is not "write" get an empty list; Claude Code gets one
// settings target, Codex its telemetry target plus a hook target only when hooks.json holds a
// codex entry.
targetList Configurator::managedTargets(std::string_view connector_id,
                                        const std::string& primary_path, std::string_view endpoint,
                                        std::string_view bearer) const {
  targetList out;
  const connectorHandler* h = handler(connector_id);
  if (h == nullptr || h->mode != "write") return out;
  if (connector_id == kClaudeCode) {
    out.targets.push_back(
        claudeSettings(*h, primary_path, std::string(endpoint), std::string(bearer)));
    return out;
  }
  if (connector_id != kCodex) return out;
  out.targets.push_back(
      codexTelemetry(*h, primary_path, std::string(endpoint), std::string(bearer)));
  // Without a configuration path there is no folder to look for hooks in.
  if (primary_path.empty()) return out;
  const std::string hooks = codexHooksPath(primary_path);
  // A primary path that is itself a hooks.json, e.g. /h/.codex/hooks.json, would make both targets
  // one file.
  if (hooks == base::CleanPath(primary_path)) {
    out.err = namedError(ErrConfigConflict, "Codex targets collide");
    return out;
  }
  auto read = inspectTarget(hooks);
  // A hooks.json that cannot be read drops the targets gathered so far and carries only the error.
  if (!read) return {{}, read.error()};
  // Only the earlier product's one quota hook is taken out; the service
  // never adds hooks.
  if (read->state.exists && hookconfig::Has(read->bytes, "codex")) {
    managedTarget t;
    t.Role = "hook";
    t.Path = hooks;
    // Rendering this target strips the codex hooks; it counts as managed once no codex hook is
    // left.
    t.Render = [](std::string_view current) -> base::Result<std::string> {
      hookconfig::EditResult edit = codex::RemoveHooks(current);
      if (!edit.status) return base::Fail(edit.status.error());
      return std::move(edit.bytes);
    };
    t.Remove = codex::RemoveHooks;
    t.Managed = [](std::string_view current) { return !hookconfig::Has(current, "codex"); };
    out.targets.push_back(std::move(t));
  }
  return out;
}

base::Result<std::vector<managedTarget>> Configurator::semanticRestoreTargets(
    std::string_view connector_id, const std::string& primary_path, std::string_view endpoint,
    std::string_view bearer) const {
  const connectorHandler* h = handler(connector_id);
  // Only Codex and Claude Code with a "write" handler can be restored semantically.
  if (h == nullptr || h->mode != "write" || !hasConfiguredTargetKey(connector_id)) {
    return base::Fail(ErrConfigConflict);
  }
  managedTarget t =
      connector_id == kCodex
          ? codexTelemetry(*h, primary_path, std::string(endpoint), std::string(bearer))
          : claudeSettings(*h, primary_path, std::string(endpoint), std::string(bearer));
  // Render is cleared, so the target carries only Managed and Remove; hooks.json is never part of
  // this list.
  t.Render = nullptr;
  return std::vector<managedTarget>{std::move(t)};
}

// Rejects empty, overlong, invalid UTF-8 and NUL-carrying paths; absolute paths are cleaned,
// relative ones joined to the working folder, e.g. "a/b" in /home/u gives /home/u/a/b.
base::Result<std::string> Configurator::normalizedTarget(std::string_view path) {
  if (path.empty() || path.size() > kMaxTargetPath || !base::ValidUtf8(path) ||
      path.find('\0') != std::string_view::npos) {
    return base::Fail(ErrConfigConflict);
  }
  std::string absolute;
  if (path.front() == '/') {
    absolute = base::CleanPath(path);
  } else {
    char cwd[PATH_MAX];
    // A working folder that cannot be read, e.g. one longer than PATH_MAX, refuses the path.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::Fail(ErrConfigConflict);
    absolute = base::JoinPath(cwd, path);
  }
  // Joining to the working folder can push a short relative path past the limit.
  if (absolute.size() > kMaxTargetPath) return base::Fail(ErrConfigConflict);
  return absolute;
}

// Returns true when the path was stored now, false when the same normalized path was already
// stored, and a conflict when another path is.
base::Result<bool> Configurator::storeConfiguredTarget(const base::Context& ctx,
                                                       std::string_view connector_id,
                                                       std::string_view path) {
  if (!hasConfiguredTargetKey(connector_id) || !config_.SecureStore) {
    return base::Fail(ErrConfigConflict);
  }
  PARVEL_ASSIGN_OR_RETURN(const std::string normalized, normalizedTarget(path));
  const std::string key = configuredTargetKey(connector_id);
  auto stored = config_.SecureStore->Get(ctx, key);
  // Not found means no target yet, so this path is stored; any other read failure is a permission
  // error.
  if (!stored) {
    if (!base::Is(stored.error(), platform::ErrSecureValueNotFound)) {
      return base::Fail(base::WrapKind(ErrConfigPermission, stored.error()));
    }
    if (auto put = config_.SecureStore->Put(ctx, key, normalized); !put) {
      return base::Fail(base::WrapKind(ErrConfigPermission, put.error()));
    }
    return true;
  }
  if (stored->view() == normalized) return false;
  return base::Fail(namedError(ErrConfigConflict, "another target is configured"));
}

// Gives the stored target with true, or the connector's default primary path with false when
// nothing is stored.
base::Result<Configurator::restoreTargetResult> Configurator::restoreTarget(
    const base::Context& ctx, std::string_view connector_id) {
  if (!hasConfiguredTargetKey(connector_id)) return base::Fail(ErrConfigConflict);
  if (!config_.SecureStore) return base::Fail(ErrConfigPermission);
  auto stored = config_.SecureStore->Get(ctx, configuredTargetKey(connector_id));
  if (!stored) {
    if (!base::Is(stored.error(), platform::ErrSecureValueNotFound)) {
      return base::Fail(base::WrapKind(ErrConfigPermission, stored.error()));
    }
    PARVEL_ASSIGN_OR_RETURN(std::string path, normalizedTarget(primaryPath(connector_id)));
    return restoreTargetResult{std::move(path), false};
  }
  auto normalized = normalizedTarget(stored->view());
  // A stored path must already be in normalized form; e.g. "/a/../b" normalizes to "/b", differs,
  // and is refused.
  if (!normalized || *normalized != stored->view()) return base::Fail(ErrConfigConflict);
  return restoreTargetResult{*std::move(normalized), true};
}

// Every failure, the store's included, comes back as ErrConfigPermission.
base::Status Configurator::clearConfiguredTarget(const base::Context& ctx,
                                                 std::string_view connector_id) {
  if (!hasConfiguredTargetKey(connector_id) || !config_.SecureStore) {
    return base::Fail(ErrConfigPermission);
  }
  if (auto deleted = config_.SecureStore->Delete(ctx, configuredTargetKey(connector_id));
      !deleted) {
    return base::Fail(base::WrapKind(ErrConfigPermission, deleted.error()));
  }
  return base::Ok();
}

}  // namespace parvel::connectors
