// The app's log: what the unified logging system records on the system the
// app was first written for, here one line on standard error per entry (the
// journal keeps it under systemd):
//
//   com.parvel.app <category> default|error: <text>
//
// Each entry goes out in one write, so lines of concurrent writers never
// interleave. Safe from any thread.
#ifndef PARVEL_INTERNAL_PLATFORM_UNIFIED_LOG_H_
#define PARVEL_INTERNAL_PLATFORM_UNIFIED_LOG_H_

#include <string>
#include <string_view>

namespace parvel::platform {

enum class LogLevel { kDefault, kError };

// "default" or "error".
std::string_view LogLevelName(LogLevel level);

// The line of one entry, line feed included.
std::string UnifiedLogLine(std::string_view category, LogLevel level, std::string_view text);

// Writes one entry of the subsystem "com.parvel.app" under category.
void WriteUnifiedLog(std::string_view category, LogLevel level, std::string_view text);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_UNIFIED_LOG_H_
