#include "tests/fakes/manager_environment.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/base/unique_fd.h"

namespace parvel::fakes {
namespace {

// True when every byte is alphanumeric or one of _./:,+@%=-. An empty value counts as safe, so it
// prints as NAME= with nothing after it.
bool Safe(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("_./:,+@%=-", c) != nullptr;
  });
}

// As the manager prints a value: plain when it is safe, else $'...'.
std::string Quote(std::string_view value) {
  if (Safe(value)) return std::string(value);
  std::string out = "$'";
  for (unsigned char c : value) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

int Complain(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Reads from the current offset to end of file and retries on EINTR. Any other read error yields
// nullopt.
std::optional<std::string> ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view text) {
  // Rewinds and truncates because ReadAll left the offset at the end, so the new state replaces
  // the old contents. A zero-byte write counts as failure, which keeps the loop from spinning.
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::ftruncate(fd, 0) != 0) return false;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A missing key or a non-integer value reads as 0. A fresh file therefore starts writes at 1, and
// an absent fail_write disables failures.
int64_t Number(const boost::json::object& state, std::string_view key) {
  const auto* v = state.if_contains(key);
  return v != nullptr && v->is_int64() ? v->as_int64() : 0;
}

}  // namespace

bool IsManagerEnvironmentCommand(const std::string& command) {
  return command == "show-environment" || command == "set-environment" ||
         command == "unset-environment";
}

int ManagerEnvironmentCommand(const std::string& state_path, const std::string& command,
                              const std::vector<std::string>& args) {
  if (state_path.empty()) return Complain("Failed to connect to bus: No medium found");
  base::UniqueFd fd(::open(state_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return Complain(fmt::format("{}: {}", state_path, std::strerror(errno)));
  // The lock lasts until fd closes on return, so it covers the whole read-modify-write and
  // concurrent commands cannot interleave.
  if (::flock(fd.get(), LOCK_EX) != 0) return Complain("flock: " + std::string(std::strerror(errno)));
  const std::optional<std::string> text = ReadAll(fd.get());
  boost::system::error_code ec;
  boost::json::value parsed = text ? boost::json::parse(*text, ec) : boost::json::value();
  if (!text || ec || !parsed.is_object()) return Complain(state_path + ": not a JSON object");
  boost::json::object& state = parsed.as_object();
  if (!state.contains("environment")) state["environment"] = boost::json::object();
  if (!state["environment"].is_object()) return Complain(state_path + ": no environment object");
  // Looked up at each use: adding a member to the state may move the others.
  auto environment = [&state]() -> boost::json::object& { return state["environment"].as_object(); };

  if (command == "show-environment" && args.empty()) {
    std::vector<std::pair<std::string, std::string>> lines;
    // Entries whose value is not a string are left out.
    for (const auto& [name, value] : environment()) {
      if (value.is_string()) lines.emplace_back(name, std::string(value.as_string()));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& [name, value] : lines) std::printf("%s=%s\n", name.c_str(), Quote(value).c_str());
    return 0;
  }
  // Reached when show-environment had arguments, or another verb did not get exactly one argument.
  if (command == "show-environment" || args.size() != 1) {
    return Complain(fmt::format("Unknown command verb {}.", command));
  }
  const std::string& arg = args[0];
  const size_t equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  // On a refused write the counter and the log entry are still saved. An assignment without =
  // returns below before anything is written back, so that count is lost. The log keeps only the
  // name, never the value.
  const int64_t writes = Number(state, "writes") + 1;
  state["writes"] = writes;
  if (!state.contains("log") || !state["log"].is_array()) state["log"] = boost::json::array();
  state["log"].as_array().emplace_back(command + " " + name);
  const int64_t fail = Number(state, "fail_write");
  const auto* later = state.if_contains("fail_later");
  const bool fail_later = later != nullptr && later->is_bool() && later->as_bool();
  // With fail_write 2 only the second write fails. With fail_later also true, the second and every
  // later write fail.
  const bool failed = fail != 0 && (writes == fail || (fail_later && writes > fail));
  if (!failed) {
    if (command == "set-environment") {
      if (equals == std::string::npos) return Complain("Invalid environment assignment");
      environment()[name] = arg.substr(equals + 1);
    } else {
      // Any verb other than set-environment that reaches here erases the key spelled by the whole
      // argument.
      environment().erase(arg);
    }
  }
  if (!WriteAll(fd.get(), boost::json::serialize(state))) {
    return Complain(state_path + ": " + std::strerror(errno));
  }
  if (failed) {
    // "set-environment" becomes "Failed to set environment: Access denied".
    std::string verb = command;
    std::replace(verb.begin(), verb.end(), '-', ' ');
    return Complain(fmt::format("Failed to {}: Access denied", verb));
  }
  return 0;
}

}  // namespace parvel::fakes
