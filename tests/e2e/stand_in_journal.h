// The service's journal under the stand-in service manager, and what it
// says of the service's stops.
#ifndef PARVEL_TESTS_E2E_STAND_IN_JOURNAL_H_
#define PARVEL_TESTS_E2E_STAND_IN_JOURNAL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace parvel::e2e {

inline constexpr char kServiceUnit[] = "com.parvel.app.agent.service";

// The service's journal under the stand-in, whose state folder is the
// default one below home.
inline std::string StandInJournalPath(const std::string& home) {
  return home + "/.local/state/fake-systemd/" + kServiceUnit + ".log";
}

// What the service's processes wrote under the stand-in ("" when nothing).
inline std::string StandInJournal(const std::string& home) {
  std::ifstream in(StandInJournalPath(home));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's report of a failed start: "parvel-service: STAGE CODE".
inline bool FailedStartLine(const std::string& line) {
  static const std::regex report("parvel-service: (startup|instance|platform|runtime) [a-z0-9_]+");
  return std::regex_match(line, report);
}

// The ends of the runs that a stop reached without a clean end: a stop
// ends the service with its own "stopping:" line and status 0, never by a
// signal's default action, the manager's SIGKILL or a failed start (a start
// that the stop cut short is a stop). Only a failure whose line is among
// expected (a test that provokes it names it) is the run's own, whenever a
// stop came to it. Runs that no stop reached (a failed start, a second
// instance) are no stops, and neither is one that the stop reached while
// the program was still being loaded, before its first instruction (the
// stand-in says so): no program can answer that one.
inline std::vector<std::string> UncleanStops(const std::string& journal,
                                             const std::vector<std::string>& expected = {}) {
  std::vector<std::string> unclean;
  bool stopped = false, said = false, expected_failure = false;
  std::string failure;
  std::istringstream lines(journal);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("fake-systemd: stopping ")) {
      stopped = !line.ends_with(" (before it took SIGTERM in hand)");
    } else if (line.starts_with("parvel-service: stopping: ")) {
      said = true;
    } else if (FailedStartLine(line)) {
      failure = line;
      expected_failure = std::find(expected.begin(), expected.end(), line) != expected.end();
    } else if (line.starts_with("fake-systemd: ") &&
               line.find(" ended with status ") != std::string::npos) {
      if (stopped && !expected_failure) {
        if (!failure.empty()) {
          unclean.push_back(line + " (" + failure + ")");
        } else if (!said) {
          unclean.push_back(line + " (no stopping: line)");
        } else if (!line.ends_with(" ended with status 0")) {
          unclean.push_back(line);
        }
      }
      stopped = said = expected_failure = false;
      failure.clear();
    }
  }
  return unclean;
}

// Whether the stand-in was asked to start the service ("start" or
// "enable"), which leaves a journal.
inline bool StandInStartedService(const std::string& home) {
  std::ifstream calls(home + "/.local/state/fake-systemd/calls.log");
  for (std::string line; std::getline(calls, line);) {
    std::istringstream words(line);
    std::string at, user, command;
    words >> at >> user >> command;
    if (command != "start" && command != "enable") continue;
    for (std::string word; words >> word;) {
      if (word == kServiceUnit) return true;
    }
  }
  return false;
}

// Every stop of the service in home's journal was clean, the failed starts
// of expected aside; the journal must hold the service's runs (a test that
// finds none checked nothing).
inline void ExpectCleanStops(const std::string& home,
                             const std::vector<std::string>& expected = {}) {
  const std::string journal = StandInJournal(home);
  EXPECT_NE(journal, "") << "no journal of the service at " << StandInJournalPath(home);
  EXPECT_EQ(UncleanStops(journal, expected), std::vector<std::string>{}) << journal;
}

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_STAND_IN_JOURNAL_H_
