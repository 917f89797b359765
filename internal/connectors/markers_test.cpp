// Restart markers, their clearing by telemetry, and the readers of the
// ownership evidence.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/connectors/configurator.h"
#include "internal/connectors/connectors_testing.h"

namespace parvel::connectors {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Op = platform::fake::MemorySecureStore::Op;

// Store key under which the claude_code restart marker lives. The tests put raw values there to
// reach the reader's parsing paths directly.
constexpr char kClaudeMarker[] = "parvel.connector.restart-required.claude_code";

class MarkerTest : public ConfiguratorTest {
 protected:
  void SetUp() override { Make(); }
  Configurator& c() { return *configurator_; }
  // Maps an error to the recovery word the configurator reports for it, for example
  // CONFIG_PERMISSION when a store read fails.
  std::string Word(const base::Error& err) { return recoveryFor(err); }
};

// The stored value is a JSON object with only created_at, written in UTC with a fractional second.
// Reading it back gives the same instant, so the round trip keeps the half second.
TEST_F(MarkerTest, WrittenInUTCAndReadBack) {
  ASSERT_TRUE(c().writeRestartMarker(Bg(), "claude_code", kT0 + 500ms));
  EXPECT_EQ(store_->Value(kClaudeMarker), R"({"created_at":"2026-03-04T05:06:07.5Z"})");
  auto read = c().readRestartMarker(Bg(), "claude_code");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->present);
  EXPECT_EQ(read->createdAt, kT0 + 500ms);
  // Another offset, unknown members and lower-case letters read the same.
  ASSERT_TRUE(
      store_->Put(Bg(), kClaudeMarker, R"({"note":1,"created_at":"2026-03-04t07:06:07.5+02:00"})"));
  EXPECT_EQ(c().readRestartMarker(Bg(), "claude_code")->createdAt, kT0 + 500ms);

  // A connector with no stored marker reads as present=false, not as an error.
  EXPECT_FALSE(c().readRestartMarker(Bg(), "codex")->present);
  // cursor markers are refused with ErrConfigPermission on both write and read, so not every
  // connector may hold a restart marker.
  EXPECT_TRUE(base::Is(c().writeRestartMarker(Bg(), "cursor", kT0).error(), ErrConfigPermission));
  EXPECT_TRUE(base::Is(c().readRestartMarker(Bg(), "cursor").error(), ErrConfigPermission));
  // A time outside the window is never written.
  EXPECT_FALSE(c().writeRestartMarker(Bg(), "codex", kT0 + 301s));
  // The zero time counts as no time and is refused as well.
  EXPECT_FALSE(c().writeRestartMarker(Bg(), "codex", base::kZeroTime));
}

// Both edges are inclusive. A marker may be up to 300 seconds after the reference time and up to
// 2592000 seconds before it. One second past either edge is invalid: kT0+300s passes, while
// kT0+301s and kT0-2592001s fail.
TEST_F(MarkerTest, ValidityWindow) {
  const struct {
    std::chrono::nanoseconds offset;
    bool valid;
  } cases[] = {
      {0s, true},        {299s, true},       {300s, true},       {301s, false},
      {-2592000s, true}, {-2592001s, false}, {-31 * 24h, false},
  };
  // The offset in nanoseconds is printed on failure, since the loop gives no case index.
  for (const auto& c : cases) {
    EXPECT_EQ(Configurator::validRestartMarkerTime(kT0 + c.offset, kT0), c.valid)
        << c.offset.count();
  }
  // A zero time on either side fails the check, whatever the other value is.
  EXPECT_FALSE(Configurator::validRestartMarkerTime(base::kZeroTime, kT0));
  EXPECT_FALSE(Configurator::validRestartMarkerTime(kT0, base::kZeroTime));
}

// Out-of-window markers are not errors; the reader reports them like no marker. One value below
// lies before the window and one after it.
TEST_F(MarkerTest, StaleMarkersReadAsAbsentAndBrokenOnesAsPermissionFailures) {
  for (const char* stale : {"2026-02-01T05:06:06Z", "2026-03-04T05:11:08Z"}) {
    ASSERT_TRUE(
        store_->Put(Bg(), kClaudeMarker, std::string(R"({"created_at":")") + stale + R"("})"));
    auto read = c().readRestartMarker(Bg(), "claude_code");
    ASSERT_TRUE(read) << stale;
    EXPECT_FALSE(read->present) << stale;
  }
  // Malformed JSON, non-object JSON, a missing or wrongly typed created_at and an oversized value
  // all fail with ErrConfigPermission rather than reading as absent. The last entry is over 512
  // bytes because of its 480-byte pad.
  for (const std::string& broken : std::vector<std::string>{
           std::string("{}"), std::string("null"), std::string("[]"), std::string("not json"),
           std::string(R"({"created_at":"yesterday"})"), std::string(R"({"created_at":5})"),
           R"({"created_at":"2026-03-04T05:06:07Z","pad":")" + std::string(480, 'x') + "\"}"}) {
    ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, broken));
    auto read = c().readRestartMarker(Bg(), "claude_code");
    ASSERT_FALSE(read) << broken;
    EXPECT_TRUE(base::Is(read.error(), ErrConfigPermission)) << broken;
  }
  // A failed store read reports CONFIG_PERMISSION, the same word as corrupt content.
  store_->SetKeyFailure(Op::kGet, kClaudeMarker, base::Error("locked"));
  EXPECT_EQ(Word(c().readRestartMarker(Bg(), "claude_code").error()), "CONFIG_PERMISSION");
}

// Snapshots keep the raw bytes without parsing them, so a created_at of "x" is accepted. The only
// limit is size: 512 bytes pass and 513 fail.
TEST_F(MarkerTest, SnapshotAndRestore) {
  // The prefix is 23 bytes and the closing quote and brace add 2, so 487 padding bytes give
  // exactly 512.
  const std::string exactly512 = R"({"created_at":"x","p":")" + std::string(512 - 25, 'p') + "\"}";
  ASSERT_EQ(exactly512.size(), 512u);
  ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, exactly512));
  auto snapshot = c().snapshotRestartMarker(Bg(), "claude_code");
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->present);
  EXPECT_EQ(snapshot->bytes, exactly512);
  ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, exactly512 + " "));
  EXPECT_TRUE(
      base::Is(c().snapshotRestartMarker(Bg(), "claude_code").error(), ErrConfigPermission));

  // Restoring writes the snapshot bytes back verbatim, replacing the 513-byte value left by the
  // previous step.
  ASSERT_TRUE(c().restoreRestartMarker(Bg(), "claude_code", *snapshot));
  EXPECT_EQ(store_->Value(kClaudeMarker), exactly512);
  // An absent snapshot deletes; a key already gone is fine.
  ASSERT_TRUE(c().restoreRestartMarker(Bg(), "claude_code", {}));
  EXPECT_EQ(store_->Value(kClaudeMarker), std::nullopt);
  // A second delete of an already-missing key still succeeds, so restoring an absent snapshot can
  // be repeated.
  ASSERT_TRUE(c().restoreRestartMarker(Bg(), "claude_code", {}));
  auto none = c().snapshotRestartMarker(Bg(), "claude_code");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present);

  // A delete failure during clear reports ErrConfigPermission.
  store_->SetKeyFailure(Op::kDelete, kClaudeMarker, base::Error("busy"));
  EXPECT_TRUE(base::Is(c().clearRestartMarker(Bg(), "claude_code").error(), ErrConfigPermission));
}

// RecordConnectorEvidence returns true only when it removed a marker. For that, the telemetry time
// must be strictly after created_at, the connector must match, and the context must still be live.
TEST_F(MarkerTest, TelemetryAfterTheMarkerClearsIt) {
  ASSERT_TRUE(c().writeRestartMarker(Bg(), "codex", kT0));
  // A zero time, a time equal to the marker's and another connector's telemetry all leave the
  // codex marker in place.
  EXPECT_FALSE(c().RecordConnectorEvidence(Bg(), "codex", base::kZeroTime));
  EXPECT_FALSE(c().RecordConnectorEvidence(Bg(), "codex", kT0));
  EXPECT_FALSE(c().RecordConnectorEvidence(Bg(), "cursor", kT0 + 1s));
  auto [ended, cancel] = base::Context::WithCancel(Bg());
  cancel();
  // An already-cancelled context stops the clear, even with a later time.
  EXPECT_FALSE(c().RecordConnectorEvidence(ended, "codex", kT0 + 1s));
  EXPECT_TRUE(c().readRestartMarker(Bg(), "codex")->present);

  // One nanosecond after the marker's time is enough to clear it.
  EXPECT_TRUE(c().RecordConnectorEvidence(Bg(), "codex", kT0 + 1ns));
  EXPECT_FALSE(c().readRestartMarker(Bg(), "codex")->present);
  EXPECT_FALSE(c().RecordConnectorEvidence(Bg(), "codex", kT0 + 2s));  // nothing left

  // A stale marker is removed by any telemetry.
  ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, R"({"created_at":"2026-01-01T00:00:00Z"})"));
  EXPECT_TRUE(c().RecordConnectorEvidence(Bg(), "claude_code", kT0));
  EXPECT_EQ(store_->Value(kClaudeMarker), std::nullopt);

  // A broken one stays and nothing is cleared.
  ASSERT_TRUE(store_->Put(Bg(), kClaudeMarker, "broken"));
  // This returns false because nothing was cleared. Unparsable content is left in the store rather
  // than deleted.
  EXPECT_FALSE(c().RecordConnectorEvidence(Bg(), "claude_code", kT0));
  EXPECT_EQ(store_->Value(kClaudeMarker), "broken");

  ASSERT_TRUE(c().writeRestartMarker(Bg(), "github_copilot", kT0));
  // RecordCopilotEvidence takes no connector id and clears the github_copilot marker.
  c().RecordCopilotEvidence(Bg(), kT0 + 1s);
  EXPECT_FALSE(c().readRestartMarker(Bg(), "github_copilot")->present);
}

// managedMarkerOwnership reads a JSON object keyed by role, and each role allows its own kind.
// Every entry needs a non-empty digest, a non-negative size and a non-zero modified_nano.
TEST_F(MarkerTest, OwnershipRecordRules) {
  constexpr char kKey[] = "parvel.connector.configured-backups.codex";
  const std::string digest(64, 'a');
  // Wraps the fields as {"role":{fields}}. The doubled braces are fmt escapes for literal braces.
  auto entry = [&](std::string_view role, std::string_view fields) {
    return fmt::format(R"({{"{}":{{{}}}}})", role, fields);
  };
  const std::string good =
      R"("kind":"backup","digest":")" + digest + R"(","size":3,"modified_nano":17,"extra":true)";
  // A missing record yields an empty map, not an error.
  EXPECT_TRUE(c().managedMarkerOwnership(Bg(), "codex")->empty());  // no record

  ASSERT_TRUE(store_->Put(Bg(), kKey, entry("telemetry", good)));
  auto read = c().managedMarkerOwnership(Bg(), "codex");
  ASSERT_TRUE(read) << read.error().Text();
  // Unknown members such as extra are ignored, and applied_digest comes back empty when absent.
  EXPECT_EQ(read->at("telemetry"), (managedMarkerEvidence{"backup", digest, 3, 17, ""}));

  // The accepted pairs here are hook/handoff, control/absent, settings/development and
  // telemetry/backup. A negative modified_nano passes, but zero does not. applied_digest must be
  // exactly 64 hex digits, and upper case is allowed.
  const std::vector<std::pair<std::string, bool>> cases = {
      {entry("hook", R"("kind":"handoff","digest":"d","size":0,"modified_nano":-5)"), true},
      {entry("control", R"("kind":"absent","digest":"d","size":0,"modified_nano":1)"), true},
      {entry("settings", R"("kind":"development","digest":"d","size":1,"modified_nano":1,)"
                         R"("applied_digest":")" +
                             std::string(64, 'F') + "\""),
       true},
      {entry("control", R"("kind":"handoff","digest":"d","size":0,"modified_nano":1)"), false},
      {entry("other", good), false},
      {entry("telemetry", R"("kind":"copy","digest":"d","size":0,"modified_nano":1)"), false},
      {entry("telemetry", R"("kind":"backup","digest":"","size":0,"modified_nano":1)"), false},
      {entry("telemetry", R"("kind":"backup","digest":"d","size":-1,"modified_nano":1)"), false},
      {entry("telemetry", R"("kind":"backup","digest":"d","size":0,"modified_nano":0)"), false},
      {entry("telemetry", R"("kind":"backup","digest":"d","size":0,"modified_nano":1,)"
                          R"("applied_digest":")" +
                              std::string(63, 'a') + "\""),
       false},
      {entry("telemetry", R"("kind":"backup","digest":"d","size":0,"modified_nano":1,)"
                          R"("applied_digest":")" +
                              std::string(63, 'a') + "g\""),
       false},
      {R"({"telemetry":"backup"})", false},
      {"[1]", false},
      {"not json", false},
  };
  for (const auto& [value, valid] : cases) {
    ASSERT_TRUE(store_->Put(Bg(), kKey, value));
    auto got = c().managedMarkerOwnership(Bg(), "codex");
    EXPECT_EQ(got.has_value(), valid) << value;
    // Every rejected shape maps to CONFIG_CONFLICT, while the restart-marker reader reports bad
    // content as CONFIG_PERMISSION.
    if (!valid) {
      EXPECT_EQ(recoveryFor(got.error()), "CONFIG_CONFLICT") << value;
    }
  }
  // A failed store read still reports CONFIG_PERMISSION.
  store_->SetKeyFailure(Op::kGet, kKey, base::Error("locked"));
  EXPECT_EQ(recoveryFor(c().managedMarkerOwnership(Bg(), "codex").error()), "CONFIG_PERMISSION");
}

// readMarker returns the file bytes plus evidence: the kind as passed, the 64-character digestData
// of the bytes, the byte size and the modification time in nanoseconds.
TEST_F(MarkerTest, SideFileEvidence) {
  const std::string path = dir_.File("settings.json.parvel.backup");
  WriteFile(path, "{}\n", 0600);
  auto side = Configurator::readMarker(path, "backup");
  ASSERT_TRUE(side);
  EXPECT_EQ(side->bytes, "{}\n");
  EXPECT_EQ(side->evidence.kind, "backup");
  EXPECT_EQ(side->evidence.digest, Configurator::digestData("{}\n"));
  EXPECT_EQ(side->evidence.digest.size(), 64u);
  EXPECT_EQ(side->evidence.size, 3);
  EXPECT_NE(side->evidence.modified_nano, 0);
  EXPECT_TRUE(*Configurator::markerEvidenceMatches(path, side->evidence));

  // Touched, same bytes: no longer the file the evidence describes.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  // Matching includes the modification time, so identical content with a new mtime no longer
  // matches.
  EXPECT_FALSE(*Configurator::markerEvidenceMatches(path, side->evidence));
  // A missing file is a plain non-match.
  EXPECT_FALSE(*Configurator::markerEvidenceMatches(dir_.File("missing"), side->evidence));
  // A directory is an error, not a non-match: the Result itself holds no value.
  EXPECT_FALSE(Configurator::markerEvidenceMatches(dir_.path(), side->evidence));
}

// The legacy key must hold exactly "1". Absent reads as false, and any other content, even with a
// trailing newline, is ErrConfigConflict.
TEST_F(MarkerTest, LegacyPromptHookMode) {
  constexpr char kKey[] = "parvel.connector.configured-hooks.codex";
  EXPECT_FALSE(*c().hasLegacyPromptHookMode(Bg(), "codex"));
  ASSERT_TRUE(store_->Put(Bg(), kKey, "1"));
  EXPECT_TRUE(*c().hasLegacyPromptHookMode(Bg(), "codex"));
  ASSERT_TRUE(store_->Put(Bg(), kKey, "1\n"));
  EXPECT_TRUE(base::Is(c().hasLegacyPromptHookMode(Bg(), "codex").error(), ErrConfigConflict));
  store_->SetKeyFailure(Op::kGet, kKey, base::Error("locked"));
  EXPECT_TRUE(base::Is(c().hasLegacyPromptHookMode(Bg(), "codex").error(), ErrConfigPermission));
}

}  // namespace
}  // namespace parvel::connectors
