/*
 * Tests the coordinator against an in-memory store and a scripted migration, with a fixed clock so
 * stored JSON can be compared byte for byte. MapStore can fail every read or one chosen Put.
 * ScriptedMigration returns a set outcome, counts its runs and can copy the stored record while it
 * executes. Each test or case builds a fresh Fixture, so no store contents or counters carry over.
 */
#include "internal/upgrades/coordinator.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/storage/database.h"

namespace parvel::upgrades {
namespace {

constexpr std::string_view kID = "native-0049-copilot-settings-v1";
// Written out in full, not built from the prefix, so the test pins the exact key layout.
constexpr std::string_view kKey = "upgrade/migration/native-0049-copilot-settings-v1";

class MapStore : public Store {
 public:
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    // Any error other than ErrNotFound; load turns it into state unavailable.
    if (fail_get) return base::Fail("disk I/O error");
    auto it = values.find(std::string(key));
    // Absence reports ErrNotFound, which load treats as no record yet.
    if (it == values.end()) return base::Fail(storage::ErrNotFound);
    return it->second;
  }
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    // Counted before the check, so fail_put_at 1 fails the running record, 2 the outcome, and 0
    // never matches.
    ++puts;
    if (fail_put_at == puts) return base::Fail("database is locked");
    // A failing Put leaves values untouched.
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::map<std::string, std::string> values;
  bool fail_get = false;
  int fail_put_at = 0;  // the n-th Put fails
  int puts = 0;
};

// Applies from 0.0.33..0.0.66 to 0.0.67 and later, as the service's one
// migration does.
class ScriptedMigration : public Migration {
 public:
  // Source from 0.0.33 to 0.0.66 inclusive and target at least 0.0.67: 0.0.20 to 0.0.67 does not
  // apply, nor does 0.0.66 to 0.0.66.
  bool Applies(const Version& source, const Version& target) const override {
    return !source.Less({0, 0, 33}) && !Version{0, 0, 66}.Less(source) && !target.Less({0, 0, 67});
  }
  base::Result<std::string> Execute(const base::Context&) override {
    ++runs;
    // Copies the record Run persisted before calling Execute; at() throws if it is absent.
    if (store_seen) seen_while_running = store_seen->values.at(std::string(kKey));
    return outcome;
  }
  std::string ID() const override { return id; }

  std::string id = std::string(kID);
  base::Result<std::string> outcome = std::string(kResultMigrated);
  int runs = 0;
  MapStore* store_seen = nullptr;
  std::string seen_while_running;
};

// A constant clock makes both updated_at values identical and predictable.
base::Time FixedNow() { return base::Time(std::chrono::seconds(1'800'000'000)); }

struct Fixture {
  std::shared_ptr<MapStore> store = std::make_shared<MapStore>();
  std::shared_ptr<ScriptedMigration> migration = std::make_shared<ScriptedMigration>();
  // Declared after store and migration, and members initialize in declaration order, so the
  // coordinator receives the live pointers the test later adjusts.
  Coordinator coordinator{store, migration, FixedNow};
  base::Context ctx = base::Context::Background();
};

// Defaults match the common run from 0.0.66 to 0.0.67; reason and recovery are empty, as on any
// completed record.
Status Completed(std::string_view result, std::string_view source = "0.0.66",
                 std::string_view target = "0.0.67") {
  return {std::string(kID),
          std::string(source),
          std::string(target),
          "completed",
          std::string(result),
          "",
          ""};
}

TEST(CoordinatorTest, FirstRunRecordsRunningThenTheOutcome) {
  Fixture f;
  f.migration->store_seen = f.store.get();
  EXPECT_EQ(f.coordinator.Status(f.ctx).state, "idle");
  EXPECT_EQ(f.coordinator.Run(f.ctx, "0.0.66", "0.0.67", false), Completed("migrated"));
  // The running record has no result, reason or recovery members, since empty ones are omitted.
  EXPECT_EQ(f.migration->seen_while_running,
            R"({"migration_id":"native-0049-copilot-settings-v1","source_version":"0.0.66",)"
            R"("target_version":"0.0.67","state":"running","updated_at":"2027-01-15T08:00:00Z"})");
  EXPECT_EQ(f.store->values.at(std::string(kKey)),
            R"({"migration_id":"native-0049-copilot-settings-v1","source_version":"0.0.66",)"
            R"("target_version":"0.0.67","state":"completed","result":"migrated",)"
            R"("updated_at":"2027-01-15T08:00:00Z"})");
  EXPECT_EQ(f.coordinator.Status(f.ctx), Completed("migrated"));
  // Completed is final for the source, whatever the new target; an unknown
  // result counts as not applicable.
  EXPECT_EQ(f.coordinator.Run(f.ctx, "0.0.66", "0.1.0", true), Completed("migrated"));
  // One run in all: neither Status nor the second Run, even with a retry and a new target,
  // executed again.
  EXPECT_EQ(f.migration->runs, 1);

  Fixture g;
  g.migration->outcome = std::string("something");
  // 0.0.33 is the inclusive lower bound of ScriptedMigration, so this runs, and the unknown result
  // is stored as not applicable.
  EXPECT_EQ(g.coordinator.Run(g.ctx, "0.0.33", "0.0.67", false),
            Completed("not_applicable", "0.0.33"));
}

TEST(CoordinatorTest, NotApplicableAnswersAtOnceAndStoresNothing) {
  Fixture f;
  EXPECT_EQ(f.coordinator.Run(f.ctx, "0.0.20", "0.0.67", false),
            Completed("not_applicable", "0.0.20"));
  // Not applicable is answered without any Put, so the store stays empty and Status still reports
  // idle.
  EXPECT_TRUE(f.store->values.empty());
  EXPECT_EQ(f.migration->runs, 0);
  EXPECT_EQ(f.coordinator.Status(f.ctx).state, "idle");
}

TEST(CoordinatorTest, FailureIsKeptUntilRetried) {
  Fixture f;
  f.migration->outcome = base::Fail(
      base::Wrap(FailureError("configuration_conflict", "review_configuration"), "copilot"));
  Status failed{std::string(kID),      "0.0.66", "0.0.67", "failed", "", "configuration_conflict",
                "review_configuration"};
  EXPECT_EQ(f.coordinator.Run(f.ctx, "0.0.66", "0.0.67", false), failed);
  // Without retry_failed, the stored failure is replayed and runs stays 1.
  EXPECT_EQ(f.coordinator.Run(f.ctx, "0.0.66", "0.0.67", false), failed);
  EXPECT_EQ(f.migration->runs, 1);
  EXPECT_EQ(f.coordinator.Status(f.ctx), failed);

  f.migration->outcome = std::string(kResultNotApplicable);
  // With the retry, the migration runs again and its new outcome replaces the failure.
  EXPECT_EQ(f.coordinator.Run(f.ctx, "0.0.66", "0.0.67", true), Completed("not_applicable"));
  EXPECT_EQ(f.migration->runs, 2);
}

TEST(CoordinatorTest, SafeFailureKeepsOnlyTheFourPairs) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(safeFailure(FailureError("permission_required", "check_permissions")),
            Pair("permission_required", "check_permissions"));
  // A known reason with the wrong recovery is not a known pair, so the default pair replaces both.
  EXPECT_EQ(safeFailure(FailureError("permission_required", "retry_foreground")),
            Pair("verification_failed", "retry_foreground"));
  EXPECT_EQ(safeFailure(base::Error("disk full")), Pair("verification_failed", "retry_foreground"));
  // The error's text is the reason alone.
  EXPECT_EQ(FailureError("state_unavailable", "replace_application").Text(), "state_unavailable");
}

TEST(CoordinatorTest, StoredRecordsThatCannotBeTrustedGiveTheFixedFailure) {
  const std::string good_prefix =
      R"({"migration_id":"native-0049-copilot-settings-v1","source_version":"0.0.66","target_version":"0.0.67",)";
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    // Only the running record is valid and unfinished, so only that case executes the migration.
    bool run_ok;  // whether Run still runs the migration
  };
  // Each value breaks one rule of load or validStoredState; the oversized one adds 4096 spaces to
  // pass kMaxRecordBytes, and the empty value is stored as a present key.
  const Case cases[] = {
      {"running is run again",
       good_prefix + R"("state":"running","updated_at":"2027-01-15T08:00:00Z"})", true},
      {"empty value", "", false},
      {"oversized",
       good_prefix + R"("state":"running","updated_at":"2027-01-15T08:00:00Z")" +
           std::string(4096, ' ') + "}",
       false},
      {"unknown key",
       good_prefix + R"("state":"running","x":1,"updated_at":"2027-01-15T08:00:00Z"})", false},
      {"trailing data", good_prefix + R"("state":"running","updated_at":"2027-01-15T08:00:00Z"}{})",
       false},
      {"not an object", "[]", false},
      {"no update time", good_prefix + R"("state":"running"})", false},
      {"other migration",
       R"({"migration_id":"other","source_version":"0.0.66","target_version":"0.0.67","state":"running","updated_at":"2027-01-15T08:00:00Z"})",
       false},
      {"not applicable versions",
       R"({"migration_id":"native-0049-copilot-settings-v1","source_version":"0.0.66","target_version":"0.0.66","state":"running","updated_at":"2027-01-15T08:00:00Z"})",
       false},
      {"running with a result",
       good_prefix +
           R"("state":"running","result":"migrated","updated_at":"2027-01-15T08:00:00Z"})",
       false},
      {"completed without result",
       good_prefix + R"("state":"completed","updated_at":"2027-01-15T08:00:00Z"})", false},
      {"failed with a foreign pair",
       good_prefix +
           R"("state":"failed","reason":"x","recovery":"retry","updated_at":"2027-01-15T08:00:00Z"})",
       false},
      {"unknown state", good_prefix + R"("state":"done","updated_at":"2027-01-15T08:00:00Z"})",
       false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.stored) f.store->values[std::string(kKey)] = *c.stored;
    Status run = f.coordinator.Run(f.ctx, "0.0.66", "0.0.67", false);
    if (c.run_ok) {
      EXPECT_EQ(run, Completed("migrated")) << c.name;
      EXPECT_EQ(f.coordinator.Status(f.ctx), Completed("migrated")) << c.name;
    } else {
      // Run and Status both answer the fixed failure, and the migration never ran.
      EXPECT_EQ(run, FixedFailedStatus()) << c.name;
      EXPECT_EQ(f.coordinator.Status(f.ctx), FixedFailedStatus()) << c.name;
      EXPECT_EQ(f.migration->runs, 0) << c.name;
    }
  }
}

TEST(CoordinatorTest, CoordinatorFailuresGiveTheFixedFailure) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string source = "0.0.66";
    std::string target = "0.0.67";
  };
  // "other source stored" first completes a run from 0.0.40, so the record's source no longer
  // matches 0.0.66.
  const Case cases[] = {
      {"bad source", [](Fixture&) {}, "0.0.066"},
      {"bad target", [](Fixture&) {}, "0.0.66", "0.0.67 "},
      {"store unreadable", [](Fixture& f) { f.store->fail_get = true; }},
      {"running record unwritable", [](Fixture& f) { f.store->fail_put_at = 1; }},
      {"outcome unwritable", [](Fixture& f) { f.store->fail_put_at = 2; }},
      {"upper-case identifier", [](Fixture& f) { f.migration->id = "Native"; }},
      {"empty identifier", [](Fixture& f) { f.migration->id = ""; }},
      {"long identifier", [](Fixture& f) { f.migration->id = std::string(129, 'a'); }},
      {"other source stored",
       [](Fixture& f) { (void)f.coordinator.Run(f.ctx, "0.0.40", "0.0.67", false); }},
      {"lower target than stored",
       [](Fixture& f) {
         // A plain error stores a failed record for target 0.0.68 with the default pair; 0.0.67 is
         // then lower and refused despite the retry.
         f.migration->outcome = base::Fail(base::Error("x"));
         (void)f.coordinator.Run(f.ctx, "0.0.66", "0.0.68", false);
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.arrange(f);
    // retry_failed is true, so a stored failure alone never explains the answer.
    EXPECT_EQ(f.coordinator.Run(f.ctx, c.source, c.target, true), FixedFailedStatus()) << c.name;
  }
  // Null store and migration with the default clock; usable fails before anything is dereferenced.
  Coordinator empty(nullptr, nullptr);
  EXPECT_EQ(empty.Run(base::Context::Background(), "0.0.66", "0.0.67", false), FixedFailedStatus());
  EXPECT_EQ(empty.Status(base::Context::Background()), FixedFailedStatus());
}

}  // namespace
}  // namespace parvel::upgrades
