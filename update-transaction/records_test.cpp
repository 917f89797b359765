/*
 * Unit tests for the record formats and the record file reader. Table-driven cases feed JSON text
 * to DecodeJournal and check that the journals CheckJournal's rules allow decode and that each
 * refusal is ErrInvalidJournal. Round trips check that the encoders write compact JSON with
 * upper-case UUIDs and drop absent members. Further tests pin the 2001 date origin, the tray-ready
 * and failed-build shapes, the NUL-separated tray environment record bound to its token and boot,
 * and UUID canonicalisation. The last test runs ReadRecordBytes against real files made in a
 * private temporary folder.
 */
#include "update-transaction/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/files.h"
#include "update-transaction/workspace.h"

namespace parvel::update_transaction {
namespace {

using namespace std::string_literals;

// The identity the failed-build round trip encodes and decodes; it equals the "to" member that
// Staged() writes.
const std::string kTo = "1.0.6|bb";

// A valid staged journal. extra is spliced in just before the closing brace, so it must begin with
// a comma, as in Staged(R"(,"x":1)").
std::string Staged(const std::string& extra = "") {
  return R"({"format":1,"phase":"staged","from":"1.0.5|aa","to":"1.0.6|bb","targetVersion":"1.0.6")" +
         extra + "}";
}

TEST(JournalTest, DecodesWhatTheRulesAllow) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::string id256(256, 'x');
  const std::string id257(257, 'x');
  // Each invalid case breaks one rule and keeps the rest valid, so its refusal can only come from
  // that rule. For example, "expiry alone" has a token and an expiry but no worker, and an expiry
  // and a worker must come together.
  const Case cases[] = {
      {"staged", Staged(), true},
      {"extra member", Staged(R"(,"colour":"blue")"), true},
      {"null optional", Staged(R"(,"serviceEnabled":null,"trayOffer":null)"), true},
      {"committed without target", R"({"format":1,"phase":"committed","from":"a","to":"b"})", true},
      {"token alone while switching",
       R"({"format":1,"phase":"switching","from":"a","to":"b","trayOffer":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})",
       true},
      {"open offer",
       Staged(
           R"(,"trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","offerExpires":1.5,"offeringWorker":77)"),
       true},
      {"256-byte identity",
       R"({"format":1,"phase":"committed","from":")" + id256 + R"(","to":"b"})", true},
      {"format 2", R"({"format":2,"phase":"committed","from":"a","to":"b"})", false},
      {"format as text", R"({"format":"1","phase":"committed","from":"a","to":"b"})", false},
      {"from equals to", R"({"format":1,"phase":"committed","from":"a","to":"a"})", false},
      {"empty to", R"({"format":1,"phase":"committed","from":"a","to":""})", false},
      {"257-byte from", R"({"format":1,"phase":"committed","from":")" + id257 + R"(","to":"b"})",
       false},
      {"staged without target", R"({"format":1,"phase":"staged","from":"a","to":"b"})", false},
      {"unknown phase", R"({"format":1,"phase":"done","from":"a","to":"b"})", false},
      {"missing from", R"({"format":1,"phase":"committed","to":"b"})", false},
      {"null to", R"({"format":1,"phase":"committed","from":"a","to":null})", false},
      {"expiry alone",
       Staged(R"(,"trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","offerExpires":1.5)"), false},
      {"worker alone",
       Staged(R"(,"trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","offeringWorker":7)"), false},
      {"offer without token", Staged(R"(,"offerExpires":1.5,"offeringWorker":7)"), false},
      {"open offer while switching",
       R"({"format":1,"phase":"switching","from":"a","to":"b","trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","offerExpires":1,"offeringWorker":7})",
       false},
      {"token not a UUID", Staged(R"(,"trayOffer":"not-a-uuid")"), false},
      {"worker beyond 32 bits",
       Staged(
           R"(,"trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","offerExpires":1,"offeringWorker":4294967296)"),
       false},
      {"service flag as text", Staged(R"(,"serviceEnabled":"yes")"), false},
      {"array", "[]", false},
      {"null", "null", false},
      {"syntax", Staged().substr(1), false},
      {"two values", Staged() + Staged(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto journal = DecodeJournal(c.text);
    // The error text is printed only when decoding failed, to show which rule refused a case that
    // was expected to be valid.
    EXPECT_EQ(journal.has_value(), c.valid) << (journal ? "" : journal.error().Text());
    if (!journal) {
      // Syntax errors, wrong shapes and broken rules all share the one kind ErrInvalidJournal.
      EXPECT_TRUE(base::Is(journal.error(), ErrInvalidJournal));
    }
  }
}

TEST(JournalTest, WritesCompactlyWithUpperCaseTokensAndOmitsAbsentMembers) {
  // A lower-case token and a null serviceEnabled are read and then written back as an upper-case
  // token, with serviceEnabled omitted. A token without an expiry is an accepted offer, so
  // ReopenTray is true.
  auto journal = DecodeJournal(
      Staged(R"(,"trayOffer":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","serviceEnabled":null)"));
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->ReopenTray());
  EXPECT_EQ(
      EncodeJournal(*journal),
      R"({"format":1,"phase":"staged","from":"1.0.5|aa","to":"1.0.6|bb","targetVersion":"1.0.6","trayOffer":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})");

  // Filling in the remaining members checks that they come out in table order and that a present
  // false flag is written rather than dropped.
  journal->phase = Phase::kRollingBack;
  journal->offer_expires = 787500000.25;
  journal->offering_worker = 4242;
  journal->service_enabled = false;
  const std::string text = EncodeJournal(*journal);
  EXPECT_NE(text.find(R"("phase":"rollingBack")"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"("offerExpires":787500000.25,"offeringWorker":4242,"serviceEnabled":false)"),
      std::string::npos)
      << text;
}

TEST(RecordDateTest, CountsSecondsSince2001) {
  using std::chrono::seconds;
  // 978307200 is the Unix time of 2001-01-01 00:00:00 UTC, so it maps to 0.0, and 1500 ms later
  // maps to 1.5.
  EXPECT_EQ(ToRecordDate(TimePoint(seconds(978307200))), 0.0);
  EXPECT_EQ(ToRecordDate(TimePoint(seconds(978307200) + std::chrono::milliseconds(1500))), 1.5);
}

TEST(TrayReadyTest, NeedsAllThreeMembers) {
  // The unknown member "x" is ignored on reading and is absent from the re-encoded text.
  auto ready = DecodeTrayReady(
      R"({"token":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","build":"1.0.6|bb","pid":12,"x":1})");
  ASSERT_TRUE(ready);
  EXPECT_EQ(EncodeTrayReady(*ready),
            R"({"token":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","build":"1.0.6|bb","pid":12})");
  // Each text lacks exactly one of token, build and pid, and each one must be refused.
  for (const char* text :
       {R"({"build":"b","pid":1})", R"({"token":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","pid":1})",
        R"({"token":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","build":"b"})"}) {
    SCOPED_TRACE(text);
    auto refused = DecodeTrayReady(text);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidJournal));
  }
}

TEST(FailedBuildTest, IsOneJSONString) {
  EXPECT_EQ(DecodeFailedBuild(EncodeFailedBuild(kTo)).value_or(""), kTo);
  // Whitespace around the one JSON string is accepted.
  EXPECT_EQ(DecodeFailedBuild(" \"1.0.6|bb\"\n").value_or(""), kTo);
  // An object, a number, two strings and null are each refused.
  for (const char* text : {"{}", "1", "\"a\" \"b\"", "null"}) {
    SCOPED_TRACE(text);
    auto refused = DecodeFailedBuild(text);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalidJournal));
  }
}

TEST(TrayEnvironmentTest, IsReadForItsOwnTokenAndBootOnly) {
  using namespace std::string_view_literals;
  const std::string token = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
  const std::string boot = "4f1a2b3c-5d6e-4f70-8192-a3b4c5d6e7f8";
  // The two NULs between A=1 and B=2 make an empty entry. The encoder adds a final NUL, giving
  // token\0boot\0A=1\0\0B=2\0, and the decoder leaves the empty entry out.
  const std::string kept = EncodeTrayEnvironment(token, boot, "A=1\0\0B=2"sv);
  EXPECT_EQ(kept, token + "\0"s + boot + "\0A=1\0\0B=2\0"s);
  // The token is passed in lower case here and still matches the upper-case one kept in the
  // record.
  EXPECT_EQ(DecodeTrayEnvironment(kept, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", boot)
                .value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"A=1", "B=2"}));
  // A record without entries decodes to an empty list, not to a failure; the fallback {"x"} would
  // reveal a failure.
  EXPECT_EQ(DecodeTrayEnvironment(token + "\0"s + boot + "\0"s, token, boot)
                .value_or(std::vector<std::string>{"x"}),
            std::vector<std::string>{});
  // Refused texts: the final NUL cut off, no boot at all, a boot without its ending NUL, a token
  // that is not a UUID, a boot field that differs, and empty bytes.
  for (const std::string& refused :
       {kept.substr(0, kept.size() - 1), token + "\0"s, token + "\0"s + boot,
        "not-a-token\0" + boot + "\0A=1\0"s, token + "\0A=1\0"s, ""s}) {
    EXPECT_FALSE(DecodeTrayEnvironment(refused, token, boot));
  }
  // A different token, a different boot and an empty boot are each refused.
  EXPECT_FALSE(DecodeTrayEnvironment(kept, "1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D", boot));
  // Kept before the machine last started: the tray it names is gone.
  EXPECT_FALSE(DecodeTrayEnvironment(kept, token, "9e8d7c6b-5a49-4382-9170-f6e5d4c3b2a1"));
  EXPECT_FALSE(DecodeTrayEnvironment(kept, token, ""));
}

TEST(UUIDTest, AcceptsEitherCaseAndOnlyTheTextForm) {
  // Only the hyphenated 36-character form is accepted: no bare hex, no braces and no non-hex
  // digit.
  EXPECT_EQ(CanonicalUUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
            "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  EXPECT_FALSE(CanonicalUUID("0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d"));
  EXPECT_FALSE(CanonicalUUID("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4}"));
  EXPECT_FALSE(CanonicalUUID("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4g"));
  auto fresh = NewUUID();
  ASSERT_TRUE(fresh);
  // NewUUID already returns the canonical upper-case form, so canonicalising it changes nothing.
  EXPECT_EQ(CanonicalUUID(*fresh), *fresh);
}

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-records");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    path_ = dir_ + "/transaction.json";
  }
  // Asserting in TearDown fails the test if the temporary folder cannot be removed.
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  std::string dir_, path_;
};

TEST_F(RecordFileTest, ReadsCappedPrivateFilesOnly) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> arrange;
    const base::Error* kind;  // nullptr: read
  };
  // 4095 bytes is kMaxRecordBytes and reads whole. One byte more is ErrInvalidJournal, and so is
  // an empty file. Mode 0644 carries group and other bits and is ErrUnsafeLocation.
  const Case cases[] = {
      {"4095 bytes", [](auto& p) { ASSERT_TRUE(base::WriteFileAtomic(p, std::string(4095, ' '))); },
       nullptr},
      {"4096 bytes", [](auto& p) { ASSERT_TRUE(base::WriteFileAtomic(p, std::string(4096, ' '))); },
       &ErrInvalidJournal},
      {"empty", [](auto& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "")); }, &ErrInvalidJournal},
      {"mode 0644", [](auto& p) { ASSERT_TRUE(base::WriteFileAtomic(p, "{}", {.mode = 0644})); },
       &ErrUnsafeLocation},
      {"second link",
       [](auto& p) {
         ASSERT_TRUE(base::WriteFileAtomic(p, "{}"));
         // The hard link raises the link count to 2, which the descriptor check refuses.
         ASSERT_EQ(::link(p.c_str(), (p + ".2").c_str()), 0);
       },
       &ErrUnsafeLocation},
      {"symbolic link",
       [](auto& p) {
         ASSERT_TRUE(base::WriteFileAtomic(p + ".real", "{}"));
         // The final component is a link, so the no-follow open itself fails, and the kind is
         // ErrIo rather than ErrUnsafeLocation.
         ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
       },
       &ErrIo},
      {"FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, &ErrUnsafeLocation},
      {"folder", [](auto& p) { ASSERT_TRUE(base::MakeDirs(p, 0700)); }, &ErrUnsafeLocation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case because the cases leave different kinds of entries at
    // path_.
    ASSERT_TRUE(base::RemoveAll(dir_));
    ASSERT_TRUE(base::MakeDirs(dir_, 0700));
    c.arrange(path_);
    // A FIFO would block a plain open that has no writer. The non-blocking read lets it reach the
    // descriptor check, which refuses it as not a regular file.
    auto bytes = ReadRecordBytes(path_);
    if (c.kind == nullptr) {
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ((*bytes)->size(), 4095u);
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_TRUE(base::Is(bytes.error(), *c.kind)) << bytes.error().Text();
    }
  }
  ASSERT_TRUE(base::RemoveAll(path_));
  // A missing record is not an error: the result holds an empty optional.
  auto missing = ReadRecordBytes(path_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace parvel::update_transaction
