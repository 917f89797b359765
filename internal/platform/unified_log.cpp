/*
 * Writes each entry as one line on standard error and, once a journal target is set, sends the
 * same line without its line feed to the journal's datagram socket as native fields.
 * AlsoLogToJournalUnder sets the target, either directly or through AlsoLogToJournalOfParent,
 * which reads the unit from the environment. WriteUnifiedLog reads the target on every entry, and
 * every failure on the way out is ignored.
 */
#include "internal/platform/unified_log.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "internal/base/unique_fd.h"

namespace parvel::platform {
namespace {

constexpr std::string_view kJournalIdentifier = "com.parvel.app";

struct JournalTarget {
  std::string socket_path;
  std::string user_unit;
};

// Read on every entry without a lock, which is why the header requires AlsoLogToJournalUnder
// before other threads log.
std::optional<JournalTarget>& Journal() {
  static std::optional<JournalTarget> journal;
  return journal;
}

// FIELD=value, or, for a value holding a line feed, FIELD, a line feed,
// the value's length as 64-bit little-endian, the value and a line feed.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  // Example: "a\nb" (3 bytes) gives the name, a line feed, bytes 03 00 00 00 00 00 00 00, "a\nb"
  // and a closing line feed; the length prefix is what lets a value hold line feeds.
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out += value;
  } else {
    out += '\n';
    uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) {
      out += static_cast<char>(size & 0xff);
      size >>= 8;
    }
    out += value;
  }
  out += '\n';
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  return level == LogLevel::kError ? "error" : "default";
}

std::string UnifiedLogLine(std::string_view category, LogLevel level, std::string_view text) {
  return fmt::format("com.parvel.app {} {}: {}\n", category, LogLevelName(level), text);
}

void WriteUnifiedLog(std::string_view category, LogLevel level, std::string_view text) {
  const std::string line = UnifiedLogLine(category, level, text);
  // A log line is never worth failing for; a short write is left as it is.
  while (::write(STDERR_FILENO, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  if (const auto& journal = Journal()) {
    // The same line as on standard error, as the unit's own lines read.
    SendJournalEntry(journal->socket_path, journal->user_unit, level,
                     std::string_view(line).substr(0, line.size() - 1));
  }
}

std::string JournalDatagram(std::string_view user_unit, LogLevel level, std::string_view message) {
  std::string out;
  AppendField(out, "MESSAGE", message);
  AppendField(out, "PRIORITY", level == LogLevel::kError ? "3" : "6");
  AppendField(out, "SYSLOG_IDENTIFIER", kJournalIdentifier);
  AppendField(out, "USER_UNIT", user_unit);
  return out;
}

void SendJournalEntry(std::string_view socket_path, std::string_view user_unit, LogLevel level,
                      std::string_view message) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty path, or one that leaves no room for a terminating NUL in sun_path, is dropped;
  // address was zeroed, so the copied path stays terminated.
  if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // With a non-blocking socket and MSG_DONTWAIT, a full receive queue fails the send instead of
  // stalling the writer.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return;
  const std::string datagram = JournalDatagram(user_unit, level, message);
  while (::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0 &&
         errno == EINTR) {
  }
}

void AlsoLogToJournalUnder(std::string user_unit) {
  // Read before setenv; an unset or empty variable falls back to kJournalSocket. The unit is
  // exported so children started later inherit it.
  const char* socket = std::getenv(std::string(kJournalSocketVariable).c_str());
  ::setenv(std::string(kJournalUnitVariable).c_str(), user_unit.c_str(), 1);
  Journal() = JournalTarget{socket != nullptr && *socket != '\0' ? socket
                                                                 : std::string(kJournalSocket),
                            std::move(user_unit)};
}

bool AlsoLogToJournalOfParent() {
  const char* unit = std::getenv(std::string(kJournalUnitVariable).c_str());
  if (unit == nullptr || *unit == '\0') return false;
  AlsoLogToJournalUnder(unit);
  return true;
}

}  // namespace parvel::platform
