/*
 * Turns a launch agent's property list into systemd user unit texts, and writes desktop entries
 * for login items and menus. GenerateAgentUnits checks Label and StartInterval and builds
 * ExecStart= and Environment= through ServiceLines. With an interval it emits a oneshot service
 * plus a timer; without one, a service with optional restart and install sections. Every value
 * must pass Carriable before a quoting function writes it. ActivatedUnitName derives the same
 * activated name from Label and StartInterval alone.
 */
#include "internal/platform/linux/launch_agent_units.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/utf8.h"

namespace parvel::platform::linux_os {
namespace {

// launchd's throttle: a job that ended is started again 10 s later.
constexpr int kRestartSeconds = 10;
// Longest unit name the manager accepts.
constexpr size_t kMaxUnitName = 255;

// Wraps ErrAgentDefinition, so callers can match each refusal by that error.
base::Error Refused(std::string_view why) { return base::Wrap(ErrAgentDefinition, why); }

// Valid UTF-8 without a control character (C0 or DEL): what a unit file
// line and a desktop entry value can carry as it is.
bool Carriable(std::string_view text) {
  // Steps one UTF-8 sequence at a time and checks only lead bytes; a zero length from
  // Utf8SequenceLength refuses the text.
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const size_t n = base::Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool UnitNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == ':';
}

bool ValidLabel(std::string_view label) {
  // ".service" is 8 characters, so a label may be at most 247 long; the shorter ".timer" then fits
  // as well.
  if (label.empty() || label.size() + std::string_view(".service").size() > kMaxUnitName) {
    return false;
  }
  for (char c : label) {
    if (!UnitNameCharacter(c)) return false;
  }
  return true;
}

bool EnvironmentName(std::string_view name) {
  // Letters, digits and underscore, with no leading digit.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// A word in double quotes with backslash escapes, specifiers ("%") doubled
// and, where the manager expands variables, "$" doubled too.
std::string QuoteWord(std::string_view word, bool double_dollar) {
  // With double_dollar, a%b$c becomes "a%%b$$c"; backslashes and quotes get a backslash.
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || (double_dollar && c == '$')) out += c;
    out += c;
  }
  out += '"';
  return out;
}

// The executable of ExecStart=: quoted, specifiers doubled. The manager
// expands no variables in it and refuses a quote or a backslash there.
base::Result<std::string> QuoteExecPath(std::string_view path) {
  // Must be absolute and free of quotes and backslashes.
  if (!path.starts_with('/') || path.find_first_of("\"'\\") != std::string_view::npos) {
    return base::Fail(Refused(fmt::format("program path {} cannot be run by the manager", path)));
  }
  return QuoteWord(path, false);
}

// The pointer refers into plist and lives as long as plist does.
const std::string* ReadLabel(const PlistValue& plist) {
  const std::string* label = plist.FindString("Label");
  return label != nullptr && ValidLabel(*label) ? label : nullptr;
}

bool True(const PlistValue& plist, std::string_view key) {
  const PlistValue* value = plist.Find(key);
  // A missing key or a non-boolean value counts as false.
  return value != nullptr && value->AsBoolean().value_or(false);
}

// The interval of StartInterval: nullopt when absent, 0 when unusable.
std::optional<int64_t> StartInterval(const PlistValue& plist) {
  const PlistValue* value = plist.Find("StartInterval");
  if (value == nullptr) return std::nullopt;
  const std::optional<int64_t> seconds = value->AsInteger();
  // Zero, a negative number or a non-integer all give 0, which GenerateAgentUnits refuses.
  return seconds && *seconds > 0 ? *seconds : 0;
}

// ExecStart= and Environment= lines of the agent.
base::Result<std::string> ServiceLines(const PlistValue& plist, std::string_view bundle) {
  const std::string* program = plist.FindString("BundleProgram");
  // The program must be relative, already clean and not climb out; "bin/../x" cleans to "x", so it
  // differs and is refused.
  if (program == nullptr || program->empty() || program->starts_with('/') ||
      base::CleanPath(*program) != *program || *program == ".." || program->starts_with("../")) {
    return base::Fail(Refused("BundleProgram must name a file inside the bundle"));
  }
  // The bundle path is checked too, because it becomes part of ExecStart=.
  if (!Carriable(*program) || !Carriable(bundle)) {
    return base::Fail(Refused("the program path holds a control character"));
  }
  PARVEL_ASSIGN_OR_RETURN(std::string exec, QuoteExecPath(base::JoinPath(bundle, *program)));
  if (const PlistValue* arguments = plist.Find("ProgramArguments")) {
    const PlistValue::Array* list = arguments->AsArray();
    if (list == nullptr) return base::Fail(Refused("ProgramArguments is not a list"));
    // Argument 0 is still checked, though it is not written.
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string* argument = (*list)[i].AsString();
      if (argument == nullptr || !Carriable(*argument)) {
        return base::Fail(Refused(fmt::format("program argument {} cannot be carried", i)));
      }
      // The first is the program's own name; the manager passes the path.
      if (i > 0) exec += " " + QuoteExecArgument(*argument);
    }
  }
  std::string lines = fmt::format("ExecStart={}\n", exec);
  if (const PlistValue* environment = plist.Find("EnvironmentVariables")) {
    const PlistValue::Dictionary* variables = environment->AsDictionary();
    if (variables == nullptr)
      return base::Fail(Refused("EnvironmentVariables is not a dictionary"));
    for (const auto& [name, value] : *variables) {
      const std::string* text = value.AsString();
      if (!EnvironmentName(name)) {
        return base::Fail(Refused(fmt::format("\"{}\" is no environment name", name)));
      }
      if (text == nullptr || !Carriable(*text)) {
        return base::Fail(Refused(fmt::format("the value of {} cannot be carried", name)));
      }
      // The whole NAME=value is one quoted word; "$" stays single here.
      lines += fmt::format("Environment={}\n", QuoteEnvironmentAssignment(name, *text));
    }
  }
  return lines;
}

// The general escapes of a desktop entry's string values.
std::string DesktopString(std::string_view value) {
  std::string out;
  for (char c : value) {
    // Backslash is the one escape applied here.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of a desktop entry's Exec key: "%" doubled (a field code),
// and quoted when it holds a reserved character, with the characters that
// stay special inside quotes escaped.
std::string DesktopExecArgument(std::string_view argument) {
  // For example, /opt/My App/run is quoted because of its space.
  const bool quoted = argument.empty() ||
                      argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out = quoted ? "\"" : "";
  for (char c : argument) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

// "$" is doubled because the manager expands variables in arguments.
std::string QuoteExecArgument(std::string_view argument) { return QuoteWord(argument, true); }

std::string QuoteEnvironmentAssignment(std::string_view name, std::string_view value) {
  return QuoteWord(fmt::format("{}={}", name, value), false);
}

std::optional<std::string> ActivatedUnitName(const PlistValue& plist) {
  const std::string* label = ReadLabel(plist);
  if (label == nullptr) return std::nullopt;
  // Any StartInterval key, even an unusable one, selects the ".timer" name.
  return fmt::format("{}.{}", *label, StartInterval(plist) ? "timer" : "service");
}

base::Result<AgentUnits> GenerateAgentUnits(const PlistValue& plist, std::string_view bundle) {
  // Only a top-level dictionary can hold the keys read below.
  if (plist.AsDictionary() == nullptr) return base::Fail(Refused("not a dictionary"));
  const std::string* label = ReadLabel(plist);
  if (label == nullptr) return base::Fail(Refused("Label is no unit name"));
  PARVEL_ASSIGN_OR_RETURN(const std::string exec, ServiceLines(plist, bundle));
  const std::optional<int64_t> interval = StartInterval(plist);
  // Zero marks an interval that is present but not a positive integer.
  if (interval && *interval == 0)
    return base::Fail(Refused("StartInterval is not a positive integer"));
  const bool run_at_load = True(plist, "RunAtLoad");
  const std::string unit = fmt::format("[Unit]\nDescription={}\n", *label);

  AgentUnits units;
  units.label = *label;
  units.service.name = fmt::format("{}.service", *label);
  if (interval) {
    // With N=300 and RunAtLoad, this gives OnActiveSec=0 and OnUnitActiveSec=300; without
    // RunAtLoad, both are 300. The oneshot service has no [Install] and is started through the
    // timer.
    units.service.text = fmt::format("{}\n[Service]\nType=oneshot\n{}", unit, exec);
    units.timer =
        UnitFile{fmt::format("{}.timer", *label),
                 fmt::format("{}\n[Timer]\nOnActiveSec={}\nOnUnitActiveSec={}\n\n[Install]\n"
                             "WantedBy=timers.target\n",
                             unit, run_at_load ? 0 : *interval, *interval)};
    return units;
  }
  units.service.text = fmt::format("{}\n[Service]\n{}", unit, exec);
  // KeepAlive is read only here, so a StartInterval agent ignores it.
  if (True(plist, "KeepAlive")) {
    units.service.text += fmt::format("Restart=always\nRestartSec={}\n", kRestartSeconds);
  }
  // Without RunAtLoad, there is no [Install] section to enable.
  if (run_at_load) units.service.text += "\n[Install]\nWantedBy=default.target\n";
  return units;
}

base::Result<std::string> LoginItemEntry(std::string_view name, std::string_view launch_variable,
                                         std::string_view executable) {
  // All three are checked before any escaping.
  if (!Carriable(name) || !Carriable(launch_variable) || !Carriable(executable)) {
    return base::Fail(Refused("the login item cannot carry a control character"));
  }
  // Exec runs "env NAME=value <executable>", so the variable reaches the started program.
  // DesktopString then doubles the backslashes that DesktopExecArgument added.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nNoDisplay=true\n",
      DesktopString(name),
      DesktopString(fmt::format("env {} {}", DesktopExecArgument(launch_variable),
                                DesktopExecArgument(executable))));
}

base::Result<std::string> ApplicationEntry(std::string_view name, std::string_view executable,
                                           std::string_view icon) {
  if (!Carriable(name) || !Carriable(executable) || !Carriable(icon)) {
    return base::Fail(Refused("the application entry cannot carry a control character"));
  }
  // The executable is quoted as one Exec argument, then given the general string escapes.
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nIcon={}\nExec={}\nTerminal=false\n"
      "Categories=Utility;\n",
      DesktopString(name), DesktopString(icon),
      DesktopString(DesktopExecArgument(executable)));
}

}  // namespace parvel::platform::linux_os
