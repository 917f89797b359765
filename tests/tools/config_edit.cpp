// parvel-config-edit: runs one of the service's configuration editors on
// standard input, so they can be checked from outside. For tests; never
// installed.
//
//   parvel-config-edit OPERATION [ARG...] < CURRENT > RESULT
//
// Operations (CAPTURE and TRACKED are "true" or "false"):
//   codex-render ENDPOINT BEARER CAPTURE     codex-remove
//   codex-managed [ENDPOINT BEARER]          codex-memory-default
//   claude-render ENDPOINT BEARER CAPTURE    claude-remove ENDPOINT BEARER
//   claude-managed ENDPOINT BEARER           claude-endpoint
//   claude-uninstall ORIGINAL_FILE RECEIVER TRACKED BEARER...
//   hooks-remove CONNECTOR   hooks-has CONNECTOR   hooks-strip CONNECTOR
//   jsonc-sanitize
//   vscode-conflict HOME    vscode-legacy-inspect HOME    vscode-legacy-remove HOME STATE
//
// The vscode- operations read VS Code's settings below HOME (or this
// process's $XDG_CONFIG_HOME) instead of standard input.
//
// Standard output: exactly the bytes the editor returned (on an error, the
// bytes returned with it); a predicate prints "true" or "false",
// claude-endpoint the endpoint (nothing when there is none), vscode-conflict
// the conflict reason (possibly empty), vscode-legacy-inspect the state (0,
// 1 or 2), vscode-legacy-remove whether files changed, each with a line
// feed. Standard error: one line, "ok" or "error", then " empty",
// " changed" or " retry" when the editor set that flag, then for an error
// ": " and its text. Exit status: 0, 1 for an error, 2 for bad usage.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/connectors/claude_code/otel_settings.h"
#include "internal/connectors/codex/otel_config.h"
#include "internal/connectors/github_copilot/legacy_settings.h"
#include "internal/connectors/github_copilot/settings_probe.h"
#include "internal/connectors/hookconfig/hookconfig.h"

namespace {

using namespace parvel;
using hookconfig::EditResult;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: parvel-config-edit OPERATION [ARG...] < CURRENT > RESULT\n"
    "  codex-render ENDPOINT BEARER CAPTURE | codex-remove | codex-managed [ENDPOINT BEARER]\n"
    "  codex-memory-default | claude-render ENDPOINT BEARER CAPTURE\n"
    "  claude-remove ENDPOINT BEARER | claude-managed ENDPOINT BEARER | claude-endpoint\n"
    "  claude-uninstall ORIGINAL_FILE RECEIVER TRACKED BEARER...\n"
    "  hooks-remove CONNECTOR | hooks-has CONNECTOR | hooks-strip CONNECTOR\n"
    "  jsonc-sanitize | vscode-conflict HOME | vscode-legacy-inspect HOME\n"
    "  vscode-legacy-remove HOME STATE\n"
    "CAPTURE and TRACKED are true or false.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

std::optional<bool> Flag(std::string_view word) {
  if (word == "true") return true;
  if (word == "false") return false;
  return std::nullopt;
}

void Write(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// The editor's bytes on standard output, its verdict on standard error.
int Report(const EditResult& result, std::string_view flag_word = {}) {
  Write(result.bytes);
  std::string line = result.status ? "ok" : "error";
  if (result.flag && !flag_word.empty()) line += " " + std::string(flag_word);
  if (!result.status) line += ": " + result.status.error().Text();
  std::fprintf(stderr, "%s\n", line.c_str());
  return result.status ? 0 : kExitError;
}

int Answer(std::string_view text) {
  Write(text);
  Write("\n");
  std::fputs("ok\n", stderr);
  return 0;
}

int Predicate(bool value) { return Answer(value ? "true" : "false"); }

// An answer line, then the status line of its error.
int AnswerWith(std::string_view text, const base::Status& status) {
  if (status) return Answer(text);
  Write(text);
  Write("\n");
  std::fprintf(stderr, "error: %s\n", status.error().Text().c_str());
  return kExitError;
}

// VS Code's settings below home, found as the service finds them.
int VSCode(std::string_view op, const std::vector<std::string_view>& args) {
  const base::Context ctx = base::Context::Background();
  const std::string config = github_copilot::VSCodeConfigHome(args[0]);
  if (op == "vscode-conflict") {
    auto reason = github_copilot::vscodeSettingsProbe(config).Conflict(ctx);
    if (!reason) return AnswerWith("", base::Fail(reason.error()));
    return Answer(*reason);
  }
  github_copilot::legacySettingsMigrator migrator(config);
  if (op == "vscode-legacy-inspect") {
    auto state = migrator.Inspect(ctx);
    if (!state) return AnswerWith("0", base::Fail(state.error()));
    return Answer(std::to_string(*state));
  }
  const std::string_view state = args[1];
  if (state.size() != 1 || state[0] < '0' || state[0] > '9') return Usage();
  const github_copilot::LegacyRemoval removal =
      migrator.Remove(ctx, static_cast<github_copilot::LegacySettingsState>(state[0] - '0'));
  return AnswerWith(removal.removed ? "true" : "false", removal.status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string_view op = argv[1];
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  auto argsAre = [&](size_t n) { return args.size() == n; };

  // Bad usage is answered before standard input is waited for.
  struct Arity {
    std::string_view op;
    size_t min, max;
  };
  static constexpr Arity kOperations[] = {
      {"codex-render", 3, 3},         {"codex-remove", 0, 0},    {"codex-managed", 0, 2},
      {"codex-memory-default", 0, 0}, {"claude-render", 3, 3},   {"claude-remove", 2, 2},
      {"claude-managed", 2, 2},       {"claude-endpoint", 0, 0}, {"claude-uninstall", 3, SIZE_MAX},
      {"hooks-remove", 1, 1},         {"hooks-has", 1, 1},       {"hooks-strip", 1, 1},
      {"jsonc-sanitize", 0, 0},       {"vscode-conflict", 1, 1}, {"vscode-legacy-inspect", 1, 1},
      {"vscode-legacy-remove", 2, 2},
  };
  bool known = false;
  for (const Arity& a : kOperations) {
    known = known || (a.op == op && args.size() >= a.min && args.size() <= a.max);
  }
  if (!known || (op == "codex-managed" && argsAre(1))) return Usage();
  if (op.starts_with("vscode-")) return VSCode(op, args);

  std::string current{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  if (std::cin.bad()) {
    std::fputs("error: cannot read standard input\n", stderr);
    return kExitError;
  }

  if (op == "codex-render" && argsAre(3)) {
    std::optional<bool> capture = Flag(args[2]);
    if (!capture) return Usage();
    return Report(codex::RenderOTelConfig(current, args[0], args[1], *capture));
  }
  if (op == "codex-remove" && argsAre(0)) return Report(codex::RemoveOTelConfig(current), "empty");
  if (op == "codex-managed" && argsAre(0)) return Predicate(codex::IsParvelManaged(current));
  if (op == "codex-managed" && argsAre(2)) {
    return Predicate(codex::IsParvelManagedBinding(current, args[0], args[1]));
  }
  if (op == "codex-memory-default" && argsAre(0)) {
    return Report({codex::RemoveMemoryDefault(current), false, base::Ok()});
  }
  if (op == "claude-render" && argsAre(3)) {
    std::optional<bool> capture = Flag(args[2]);
    if (!capture) return Usage();
    return Report(claude_code::RenderOTelSettings(current, args[0], args[1], *capture));
  }
  if (op == "claude-remove" && argsAre(2)) {
    return Report(claude_code::RemoveManagedSettings(current, args[0], args[1]), "empty");
  }
  if (op == "claude-managed" && argsAre(2)) {
    return Predicate(claude_code::IsParvelManaged(current, args[0], args[1]));
  }
  if (op == "claude-endpoint" && argsAre(0)) {
    return Answer(claude_code::ManagedEndpoint(current).value_or(""));
  }
  if (op == "claude-uninstall" && args.size() >= 3) {
    std::optional<bool> tracked = Flag(args[2]);
    if (!tracked) return Usage();
    std::ifstream file{std::string(args[0]), std::ios::binary};
    std::string original{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (!file.is_open() || file.bad()) {
      std::fprintf(stderr, "parvel-config-edit: cannot read %s\n", argv[2]);
      return kExitUsage;
    }
    std::vector<std::string_view> bearers(args.begin() + 3, args.end());
    return Report(claude_code::RemoveUninstallOTel(current, original, bearers, args[1], *tracked),
                  "retry");
  }
  if (op == "hooks-remove" && argsAre(1)) {
    return Report(hookconfig::Remove(current, args[0]), "empty");
  }
  if (op == "hooks-has" && argsAre(1)) return Predicate(hookconfig::Has(current, args[0]));
  if (op == "jsonc-sanitize") {
    auto sanitized = github_copilot::sanitizeJSONC(current);
    if (!sanitized) return Report({"", false, base::Fail(sanitized.error())});
    return Report({*sanitized, false, base::Ok()});
  }
  if (op == "hooks-strip" && argsAre(1)) {
    return Report(hookconfig::RemoveParvelHooks(current, args[0]), "changed");
  }
  return Usage();
}
