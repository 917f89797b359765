// The clean-stop check that the end-to-end tests run on the service's
// journal under the stand-in.
#include "tests/e2e/stand_in_journal.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::e2e {
namespace {

// Glued together, these lines make journals; this stop line lacks the "(before it took SIGTERM in
// hand)" suffix, so UncleanStops counts the run as one that a stop reached.
constexpr char kStop[] = "fake-systemd: stopping /app/ParvelService\n";
constexpr char kStoppingLine[] = "parvel-service: stopping: received SIGTERM\n";
constexpr char kClean[] = "fake-systemd: /app/ParvelService ended with status 0\n";
// Status 2 alone is not reported; it is flagged with the failure line before it, or with "(no
// stopping: line)" when no such line came.
constexpr char kFailed[] = "fake-systemd: /app/ParvelService ended with status 2\n";

// Each case gives a journal, the failure lines its test would name as expected, and the exact list
// UncleanStops must return, in journal order.
TEST(StandInJournalTest, UncleanStops) {
  const std::string port_taken = "parvel-service: runtime receiver_port_in_use";
  const struct {
    const char* name;
    std::string journal;
    std::vector<std::string> expected;
    std::vector<std::string> unclean;
  } cases[] = {
      {"a clean stop", std::string(kStop) + kStoppingLine + kClean, {}, {}},
      {"ended by the stop's signal",
       std::string(kStop) + "fake-systemd: /app/ParvelService ended with status 143\n",
       {},
       {"fake-systemd: /app/ParvelService ended with status 143 (no stopping: line)"}},
      {"said so, then killed",
       std::string(kStop) + kStoppingLine +
           "fake-systemd: /app/ParvelService ended with status 137\n",
       {},
       {"fake-systemd: /app/ParvelService ended with status 137"}},
      {"a failed start that a stop came to",
       std::string(kStop) + "parvel-service: startup legacy_service_stop_failed\n" + kFailed,
       {},
       {"fake-systemd: /app/ParvelService ended with status 2 "
        "(parvel-service: startup legacy_service_stop_failed)"}},
      {"the failed start the test provoked, stopped",
       std::string(kStop) + port_taken + "\n" + kFailed,
       {port_taken},
       {}},
      {"another failure than the one provoked",
       std::string(kStop) + "parvel-service: runtime runtime_unavailable\n" + kFailed,
       {port_taken},
       {"fake-systemd: /app/ParvelService ended with status 2 "
        "(parvel-service: runtime runtime_unavailable)"}},
      {"a failed start and no stop", port_taken + "\n" + kFailed, {}, {}},
      {"a stop before the program could take it",
       "fake-systemd: stopping /app/ParvelService (before it took SIGTERM in hand)\n"
       "fake-systemd: /app/ParvelService ended with status 143\n",
       {},
       {}},
      // Each run on its own: the next one starts clean.
      {"runs apart",
       std::string(kStop) + port_taken + "\n" + kFailed + kStop + kStoppingLine + kClean,
       {},
       {std::string("fake-systemd: /app/ParvelService ended with status 2 (") + port_taken + ")"}},
  };
  for (const auto& c : cases) {
    // The case name in the message shows which journal broke; the state is reset at each "ended
    // with status" line, so cases share nothing.
    EXPECT_EQ(UncleanStops(c.journal, c.expected), c.unclean) << c.name;
  }
}

// A journal that holds nothing fails the check: the service never ran where
// the test looked.
TEST(StandInJournalTest, NoJournalIsNoCleanStop) {
  auto home = base::MakeTempDir("parvel-journal");
  ASSERT_TRUE(home);
  const std::string dir = *home;
  // With no journal file, StandInJournal reads "" and the EXPECT_NE in ExpectCleanStops fails;
  // EXPECT_NONFATAL_FAILURE catches that failure.
  EXPECT_NONFATAL_FAILURE(ExpectCleanStops(dir), "no journal of the service");
  ASSERT_TRUE(base::MakeDirs(dir + "/.local/state/fake-systemd", 0700));
  // An existing but empty journal fails the same way as a missing one.
  ASSERT_TRUE(base::WriteFileAtomic(StandInJournalPath(dir), ""));
  EXPECT_NONFATAL_FAILURE(ExpectCleanStops(dir), "no journal of the service");
  ASSERT_TRUE(
      base::WriteFileAtomic(StandInJournalPath(dir), std::string(kStop) + kStoppingLine + kClean));
  // A stop with its own "stopping:" line and status 0 passes with no failure.
  ExpectCleanStops(dir);
  ASSERT_TRUE(base::RemoveAll(dir));
}

// A journal is owed once the stand-in was asked to start the service.
TEST(StandInJournalTest, StartedService) {
  auto home = base::MakeTempDir("parvel-journal");
  ASSERT_TRUE(home);
  const std::string dir = *home, calls = dir + "/.local/state/fake-systemd/calls.log";
  // No calls.log yet: the read loop never runs, so the answer is false.
  EXPECT_FALSE(StandInStartedService(dir));
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(calls), 0700));
  // Each line reads as time, "--user", then the verb; none here is a start or enable of the
  // service's unit, since "show" names it but is not a start and the enable names another unit.
  ASSERT_TRUE(
      base::WriteFileAtomic(calls,
                            "1700000000000 --user daemon-reload\n"
                            "1700000000001 --user show com.parvel.app.agent.service\n"
                            "1700000000002 --user enable --now com.parvel.app.updater.timer\n"));
  EXPECT_FALSE(StandInStartedService(dir));
  // WriteFileAtomic replaces the earlier calls; "--now" is just one more word scanned before the
  // unit name matches.
  ASSERT_TRUE(base::WriteFileAtomic(
      calls, "1700000000003 --user enable --now com.parvel.app.agent.service\n"));
  EXPECT_TRUE(StandInStartedService(dir));
  ASSERT_TRUE(base::RemoveAll(dir));
}

}  // namespace
}  // namespace parvel::e2e
