// The service's journal under the stand-in service manager, and what it
// says of the service's stops.
#ifndef PARVEL_TESTS_E2E_STAND_IN_JOURNAL_H_
#define PARVEL_TESTS_E2E_STAND_IN_JOURNAL_H_

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace parvel::e2e {

inline constexpr char kServiceUnit[] = "com.parvel.app.agent.service";

// What the service's processes wrote under the stand-in, whose state
// folder is the default one below home.
inline std::string StandInJournal(const std::string& home) {
  std::ifstream in(home + "/.local/state/fake-systemd/" + kServiceUnit + ".log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's report of a failed start: "parvel-service: STAGE CODE".
inline bool FailedStartLine(const std::string& line) {
  static const std::regex report("parvel-service: (startup|instance|platform|runtime) [a-z0-9_]+");
  return std::regex_match(line, report);
}

// The ends of the runs that a stop reached without a clean end: a stop
// ends the service with its own "stopping:" line and status 0, never by a
// signal's default action or the manager's SIGKILL. Runs that ended by
// themselves (a failed start, whenever a stop came to it; a second
// instance) are no stops, and neither is one that the stop reached while
// the program was still being loaded, before its first instruction (the
// stand-in says so): no program can answer that one.
inline std::vector<std::string> UncleanStops(const std::string& journal) {
  std::vector<std::string> unclean;
  bool stopped = false, said = false, failed = false;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fake-systemd: stopping ")) {
      stopped = !line.ends_with(" (before it took SIGTERM in hand)");
    } else if (line.starts_with("parvel-service: stopping: ")) {
      said = true;
    } else if (FailedStartLine(line)) {
      failed = true;
    } else if (line.starts_with("fake-systemd: ") &&
               line.find(" ended with status ") != std::string::npos) {
      if (stopped && !failed && !(said && line.ends_with(" ended with status 0"))) {
        unclean.push_back(said ? line : line + " (no stopping: line)");
      }
      stopped = said = failed = false;
    }
  }
  return unclean;
}

// Every stop of the service in home's journal was clean.
inline void ExpectCleanStops(const std::string& home) {
  const std::string journal = StandInJournal(home);
  EXPECT_EQ(UncleanStops(journal), std::vector<std::string>{}) << journal;
}

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_STAND_IN_JOURNAL_H_
