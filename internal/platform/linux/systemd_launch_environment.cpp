/*
 * Reads, sets and clears variables in the user systemd manager's environment by running commands
 * through an injected CommandRunner. Lookup, Set and Unset each pass through Preflight, which
 * checks the key, the context and the runner, and then through Run, which turns any runner failure
 * into ErrLaunchEnvironmentCommand. Lookup then hands the show-environment listing to
 * FindEnvironmentValue, which finds the key's line and undoes the manager's quoting with
 * UnquoteAnsiC or UnquoteDouble. SystemctlRunner builds the production runner: it puts --user
 * ahead of the caller's arguments and caps time and standard output.
 */
#include "internal/platform/linux/systemd_launch_environment.h"

#include <fmt/format.h>

#include "internal/base/process.h"

namespace parvel::platform::linux_os {
namespace {

constexpr size_t kMaxOutputBytes = 256 * 1024;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// $'...' with the C escapes the manager writes.
base::Result<std::string> UnquoteAnsiC(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\'') return base::Fail("unexpected quote");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == body.size()) return base::Fail("dangling escape");
    switch (char e = body[i]) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': case '\'': case '"': case '?': out += e; break;
      case 'x': {
        if (i + 2 >= body.size()) return base::Fail("short escape");
        int hi = HexDigit(body[i + 1]), lo = HexDigit(body[i + 2]);
        if (hi < 0 || lo < 0) return base::Fail("bad escape");
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 >= body.size()) return base::Fail("bad escape");
        int v = 0;
        for (int k = 0; k < 3; ++k) {
          char d = body[i + static_cast<size_t>(k)];
          if (d < '0' || d > '7') return base::Fail("bad escape");
          v = v * 8 + (d - '0');
        }
        if (v > 255) return base::Fail("bad escape");
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

// "..." with backslashes before ", \, ` and $.
base::Result<std::string> UnquoteDouble(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      if (++i == body.size()) return base::Fail("dangling escape");
    } else if (body[i] == '"') {
      return base::Fail("unexpected quote");
    }
    out += body[i];
  }
  return out;
}

}  // namespace

// Only the first line that starts with key immediately followed by '=' counts, so KEY_X=1 and
// XKEY=1 do not match KEY. The value is unquoted only when the quotes wrap it completely. Anything
// else, including an empty value, is returned exactly as written.
base::Result<std::optional<std::string>> FindEnvironmentValue(std::string_view output,
                                                              std::string_view key) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // The last line may have no newline; npos then empties output, so the loop stops after this
    // line.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != '=') continue;
    std::string_view raw = line.substr(key.size() + 1);
    if (raw.size() >= 3 && raw.starts_with("$'") && raw.ends_with('\'')) {
      PARVEL_ASSIGN_OR_RETURN(std::string v, UnquoteAnsiC(raw.substr(2, raw.size() - 3)));
      return std::optional<std::string>(std::move(v));
    }
    if (raw.size() >= 2 && raw.starts_with('"') && raw.ends_with('"')) {
      PARVEL_ASSIGN_OR_RETURN(std::string v, UnquoteDouble(raw.substr(1, raw.size() - 2)));
      return std::optional<std::string>(std::move(v));
    }
    return std::optional<std::string>(std::string(raw));
  }
  return std::optional<std::string>();
}

CommandRunner SystemctlRunner(std::string program, std::chrono::steady_clock::duration timeout) {
  return [program = std::move(program), timeout](
             const base::Context& ctx,
             const std::vector<std::string>& args) -> base::Result<std::string> {
    std::vector<std::string> argv = {"--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.timeout = timeout;
    options.max_stdout = kMaxOutputBytes;
    PARVEL_ASSIGN_OR_RETURN(auto out, base::RunCommand(ctx, program, argv, options));
    return std::move(out.stdout_bytes);
  };
}

// The key is checked first, so an invalid key reports ErrInvalidLaunchEnvironmentKey even when the
// context has ended. An ended context or an empty runner fails before any command runs.
base::Status SystemdLaunchEnvironment::Preflight(const base::Context& ctx,
                                                 std::string_view key) const {
  if (!ValidLaunchEnvironmentKey(key)) return base::Fail(ErrInvalidLaunchEnvironmentKey);
  if (ctx.Done() || !run_) return base::Fail(ErrLaunchEnvironmentCommand);
  return base::Ok();
}

// Any runner failure becomes the bare sentinel, so cause text such as an exit status never reaches
// callers. out may be null when only success matters.
base::Status SystemdLaunchEnvironment::Run(const base::Context& ctx,
                                           const std::vector<std::string>& args,
                                           std::string* out) const {
  auto result = run_(ctx, args);
  if (!result) return base::Fail(ErrLaunchEnvironmentCommand);
  if (out != nullptr) *out = std::move(*result);
  return base::Ok();
}

base::Result<std::optional<std::string>> SystemdLaunchEnvironment::Lookup(
    const base::Context& ctx, std::string_view key) {
  PARVEL_RETURN_IF_ERROR(Preflight(ctx, key));
  std::string output;
  PARVEL_RETURN_IF_ERROR(Run(ctx, {"show-environment"}, &output));
  auto value = FindEnvironmentValue(output, key);
  if (!value) return base::Fail(ErrInvalidLaunchEnvironmentValue);
  // A missing line and an empty value both read as unset: KEY= gives nullopt, not an empty string.
  if (!*value || (*value)->empty()) return std::optional<std::string>();
  if (!ValidLaunchEnvironmentValue(**value)) return base::Fail(ErrInvalidLaunchEnvironmentValue);
  return value;
}

base::Status SystemdLaunchEnvironment::Set(const base::Context& ctx, std::string_view key,
                                           std::string_view value) {
  PARVEL_RETURN_IF_ERROR(Preflight(ctx, key));
  if (!ValidLaunchEnvironmentValue(value)) return base::Fail(ErrInvalidLaunchEnvironmentValue);
  // Key and value go to the tool as one argument, KEY=value, so spaces or '=' inside the value
  // stay within it.
  return Run(ctx, {"set-environment", fmt::format("{}={}", key, value)});
}

base::Status SystemdLaunchEnvironment::Unset(const base::Context& ctx, std::string_view key) {
  PARVEL_RETURN_IF_ERROR(Preflight(ctx, key));
  return Run(ctx, {"unset-environment", std::string(key)});
}

std::shared_ptr<LaunchEnvironment> NewLaunchEnvironment() {
  return std::make_shared<SystemdLaunchEnvironment>(SystemctlRunner());
}

}  // namespace parvel::platform::linux_os
