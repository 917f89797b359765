/*
 * Drives the user's systemd manager through an injected tool runner and turns its text into the
 * job-control types. Each SystemdJobControl method that talks to the manager checks reachability
 * first, runs one systemctl subcommand through run_, and maps its exit status or output. Print
 * hands the output of show to ParseShowOutput. ReadItem reads a unit file without following links
 * and hands it to ParseUnitFile. The two parsers are free functions that work on string_views into
 * the caller's text, built on the local Trim and Lines helpers, while SystemctlToolRunner is the
 * production runner that prepends --user and caps output at the same 64 KiB the parser accepts.
 */
#include "internal/platform/linux/systemd_job_control.h"

#include <sys/stat.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

// One shared cap: the most stdout the runner keeps, the largest show output the parser accepts,
// and the size limit ReadItem passes when reading a unit file.
constexpr size_t kMaxOutputBytes = 65536;
// `systemctl stop` of a unit the manager does not know.
constexpr int kExitUnitNotLoaded = 5;

// Strips leading and trailing whitespace, including a carriage return left by Lines; the cast to
// unsigned char keeps isspace defined for bytes whose char value is negative.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Splits on '\n' only: a final newline adds no empty line, but blank lines between others are
// kept, so "a\n\nb\n" gives "a", "", "b", and empty text gives no lines. The views point into
// text, which must outlive them.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

std::string Unit(std::string_view label) { return fmt::format("{}.service", label); }

// The message carries only the subcommand and the exit status, not anything the tool printed.
base::Error ToolFailure(std::string_view what, const base::ProcessOutput& out) {
  return base::Error(fmt::format("systemctl {}: exit status {}", what, out.exit_status));
}

}  // namespace

// The runner captures program and timeout by value, so it stays usable after the caller's strings
// are gone; each call puts --user before the caller's args so every subcommand addresses the user
// manager.
ToolRunner SystemctlToolRunner(std::string program, std::chrono::steady_clock::duration timeout) {
  return [program = std::move(program), timeout](const base::Context& ctx,
                                                 const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    base::ProcessOptions options;
    options.timeout = timeout;
    options.max_stdout = kMaxOutputBytes;
    return base::RunProcess(ctx, program, argv, options);
  };
}

// Only an absolute XDG_RUNTIME_DIR counts, and lstat means a symlink named systemd/private is not
// taken for the socket.
bool UserManagerReachable() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat st;
  std::string socket = base::JoinPath(runtime, "systemd/private");
  return ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

base::Result<LaunchItemDefinition> ParseUnitFile(std::string_view file_name,
                                                 std::string_view text) {
  // The label is the file name without its 8-character ".service" suffix, so "com.x.agent.service"
  // gives "com.x.agent".
  if (!file_name.ends_with(".service")) return base::Fail("not a service unit");
  LaunchItemDefinition item;
  item.label = std::string(file_name.substr(0, file_name.size() - 8));
  // in_service is true only while the current section header is exactly [Service]; seen enforces a
  // single ExecStart.
  bool in_service = false, seen = false;
  for (std::string_view raw : Lines(text)) {
    std::string_view line = Trim(raw);
    // After trimming, lines starting with # or ; are comments.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Any other section header ends [Service], so an ExecStart under [Unit] or [Install] is
      // ignored.
      in_service = line == "[Service]";
      continue;
    }
    if (!in_service || !line.starts_with("ExecStart=")) continue;
    if (seen) return base::Fail("more than one ExecStart");
    seen = true;
    std::string_view value = Trim(line.substr(10));
    // Prefixes that change how the manager runs the command.
    while (!value.empty() && std::string_view("-@:+!").find(value.front()) != std::string_view::npos) {
      // Leading prefix characters are all dropped, in any combination, so "-+/bin/x" leaves
      // "/bin/x".
      value.remove_prefix(1);
    }
    // Quotes and backslashes would need unquoting, so such a line is refused instead of being
    // split on its spaces.
    if (value.find_first_of("\"'\\") != std::string_view::npos) {
      return base::Fail("quoted ExecStart is not supported");
    }
    // Splits on spaces and tabs, collapsing runs: "/usr/bin/x  --a\tb" gives ["/usr/bin/x", "--a",
    // "b"]. An ExecStart= with nothing after its prefixes adds no arguments but still counts as
    // seen.
    while (!(value = Trim(value)).empty()) {
      size_t end = value.find_first_of(" \t");
      item.program_arguments.emplace_back(value.substr(0, end));
      value = end == std::string_view::npos ? std::string_view() : value.substr(end);
    }
  }
  // A file with no ExecStart in [Service] is not a definition.
  if (!seen) return base::Fail("no ExecStart");
  return item;
}

base::Result<LoadedJob> ParseShowOutput(std::string_view output) {
  // Output above the runner's cap is refused before any parsing.
  if (output.size() > kMaxOutputBytes) return base::Fail(ErrJobDescriptionInvalid);
  // Keys and values are views into output; a non-empty line without '=' or a key seen twice makes
  // the whole output invalid.
  std::map<std::string_view, std::string_view> props;
  for (std::string_view raw : Lines(output)) {
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail(ErrJobDescriptionInvalid);
    if (!props.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
      return base::Fail(ErrJobDescriptionInvalid);
    }
  }
  auto load = props.find("LoadState");
  auto active = props.find("ActiveState");
  if (load == props.end() || active == props.end()) return base::Fail(ErrJobDescriptionInvalid);
  // Absence is decided before MainPID and ExecStart are looked at, so an unknown, stopped or
  // failed unit reports ErrJobAbsent even if those properties are missing.
  if (load->second == "not-found" || active->second == "inactive" || active->second == "failed") {
    return base::Fail(ErrJobAbsent);
  }
  LoadedJob job;
  auto pid = props.find("MainPID");
  if (pid == props.end()) return base::Fail(ErrJobDescriptionInvalid);
  // The whole value must be a non-negative decimal: "0" is accepted, while "12x" and "-1" are not.
  auto [ptr, ec] = std::from_chars(pid->second.data(), pid->second.data() + pid->second.size(), job.pid);
  if (ec != std::errc() || ptr != pid->second.data() + pid->second.size() || job.pid < 0) {
    return base::Fail(ErrJobDescriptionInvalid);
  }
  // ExecStart={ path=/usr/local/bin/x ; argv[]=/usr/local/bin/x ; ... }
  auto exec = props.find("ExecStart");
  if (exec == props.end()) return base::Fail(ErrJobDescriptionInvalid);
  std::string_view value = exec->second;
  size_t at = value.find("path=");
  // Exactly one "path=" must appear, so a value listing several commands is refused.
  if (at == std::string_view::npos || value.find("path=", at + 5) != std::string_view::npos) {
    return base::Fail(ErrJobDescriptionInvalid);
  }
  value = value.substr(at + 5);
  // The program is what follows path= up to " ;", trimmed, so the example above gives
  // /usr/local/bin/x; without " ;" the rest of the value is taken.
  job.program = std::string(Trim(value.substr(0, value.find(" ;"))));
  if (job.program.empty()) return base::Fail(ErrJobDescriptionInvalid);
  return job;
}

// The user's own unit folder under home comes first, then the administrator's.
std::vector<std::string> SystemdJobControl::ItemPaths(std::string_view home,
                                                      std::string_view label) {
  return {base::JoinPath(home, fmt::format(".config/systemd/user/{}", Unit(label))),
          fmt::format("/etc/systemd/user/{}", Unit(label))};
}

base::Result<LaunchItemDefinition> SystemdJobControl::ReadItem(const base::Context&,
                                                               const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, kMaxOutputBytes));
  // The unit's file name is what follows the last '/'; with no '/', rfind gives npos and npos + 1
  // wraps to 0, so the whole path is used.
  return ParseUnitFile(path.substr(path.rfind('/') + 1), text);
}

base::Result<LoadedJob> SystemdJobControl::Print(const base::Context& ctx,
                                                 std::string_view label) {
  // With no user manager nothing can be loaded, so this is absence, not an error.
  if (!reachable_()) return base::Fail(ErrJobAbsent);
  PARVEL_ASSIGN_OR_RETURN(
      auto out, run_(ctx, {"show", Unit(label),
                           "--property=LoadState,ActiveState,MainPID,ExecStart"}));
  // A non-zero exit is a tool failure; absence is read from LoadState and ActiveState instead.
  if (out.exit_status != 0) return base::Fail(ToolFailure("show", out));
  return ParseShowOutput(out.stdout_bytes);
}

base::Result<bool> SystemdJobControl::Disabled(const base::Context& ctx, std::string_view label) {
  // Unlike Print and Bootout, an unreachable manager is an error here.
  if (!reachable_()) return base::Fail("user service manager unavailable");
  PARVEL_ASSIGN_OR_RETURN(auto out, run_(ctx, {"is-enabled", Unit(label)}));
  // is-enabled exits non-zero for every state but the enabled ones.
  std::string_view state = Trim(out.stdout_bytes);
  // The exit status is never checked, and the printed state decides: only disabled and the two
  // masked states give true, and any other single word, such as enabled or static, gives false.
  if (state == "disabled" || state == "masked" || state == "masked-runtime") return true;
  // No state word, or more than one line, means the tool printed nothing usable.
  if (state.empty() || state.find('\n') != std::string_view::npos) {
    return base::Fail(ToolFailure("is-enabled", out));
  }
  return false;
}

base::Status SystemdJobControl::Disable(const base::Context& ctx, std::string_view label) {
  if (!reachable_()) return base::Fail("user service manager unavailable");
  PARVEL_ASSIGN_OR_RETURN(auto out, run_(ctx, {"disable", Unit(label)}));
  if (out.exit_status != 0) return base::Fail(ToolFailure("disable", out));
  return base::Ok();
}

base::Status SystemdJobControl::Bootout(const base::Context& ctx, std::string_view label) {
  if (!reachable_()) return base::Fail(ErrJobAbsent);
  PARVEL_ASSIGN_OR_RETURN(auto out, run_(ctx, {"stop", Unit(label)}));
  // Exit 5 means the manager does not know the unit, which is absence, not failure.
  if (out.exit_status == kExitUnitNotLoaded) return base::Fail(ErrJobAbsent);
  if (out.exit_status != 0) return base::Fail(ToolFailure("stop", out));
  return base::Ok();
}

}  // namespace parvel::platform::linux_os
