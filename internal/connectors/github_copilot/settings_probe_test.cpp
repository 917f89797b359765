/*
 * Tests the settings probe against real folders and files. The sanitiser is compared with an
 * external JSONC reader, settingsConflict is checked on single contents, and Conflict is run
 * against the fixture's configuration folder while folders, links, oversized files, many profiles
 * and cancellation are set up. Each fixture probe is built without a legacy migrator, so the
 * primary file is always examined.
 */
#include "internal/connectors/github_copilot/settings_probe.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/base/scoped_env.h"
#include "internal/connectors/github_copilot/copilot_testing.h"

namespace parvel::github_copilot {
namespace {

// A context that never ends, shared by the tests that do not test cancellation.
const base::Context kCtx = base::Context::Background();

class SettingsProbeTest : public testing::VSCodeFolderTest {
 protected:
  // A fresh probe per call on config_, with no migrator.
  base::Result<std::string> Conflict() { return vscodeSettingsProbe(config_).Conflict(kCtx); }
};

// What VS Code makes of a settings file is what the sanitiser makes of it:
// jsonc-parser reads the original without an error, JSON.parse reads the
// sanitised bytes to the same object, and only comments and trailing
// commas became spaces.
TEST_F(SettingsProbeTest, SanitisedSettingsReadAsVSCodeReadsThem) {
  // Cases chosen for the sanitiser's hard spots: slashes inside strings, an escaped quote, a
  // backslash before a closing quote, CRLF line ends, multi-byte UTF-8 inside a comment, a comment
  // between a trailing comma and the brace, and a line comment running to the end.
  const std::vector<std::string> cases = {
      "{}",
      "// leading comment\n{\"a\": 1}",
      "{\n  // line comment\n  \"editor.fontSize\": 14, // after a member\n"
      "  /* block\n     comment */ \"b\": [1, 2, /* inside */ 3,],\n}\n",
      "{\"url\": \"http://example.test//path\", \"glob\": \"/*.ts\", \"q\": "
      "\"a\\\"//b\"}",
      "{\"esc\": \"c:\\\\\", \"after\": 1, // ends with a backslash before the "
      "quote\n}",
      "{\r\n  \"crlf\": true, // windows line ends\r\n  \"x\": {\"y\": "
      "[],},\r\n}\r\n",
      "{\"unicode\": \"h\xC3\xA9llo \xE2\x80\xA8 \xF0\x9F\x98\x80\", /* "
      "\xC3\xA9 */ \"n\": -1.5e3,}",
      "{\"a\": 1, /* a comment between the comma and the brace */ }",
      "{\"a\": [1, // the last element's comma\n ], \"b\": \"text, ]\",}",
      "{\"a\": 1} // a line comment running to the end",
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string original = fmt::format("{}/case{}.json", dir_, i);
    const std::string plain = fmt::format("{}/case{}.plain.json", dir_, i);
    auto sanitised = sanitizeJSONC(cases[i]);
    ASSERT_TRUE(sanitised) << cases[i] << ": " << sanitised.error().Text();
    ASSERT_EQ(sanitised->size(), cases[i].size()) << cases[i];
    // Same length and every changed byte a space: the sanitiser only blanks.
    for (size_t k = 0; k < cases[i].size(); ++k) {
      if ((*sanitised)[k] != cases[i][k]) {
        ASSERT_EQ((*sanitised)[k], ' ') << cases[i] << " at " << k;
      }
    }
    Write(original, cases[i]);
    Write(plain, *sanitised);
    // Pairs are appended original then sanitised, so readings 2i and 2i+1 belong to case i.
    paths.push_back(original);
    paths.push_back(plain);
  }
  auto readings = testing::ReadWithJsoncParser(paths);
  ASSERT_EQ(readings.size(), paths.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const testing::JsoncReading& original = readings[2 * i];
    const testing::JsoncReading& plain = readings[2 * i + 1];
    EXPECT_TRUE(original.errors.empty()) << cases[i];
    EXPECT_EQ(plain.bytes, original.bytes) << cases[i];
    EXPECT_NE(plain.json, "null") << cases[i];
    // The strict reading of the sanitised file must equal the lenient reading of the original.
    EXPECT_EQ(plain.json, original.jsonc) << cases[i];
  }
}

TEST(SanitizeJSONCTest, RefusesWhatCannotBeRead) {
  struct Case {
    std::string input;
    const base::Error* want;
  };
  // An open block comment, an open string, a string whose closing quote is escaped, and two byte
  // sequences that are not valid UTF-8.
  const Case cases[] = {
      {"{\"a\": 1 /* open", &ErrUnterminatedVSCodeSettings},
      {"{\"a\": \"open", &ErrUnterminatedVSCodeSettings},
      {"{\"a\": \"\\\"}", &ErrUnterminatedVSCodeSettings},
      {"{\"a\": \"\xFF\"}", &ErrInvalidVSCodeSettingsEncoding},
      {"{\"a\": \"\xC0\xAF\"}", &ErrInvalidVSCodeSettingsEncoding},
  };
  for (const Case& c : cases) {
    auto got = sanitizeJSONC(c.input);
    ASSERT_FALSE(got) << c.input;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.input << ": " << got.error().Text();
  }
  // An open line comment at the end is accepted: the 14 bytes of " // to the end" become 14
  // spaces.
  EXPECT_EQ(*sanitizeJSONC("{} // to the end"), "{}" + std::string(14, ' '));
  // A trailing comma followed by a newline is blanked and the newline kept.
  EXPECT_EQ(*sanitizeJSONC("[1,\n]"), "[1 \n]");
}

TEST(SettingsConflictTest, JudgesTheExporterSettings) {
  struct Case {
    std::string content;
    std::string reason;
  };
  // Only the console, file and otlp-grpc exporters and a non-empty string outfile conflict; a
  // non-string exporter, an empty outfile and a commented-out setting do not, while a comment
  // before the value still leaves a conflict.
  const Case cases[] = {
      {R"({"github.copilot.chat.otel.exporterType": "console"})", "copilot_exporter_conflict"},
      {R"({"github.copilot.chat.otel.exporterType": "file"})", "copilot_exporter_conflict"},
      {R"({"github.copilot.chat.otel.exporterType": "otlp-grpc"})", "copilot_exporter_conflict"},
      {R"({"github.copilot.chat.otel.exporterType": "otlp-http"})", ""},
      {R"({"github.copilot.chat.otel.exporterType": 3, "github.copilot.chat.otel.outfile": ""})",
       ""},
      {R"({"github.copilot.chat.otel.outfile": "/tmp/otel.jsonl"})", "copilot_exporter_conflict"},
      {R"({"github.copilot.chat.otel.outfile": false})", ""},
      {"{\n  // \"github.copilot.chat.otel.exporterType\": \"console\",\n  "
       "\"a\": 1,\n}",
       ""},
      {"{\"github.copilot.chat.otel.exporterType\": /* why */ \"console\",}",
       "copilot_exporter_conflict"},
  };
  for (const Case& c : cases) {
    auto got = settingsConflict(c.content);
    ASSERT_TRUE(got) << c.content << ": " << got.error().Text();
    EXPECT_EQ(*got, c.reason) << c.content;
  }
  // Text that is not an object, including text that does not parse, is invalid.
  for (const char* bad : {"[]", "\"text\"", "{", "", "null"}) {
    auto got = settingsConflict(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidVSCodeSettings)) << bad;
  }
}

// No configuration folder, then Code alone, then Code/User with no settings files: each is no
// conflict.
TEST_F(SettingsProbeTest, NoVSCodeFolderIsNoConflict) {
  EXPECT_EQ(*Conflict(), "");
  ASSERT_TRUE(base::MakeDirs(config_ + "/Code", 0700));
  EXPECT_EQ(*Conflict(), "");
  ASSERT_TRUE(base::MakeDirs(UserDir(), 0700));
  EXPECT_EQ(*Conflict(), "");
}

TEST_F(SettingsProbeTest, FindsAConflictInThePrimaryFileOrAProfile) {
  // A non-conflicting exporter, written with a comment and a trailing comma.
  Write(Primary(),
        "{\n  // the user's own\n  \"github.copilot.chat.otel.exporterType\": "
        "\"otlp-http\",\n}\n");
  Write(Profile("a"), R"({"editor.fontSize": 12})");
  EXPECT_EQ(*Conflict(), "");
  // A conflict in one profile is enough even when the primary file is clear.
  Write(Profile("b"), R"({"github.copilot.chat.otel.outfile": "/tmp/copilot.jsonl",})");
  EXPECT_EQ(*Conflict(), "copilot_exporter_conflict");
  ASSERT_TRUE(base::RemoveAll(UserDir() + "/profiles/b"));
  Write(Primary(), R"({"github.copilot.chat.otel.exporterType": "console"})");
  EXPECT_EQ(*Conflict(), "copilot_exporter_conflict");

  // A profile folder without a settings file is skipped.
  Write(Primary(), "{}");
  ASSERT_TRUE(base::MakeDirs(UserDir() + "/profiles/empty", 0700));
  EXPECT_EQ(*Conflict(), "");
}

TEST_F(SettingsProbeTest, RefusesLinksAndWrongEntries) {
  // Passes only for the unsafe error, not for any failure.
  auto unsafe = [&] {
    auto got = Conflict();
    return !got && base::Is(got.error(), errUnsafeVSCodeSettings);
  };
  // "Code" as a link to a real folder.
  const std::string real = dir_ + "/elsewhere";
  ASSERT_TRUE(base::MakeDirs(real + "/User", 0700));
  ASSERT_TRUE(base::MakeDirs(config_, 0700));
  // Code as a link is refused even though its target is a real folder with User inside.
  ASSERT_EQ(::symlink(real.c_str(), (config_ + "/Code").c_str()), 0);
  EXPECT_TRUE(unsafe());
  ASSERT_EQ(::unlink((config_ + "/Code").c_str()), 0);

  Write(Primary(), "{}");
  Write(UserDir() + "/profiles/stray", "{}");  // a plain file among the profiles
  EXPECT_TRUE(unsafe());
  ASSERT_EQ(::unlink((UserDir() + "/profiles/stray").c_str()), 0);
  // A profile folder that is a link.
  ASSERT_EQ(::symlink(real.c_str(), (UserDir() + "/profiles/linked").c_str()), 0);
  EXPECT_TRUE(unsafe());
  ASSERT_EQ(::unlink((UserDir() + "/profiles/linked").c_str()), 0);

  // The primary file as a link, then as a folder.
  Write(real + "/settings.json", R"({"github.copilot.chat.otel.exporterType": "console"})");
  ASSERT_EQ(::unlink(Primary().c_str()), 0);
  // The link's target holds a conflicting exporter, yet the result is the unsafe error rather than
  // a conflict, because the link is refused before any read.
  ASSERT_EQ(::symlink((real + "/settings.json").c_str(), Primary().c_str()), 0);
  EXPECT_TRUE(unsafe());
  ASSERT_EQ(::unlink(Primary().c_str()), 0);
  // A folder where the primary file should be.
  ASSERT_TRUE(base::MakeDirs(Primary(), 0700));
  EXPECT_TRUE(unsafe());
}

TEST_F(SettingsProbeTest, ReadsAtMostOneMebibyte) {
  std::string content = R"({"a": ")";
  // Sized so the whole content is exactly kMaxVSCodeSettingsBytes: the prefix, the run of x and
  // the two closing bytes.
  content.append(kMaxVSCodeSettingsBytes - content.size() - 2, 'x');
  content += "\"}";
  ASSERT_EQ(content.size(), kMaxVSCodeSettingsBytes);
  Write(Primary(), content);
  EXPECT_EQ(*Conflict(), "");
  // One byte over the limit is refused as unsafe.
  Write(Primary(), content + " ");
  auto got = Conflict();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), errUnsafeVSCodeSettings));
}

TEST_F(SettingsProbeTest, ExaminesTheFirstSixtyFourProfilesInNameOrder) {
  // Zero-padded names make byte order match numeric order; p64 to p69 conflict but sort past the
  // 64-profile cap.
  for (int i = 0; i < 70; ++i) {
    Write(Profile(fmt::format("p{:02}", i)),
          i >= 64 ? R"({"github.copilot.chat.otel.exporterType": "file"})" : "{}");
  }
  EXPECT_EQ(*Conflict(), "");
  auto paths = profileSettingsPaths(kCtx, UserDir());
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 64u);
  EXPECT_EQ(paths->back(), Profile("p63"));
  // Turning the last examined profile into a conflict shows the cap keeps 64 profiles, not fewer.
  Write(Profile("p63"), R"({"github.copilot.chat.otel.exporterType": "file"})");
  EXPECT_EQ(*Conflict(), "copilot_exporter_conflict");
}

TEST_F(SettingsProbeTest, FailsOnBadContentAndAnEndedContext) {
  Write(Primary(), "{\"a\": 1 /* open");
  auto got = Conflict();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrUnterminatedVSCodeSettings));

  Write(Primary(), "{}");
  // A context cancelled before the call fails with the context's error.
  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  got = vscodeSettingsProbe(config_).Conflict(ctx);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));

  // A file it may not open (only a user other than root is refused).
  if (::geteuid() != 0) {
    // Mode 0 leaves lstat working, so the file passes the path check and fails only at the read.
    ASSERT_TRUE(base::Chmod(Primary(), 0));
    got = Conflict();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrCannotReadVSCodeSettings));
  }
}

TEST(VSCodeConfigHomeTest, FollowsXDGConfigHome) {
  {
    // With the variable unset: home/.config, and nothing for an empty home.
    base::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(VSCodeConfigHome("/home/u"), "/home/u/.config");
    EXPECT_EQ(VSCodeConfigHome(""), "");
  }
  {
    base::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg/");
    // An absolute value is used after cleaning, its trailing slash dropped.
    EXPECT_EQ(VSCodeConfigHome("/home/u"), "/cfg");
  }
  {
    // A relative value is ignored.
    base::ScopedEnv xdg("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(VSCodeConfigHome("/home/u"), "/home/u/.config");
  }
}

}  // namespace
}  // namespace parvel::github_copilot
