/*
 * Implements the redacting JSON line logger. Log keeps only the allowed field names, passes each
 * value through safeLogValue, orders the members by name and hands the finished line to the writer
 * under the mutex. The default writer sends that line to standard error.
 */
#include "internal/core/daemon_logger.h"

#include <unistd.h>
#include <utf8proc.h>

#include <array>
#include <cerrno>

#include "internal/base/json_writer.h"

namespace parvel::core {
namespace {

// A byte limit, not a character limit: 64 two-byte letters fill it exactly.
constexpr size_t kMaxLogValueBytes = 128;
constexpr std::string_view kRedacted = "redacted";
constexpr std::array<std::string_view, 4> kAllowedFields = {"request_id", "operation", "reason_code",
                                                            "state"};

bool AllowedField(std::string_view name) {
  for (auto allowed : kAllowedFields) {
    if (name == allowed) return true;
  }
  return false;
}

// Letters of any case or script and decimal digits (category Nd) pass. Letter-like numbers, marks,
// spaces, symbols and controls do not.
bool SafeCodePoint(utf8proc_int32_t cp) {
  if (cp == '-' || cp == '.' || cp == ':' || cp == '_') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

}  // namespace

LogWriter StderrLogWriter() {
  return [](std::string_view line) {
    while (!line.empty()) {
      // A partial write continues with the rest and EINTR retries; any other error silently drops
      // the remainder of the line.
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

std::unique_ptr<Logger> NewLogger(LogWriter writer) {
  return std::make_unique<Logger>(std::move(writer));
}

std::string safeLogValue(std::string_view value) {
  // Length is checked before decoding, so an oversized value is redacted without being scanned.
  if (value.size() > kMaxLogValueBytes) return std::string(kRedacted);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(value.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(value.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t used = utf8proc_iterate(p, left, &cp);
    // utf8proc_iterate answers a negative length for an invalid or truncated sequence, which
    // redacts the whole value.
    if (used <= 0 || !SafeCodePoint(cp)) return std::string(kRedacted);
    p += used;
    left -= used;
  }
  return std::string(value);
}

void Logger::Log(std::string_view event, const std::map<std::string, std::string>& fields) {
  if (!writer_) return;
  // "event" is not an allowed field name, so it can never be replaced.
  std::map<std::string_view, std::string> members;
  members.emplace("event", std::string(event));
  // Keys are views into the caller's strings and the literal, which stay valid for the rest of
  // this call; the map orders them by bytes.
  for (const auto& [name, value] : fields) {
    if (AllowedField(name)) members.emplace(name, safeLogValue(value));
  }
  base::JsonWriter w;
  w.BeginObject();
  for (const auto& [name, value] : members) w.Key(name).String(value);
  w.EndObject();
  // The line is built outside the lock, so only the writer call is serialized.
  std::string line = std::move(w).Take();
  line += '\n';
  std::lock_guard lock(mu_);
  writer_(line);
}

}  // namespace parvel::core
