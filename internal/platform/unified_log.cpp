#include "internal/platform/unified_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

namespace parvel::platform {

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
}

}  // namespace parvel::platform
