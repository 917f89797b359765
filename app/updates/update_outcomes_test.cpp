/*
 * Tests the outcome recording and reporting functions against an in-memory defaults store and the
 * log lines a MemoryUpdateLog collects once it has been created. Each table row gets a fresh store
 * and log, calls one function, and then compares what was stored under the channel's key and which
 * lines were logged. Rows run in a loop under SCOPED_TRACE, so a failing row names itself.
 */
#include "app/updates/update_outcomes.h"

#include "app/updates/in_app_update_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "app/updates/build_identity.h"
#include "app/updates/worker_places.h"
#include "internal/base/context.h"
#include "internal/base/json_read.h"
#include "internal/httpclient/client.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/platform/fake/memory_defaults.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

using platform::LogLevel;
using service_client::InAppUpdateChannel;
using update_transaction::Result;
using Entry = MemoryUpdateLog::Entry;

// For kDev the outcome lands under "Parvel.backgroundUpdates.lastOutcome.dev". The text is stored
// exactly as given, and only the log line depends on whether it is a known outcome.
TEST(UpdateOutcomesTest, RecordingStoresTheTextAndLogsItsLine) {
  struct Case {
    std::string_view outcome;
    LogLevel level;
    std::string_view line;
  };
  // Each row gives the outcome text, then the level and line it must log. "Failed" differs from
  // "failed" only in case, yet it still falls to the error-level failed line.
  const Case cases[] = {
      {"staged", LogLevel::kDefault,
       "Update downloaded and verified; ready to install when Parvel is idle or closed"},
      {"rolledBack", LogLevel::kError,
       "Update could not start successfully; the previous version has been restored"},
      {"manualRequired", LogLevel::kDefault,
       "Automatic installation is unavailable at this location; please download and install "
       "the update manually"},
      {"failed", LogLevel::kError,
       "Automatic update failed; another attempt will run at a later scheduled wake"},
      // Compared exactly: another spelling is stored as it is, logged as failed.
      {"Failed", LogLevel::kError,
       "Automatic update failed; another attempt will run at a later scheduled wake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // A fresh store and log per row keep earlier rows out of the comparison, which expects exactly
    // one entry.
    platform::fake::MemoryDefaults defaults;
    MemoryUpdateLog log;
    RecordOutcome(defaults, c.outcome, InAppUpdateChannel::kDev);
    EXPECT_EQ(defaults.String("Parvel.backgroundUpdates.lastOutcome.dev"), c.outcome);
    EXPECT_EQ(log.Entries(), (std::vector<Entry>{{c.level, std::string(c.line)}}));
  }
}

// kIdle and kSuppressed neither store nor log. kBusy and kStaged log one line but store nothing.
// Committed, rolled back and deferred store their names. Only kDeferred answers false.
TEST(UpdateOutcomesTest, TransactionResultsAnswerTheRun) {
  struct Case {
    Result result;
    bool answer;
    std::optional<std::string> stored;
    size_t lines;
  };
  const Case cases[] = {
      {Result::kIdle, true, std::nullopt, 0},        {Result::kSuppressed, true, std::nullopt, 0},
      {Result::kBusy, true, std::nullopt, 1},        {Result::kStaged, true, std::nullopt, 1},
      {Result::kCommitted, true, "committed", 1},    {Result::kRolledBack, true, "rolledBack", 1},
      {Result::kDeferred, false, "deferred", 1},
  };
  for (const Case& c : cases) {
    // The enum is cast to int so SCOPED_TRACE can print it.
    SCOPED_TRACE(static_cast<int>(c.result));
    platform::fake::MemoryDefaults defaults;
    MemoryUpdateLog log;
    EXPECT_EQ(RecordResult(defaults, c.result, InAppUpdateChannel::kUat), c.answer);
    // std::nullopt means the outcome key was never written.
    EXPECT_EQ(defaults.String(LastOutcomeKey(InAppUpdateChannel::kUat)), c.stored);
    EXPECT_EQ(log.Entries().size(), c.lines);
  }
}

TEST(UpdateOutcomesTest, CheckTiming) {
  platform::fake::MemoryDefaults defaults;
  EXPECT_EQ(LastCheckKey(InAppUpdateChannel::kUat), "Parvel.backgroundUpdates.lastCheck.uat");
  const base::Time at = *base::ParseRFC3339("2026-01-01T00:00:00Z");
  // Nothing stored and a stored string such as "yesterday" both give nothing, because only a value
  // stored as a date counts.
  EXPECT_EQ(LastCheckDate(defaults, InAppUpdateChannel::kUat), std::nullopt);
  ASSERT_TRUE(defaults.Set(LastCheckKey(InAppUpdateChannel::kUat), std::string("yesterday")));
  EXPECT_EQ(LastCheckDate(defaults, InAppUpdateChannel::kUat), std::nullopt);
  ASSERT_TRUE(defaults.Set(LastCheckKey(InAppUpdateChannel::kUat), at));
  EXPECT_EQ(LastCheckDate(defaults, InAppUpdateChannel::kUat), at);
  // Neither call is held back by the interval: a dev wake checks even when the last check is now,
  // and a uat wake with no last check checks too.
  EXPECT_TRUE(ShouldCheck(InAppUpdateChannel::kDev, at, at));
  EXPECT_TRUE(ShouldCheck(InAppUpdateChannel::kUat, std::nullopt, at));

  MemoryUpdateLog log;
  // The next time is last check plus kCheckInterval: 00:00:00 plus 900 s gives 00:15:00. The call
  // with Time::max() must still log one line, but its text is not checked.
  LogNextCheck(InAppUpdateChannel::kUat, at);
  LogNextCheck(InAppUpdateChannel::kUat, base::Time::max());
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text,
            "Next scheduled version check at or after 2026-01-01T00:15:00Z; the system timer "
            "controls the exact wake time");
}

// Wrapped errors are classified by their cause, so a wrapped ErrCanceled still reads as cancelled.
// Transport errors put their number in the sentence, and transaction errors put their name in
// parentheses. Anything unrecognised gets the same sentence as ErrPreflight.
TEST(UpdateOutcomesTest, FailureReasonsByKind) {
  struct Case {
    base::Error err;
    std::string_view text;
  };
  // A real refused connection, so the code is the one the client gives.
  httpserver::RefusingPort unused;
  ASSERT_NE(unused.port(), 0);
  // The request goes to a real port that refuses, so the transport error and its number come from
  // the client instead of being built by hand.
  auto refused = httpclient::Client().Do(base::Context::Background(), {.url = unused.url()});
  ASSERT_FALSE(refused);
  // Kept so the row below can show that wrapping keeps the network number.
  const base::Error transport = refused.error();
  const Case cases[] = {
      {base::Wrap(base::ErrCanceled, "download"), "The update was cancelled."},
      {base::Wrap(transport, "download"), "The download request failed (network error 7)."},
      {httpclient::ErrTimeout, "The download request failed (network error 28)."},
      {base::Wrap(update_transaction::ErrInvalidJournal, "journal"),
       "Installation or recovery validation failed (invalidJournal)."},
      {base::Wrap(update_transaction::ErrUnsafeLocation, "x"),
       "Installation or recovery validation failed (unsafeLocation)."},
      {base::Wrap(ErrUnverifiedArchive, "image"), "The downloaded update could not be verified."},
      {ErrInvalidResponse, "The download response or file size was invalid."},
      {ErrInvalidApplication, "The application did not pass update validation."},
      {ErrDiskImage, "The update disk image could not be opened or verified."},
      {ErrInstaller, "The update installer could not complete."},
      {base::ParseOneJsonValue("{").error(), "The update checker returned invalid release metadata."},
      {base::ErrJSONType, "The update checker returned invalid release metadata."},
      {base::SysError("rename", "/x", EXDEV),
       "The update files could not be read, prepared or replaced."},
      {ErrPreflight, "The update check or installation prerequisites could not be verified."},
      {base::Error("anything"),
       "The update check or installation prerequisites could not be verified."},
  };
  for (const Case& c : cases) {
    // The error's text labels the failing row.
    SCOPED_TRACE(c.err.Text());
    EXPECT_EQ(FailureReason(c.err), c.text);
  }
}

}  // namespace
}  // namespace parvel::app::updates
