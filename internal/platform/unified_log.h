// The app's log: what the unified logging system records on the system the
// app was first written for, here one line on standard error per entry (the
// journal keeps it under systemd):
//
//   com.parvel.app <category> default|error: <text>
//
// Each entry goes out in one write, so lines of concurrent writers never
// interleave. Safe from any thread.
//
// A process that is not a unit's main process but works for one (the
// updater's work done from the tray, and the commands that work runs) also
// sends each entry to the journal under that unit, where
// `journalctl --user -u UNIT` shows it beside the unit's own lines.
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

// journald's socket for native entries; tests name another through
// kJournalSocketVariable.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";
inline constexpr std::string_view kJournalSocketVariable = "PARVEL_JOURNAL_SOCKET";

// One entry of the journal's native protocol: MESSAGE, PRIORITY (6, or 3
// for an error), SYSLOG_IDENTIFIER "com.parvel.app" and USER_UNIT.
std::string JournalDatagram(std::string_view user_unit, LogLevel level, std::string_view message);

// Sends that entry to the datagram socket at socket_path without waiting;
// a missing socket or a failed send is dropped, as a log line never fails
// its writer.
void SendJournalEntry(std::string_view socket_path, std::string_view user_unit, LogLevel level,
                      std::string_view message);

// Names the unit to the children of a process that logs under one.
inline constexpr std::string_view kJournalUnitVariable = "PARVEL_JOURNAL_UNIT";

// From now on every entry this process writes also goes to the journal
// (socket named by kJournalSocketVariable, else kJournalSocket) under the
// user unit user_unit, and the children it starts find user_unit in
// kJournalUnitVariable. Called once, before other threads log or start.
void AlsoLogToJournalUnder(std::string user_unit);

// For a child that works for such a process, whose standard error is its
// parent's and so never the unit's: AlsoLogToJournalUnder the unit that
// kJournalUnitVariable names. False (nothing changes) when it names none.
bool AlsoLogToJournalOfParent();

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_UNIFIED_LOG_H_
