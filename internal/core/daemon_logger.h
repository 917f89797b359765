// The daemon's structured log: one JSON object per line on the service's
// standard error.
//
// Built for untrusted values: only the field names "request_id",
// "operation", "reason_code" and "state" pass, and a value longer than 128
// bytes or holding anything but Unicode letters, decimal digits, "-", ".",
// ":" and "_" is written as "redacted", so identifiers from clients cannot
// inject text into the log. Members are written in ascending byte order of
// their names, "event" among them.
//
// Thread-safe: each line reaches the writer in one call under a mutex, so
// lines never interleave. Log never fails; a write failure is ignored.
#ifndef PARVEL_INTERNAL_CORE_DAEMON_LOGGER_H_
#define PARVEL_INTERNAL_CORE_DAEMON_LOGGER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace parvel::core {

// Receives one whole line, line feed included.
using LogWriter = std::function<void(std::string_view line)>;

// Writes each line to standard error in as few write(2) calls as the kernel
// allows (one for any line of ordinary size).
LogWriter StderrLogWriter();

class Logger {
 public:
  // An absent writer makes a logger that writes nothing.
  explicit Logger(LogWriter writer) : writer_(std::move(writer)) {}

  void Log(std::string_view event, const std::map<std::string, std::string>& fields);

 private:
  std::mutex mu_;  // makes each line one uninterrupted write
  LogWriter writer_;
};

std::unique_ptr<Logger> NewLogger(LogWriter writer);

// value unchanged when it is at most 128 bytes of letters, digits, "-",
// ".", ":" and "_" (empty included); "redacted" otherwise, also for invalid
// UTF-8.
std::string safeLogValue(std::string_view value);

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_DAEMON_LOGGER_H_
