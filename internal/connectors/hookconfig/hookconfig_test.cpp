/*
 * Tests the hook editor's recognition rules and its two edits against inline cases, a Codex
 * fixture with golden outputs, and mutants of that fixture. The builders Str, Quota, Memory, Group
 * and Hooks write JSON text in the shapes earlier builds wrote, so each case changes one detail of
 * a managed entry and checks whether it is still recognised. Table tests check bytes, flag and
 * status together: a failure must return the input unchanged and carry ErrConflict. The golden and
 * mutant tests also check that a second pass finds nothing and that the fixed layout reads back to
 * itself.
 */
#include "internal/connectors/hookconfig/hookconfig.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/connectors/hookconfig/editor_testing.h"

namespace parvel::hookconfig {
namespace {

// The fixture folder comes from PARVEL_HOOKCONFIG_TESTDATA, so these tests depend on the build
// defining it.
std::string ReadTestdata(const std::string& name) {
  return hookconfig::testing::ReadFixture(PARVEL_HOOKCONFIG_TESTDATA, name);
}

// An absolute path ending in "parvel-cli", so validHookPath accepts it, and quotePOSIX(kCli) is
// the canonical quoting that managedCommand requires.
constexpr std::string_view kCli = "/usr/local/bin/parvel-cli";

// A JSON string holding text.
std::string Str(std::string_view text) {
  std::string out;
  // AppendJsonString writes text as a JSON string literal with its quotes and escapes, so commands
  // holding quotes or backslashes can be spliced into the fmt templates as they are.
  base::AppendJsonString(out, text);
  return out;
}

// The quota hook entry as earlier builds wrote it; extra is added inside.
std::string Quota(std::string_view connector, std::string_view extra = {},
                  std::string_view timeout = "5") {
  // Doubled braces are literal braces in fmt. timeout is spliced as raw JSON text, so "5.0" or
  // "\"5\"" reach numberIsFive as written. extra follows the timeout directly, so it must begin
  // with a comma. Only the default shape (these four members, timeout exactly 5) counts as
  // managed.
  return fmt::format(
      R"({{"type":"command","command":{},"statusMessage":"Checking Parvel quota","timeout":{}{}}})",
      Str(quotePOSIX(kCli) + " hook user-prompt-submit " + std::string(connector)), timeout, extra);
}

// The memory-hook entry: a single-quoted absolute path ending in "parvel-memory-hook", then
// "--client" and "--event" with the connector and event, and the status message "Parvel Memory".
std::string Memory(std::string_view connector, std::string_view event) {
  return fmt::format(R"({{"type":"command","command":{},"statusMessage":"Parvel Memory"}})",
                     Str(fmt::format("'/opt/parvel/parvel-memory-hook' --client {} --event {}",
                                     connector, event)));
}

// One group whose only member is "hooks". A matcher or any other member has to be written out by
// hand.
std::string Group(std::string_view entries) { return fmt::format(R"({{"hooks":[{}]}})", entries); }

// entries and events are raw member or element text. Hooks wraps a member list in the top-level
// "hooks" object.
std::string Hooks(std::string_view events) { return fmt::format(R"({{"hooks":{{{}}}}})", events); }

// The command must be exactly the canonical single quoting of an absolute path ending in
// "parvel-cli", or the helper's exact path. It is followed by one-space-separated words naming
// this connector, with nothing before, after or doubled. Unquoted, double-quoted, '"'"'-spliced or
// unbalanced quoting all fail.
TEST(HookCommandTest, ManagedCommand) {
  struct Case {
    std::string command;
    std::string_view connector;
    bool managed;
  };
  const Case cases[] = {
      {"'/usr/local/bin/parvel-cli' hook user-prompt-submit codex", "codex", true},
      {"'/usr/local/bin/parvel-cli' hook user-prompt-submit codex", "claude_code", false},
      {"'/usr/local/bin/parvel-cli' preflight codex", "codex", true},
      {"'/usr/local/bin/parvel-cli' preflight claude_code", "claude_code", true},
      {"/usr/local/bin/parvel-cli hook user-prompt-submit codex", "codex", false},
      {"\"/usr/local/bin/parvel-cli\" hook user-prompt-submit codex", "codex", false},
      {"'/Applications/Parvel.app/Contents/Library/Helpers/ParvelHook' preflight codex", "codex",
       true},
      {"'/Applications/Parvel.app/Contents/Library/Helpers/ParvelHook2' preflight codex", "codex",
       false},
      {"'/parvel-cli' preflight codex", "codex", true},
      {"'bin/parvel-cli' preflight codex", "codex", false},
      {"'/usr/bin/parvel-cli-old' preflight codex", "codex", false},
      {"'/usr/bin/parvel-cli/' preflight codex", "codex", false},
      {"x '/usr/bin/parvel-cli' preflight codex", "codex", false},
      {"'/usr/bin/parvel-cli'  preflight codex", "codex", false},
      {"'/usr/bin/parvel-cli' preflight codex ", "codex", false},
      {"'/it'\\''s/parvel-cli' preflight codex", "codex", true},     // canonical quote
      {"'/it'\"'\"'s/parvel-cli' preflight codex", "codex", false},  // another quoting
      {"'/it's/parvel-cli' preflight codex", "codex", false},
      {"'/a/parvel-cli'' preflight codex", "codex", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(managedCommand(c.command, c.connector), c.managed) << c.command << " " << c.connector;
  }
}

TEST(HookCommandTest, PosixQuoting) {
  // quotePOSIX closes the quote, writes \' and reopens it, so "it's" becomes 'it'\''s'. An empty
  // value still gives a word, ''.
  EXPECT_EQ(quotePOSIX("/a b/c"), "'/a b/c'");
  EXPECT_EQ(quotePOSIX("it's"), "'it'\\''s'");
  EXPECT_EQ(quotePOSIX(""), "''");
  struct Case {
    std::string_view word;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"''", ""},          {"'a'", "a"},        {"'it'\\''s'", "it's"}, {"'a'b'", "a'b"},
      {"'", std::nullopt}, {"a", std::nullopt}, {"'a", std::nullopt},   {"\"a\"", std::nullopt},
  };
  // These cases accept "'a'b'" as "a'b", but reject a lone quote, an unclosed quote, an unquoted
  // word and a double-quoted word.
  for (const auto& c : cases) EXPECT_EQ(unquotePOSIX(c.word), c.value) << c.word;
  // The round trip covers quotes, the escape sequence itself and a newline.
  for (std::string_view v : {"plain", "it's", "''", "'\\''", "a\nb"}) {
    EXPECT_EQ(unquotePOSIX(quotePOSIX(v)), std::string(v)) << v;
  }
}

// A memory entry needs type "command", statusMessage exactly "Parvel Memory", and a command with a
// single-quoted absolute path ending in "parvel-memory-hook". The "--client" and "--event" values
// must match the ones asked for. A newline or NUL in the path rejects it, extra members like
// "timeout" are allowed, and a non-object is never one.
TEST(HookCommandTest, MemoryCommand) {
  // Dereferences the parse result, so every case's JSON must parse.
  auto entry = [](std::string_view json) { return *base::ParseJsonNode(json); };
  auto command = [](std::string_view c) {
    return fmt::format(R"({{"type":"command","statusMessage":"Parvel Memory","command":{}}})",
                       Str(c));
  };
  struct Case {
    std::string json;
    std::string_view connector, event;
    bool memory;
  };
  const Case cases[] = {
      {Memory("codex", "Stop"), "codex", "Stop", true},
      {Memory("codex", "Stop"), "codex", "SessionEnd", false},
      {Memory("codex", "Stop"), "claude_code", "Stop", false},
      {command("'/p/parvel-memory-hook' --client codex --event Stop"), "codex", "Stop", true},
      {command("/p/parvel-memory-hook --client codex --event Stop"), "codex", "Stop", false},
      {command("'p/parvel-memory-hook' --client codex --event Stop"), "codex", "Stop", false},
      {command("'/p/parvel-memory' --client codex --event Stop"), "codex", "Stop", false},
      {command("'/p\n/parvel-memory-hook' --client codex --event Stop"), "codex", "Stop", false},
      {command(std::string("'/p\0/parvel-memory-hook' --client codex --event Stop", 50)), "codex",
       "Stop", false},
      {R"({"type":"command","statusMessage":"Parvel Memory","timeout":3,"command":"'/parvel-memory-hook' --client codex --event Stop"})",
       "codex", "Stop", true},  // other members are allowed
      {R"({"type":"command","statusMessage":"Memory","command":"'/parvel-memory-hook' --client codex --event Stop"})",
       "codex", "Stop", false},
      {R"({"type":"prompt","statusMessage":"Parvel Memory","command":"'/parvel-memory-hook' --client codex --event Stop"})",
       "codex", "Stop", false},
      {R"(["'/parvel-memory-hook' --client codex --event Stop"])", "codex", "Stop", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isMemoryCommand(entry(c.json), c.connector, c.event), c.memory) << c.json;
  }
}

// The test is on the number's text: 5.0 and 5e0 equal five but fail. "05" is not valid JSON, and
// node && ... makes a failed parse count as false too.
TEST(HookDocumentTest, NumberIsFiveByItsText) {
  for (auto [json, five] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"5", true}, {"5.0", false}, {"5e0", false}, {"\"5\"", false}, {"05", false}}) {
    auto node = base::ParseJsonNode(json);
    EXPECT_EQ(node && numberIsFive(*node), five) << json;
  }
}

// On success the flag means nothing is left. Empty and white-space-only input, or a document
// holding only managed groups, gives "" with the flag set. Otherwise the output is the fixed
// layout: keys sorted, "<>&" escaped, 1.50 kept as written. An emptied event is dropped, but an
// already empty "hooks" object and other events' values stay, even a non-array like 7.
TEST(HookDocumentTest, Remove) {
  const std::string managed = Group(Quota("codex"));
  const std::string user = Group(R"({"type":"command","command":"lint"})");
  struct Case {
    std::string name;
    std::string doc;
    std::string_view connector;
    // For "managed for the other connector stays", the expectation is marshal(..., {}), with an
    // empty current, so no byte-order mark is expected in front.
    std::string bytes;  // on failure: the input
    bool empty;
    bool conflict;
  };
  const Case cases[] = {
      {"empty document", "", "codex", "", true, false},
      {"white space only", " \n\t\r\n", "codex", "", true, false},
      {"only the managed group", Hooks(R"("UserPromptSubmit":[)" + managed + "]"), "codex", "",
       true, false},
      {"two managed groups both go",
       Hooks(R"("UserPromptSubmit":[)" + managed + "," + managed + "]"), "codex", "", true, false},
      {"other members re-serialised", R"({"z":1.50,"a":"<b>&","m":[],"o":{}})", "codex",
       "{\n  \"a\": \"\\u003cb\\u003e\\u0026\",\n  \"m\": [],\n  \"o\": {},\n  \"z\": 1.50\n}\n",
       false, false},
      {"user group kept, managed dropped",
       R"({"hooks":{"UserPromptSubmit":[)" + user + "," + managed + R"(]},"v":1})", "codex",
       "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n"
       "          {\n            \"command\": \"lint\",\n            \"type\": \"command\"\n"
       "          }\n        ]\n      }\n    ]\n  },\n  \"v\": 1\n}\n",
       false, false},
      {"managed for the other connector stays", Hooks(R"("UserPromptSubmit":[)" + managed + "]"),
       "claude_code", marshal(*parse(Hooks(R"("UserPromptSubmit":[)" + managed + "]")), {}),
       false, false},
      {"a group with a matcher is not managed",
       Hooks(R"("UserPromptSubmit":[{"matcher":"","hooks":[)" + Quota("codex") + "]}]"), "codex",
       marshal(*parse(Hooks(R"("UserPromptSubmit":[{"matcher":"","hooks":[)" + Quota("codex") +
                            "]}]")),
               {}),
       false, false},
      {"empty hooks object stays", R"({"hooks":{}})", "codex", "{\n  \"hooks\": {}\n}\n", false,
       false},
      {"emptied event goes, other events stay",
       Hooks(R"("Stop":[],"UserPromptSubmit":[)" + managed + "]"), "codex",
       "{\n  \"hooks\": {\n    \"Stop\": []\n  }\n}\n", false, false},
      {"unknown connector only re-serialises", R"({"b":1,"a":2})", "copilot",
       "{\n  \"a\": 2,\n  \"b\": 1\n}\n", false, false},
      {"repeated member keeps the last", R"({"a":1,"a":{"x":[true,null]}})", "codex",
       "{\n  \"a\": {\n    \"x\": [\n      true,\n      null\n    ]\n  }\n}\n", false, false},
      {"top-level array", "[]", "codex", "[]", false, true},
      {"two objects", "{} {}", "codex", "{} {}", false, true},
      {"syntax error", R"({"a":)", "codex", R"({"a":)", false, true},
      {"hooks not an object", R"({"hooks":[]})", "codex", R"({"hooks":[]})", false, true},
      {"UserPromptSubmit not an array", R"({"hooks":{"UserPromptSubmit":{}}})", "codex",
       R"({"hooks":{"UserPromptSubmit":{}}})", false, true},
      {"other event not an array is carried", R"({"hooks":{"Stop":7}})", "codex",
       "{\n  \"hooks\": {\n    \"Stop\": 7\n  }\n}\n", false, false},
  };
  for (const auto& c : cases) {
    // Remove reports even a syntax error as ErrConflict, though parse itself fails with the
    // reader's error.
    EditResult r = Remove(c.doc, c.connector);
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.flag, c.empty) << c.name;
    EXPECT_EQ(!r.status, c.conflict) << c.name;
    if (!r.status) {
      EXPECT_TRUE(base::Is(r.status.error(), ErrConflict)) << c.name;
    }
  }
}

// Any change to the quota entry makes it not managed: the timeout text, an extra member, another
// status message, no status message, or two entries in one group. Remove then only rewrites the
// document in the fixed layout. Passing doc as current keeps the byte-order-mark handling the same
// on both sides.
TEST(HookDocumentTest, ManagedHookVariantsAreNotManaged) {
  const std::string variants[] = {
      Quota("codex", {}, "5.0"),
      Quota("codex", {}, "5e0"),
      Quota("codex", {}, "\"5\""),
      Quota("codex", R"(,"async":false)"),
      R"({"type":"command","command":"'/usr/local/bin/parvel-cli' preflight codex","statusMessage":"Checking quota","timeout":5})",
      R"({"type":"command","command":"'/usr/local/bin/parvel-cli' preflight codex","timeout":5})",
  };
  for (const auto& entry : variants) {
    std::string doc = Hooks(R"("UserPromptSubmit":[)" + Group(entry) + "]");
    EXPECT_FALSE(Has(doc, "codex")) << entry;
    EXPECT_EQ(Remove(doc, "codex").bytes, marshal(*parse(doc), doc)) << entry;
  }
  std::string two_entries =
      Hooks(R"("UserPromptSubmit":[)" + Group(Quota("codex") + "," + Quota("codex")) + "]");
  EXPECT_FALSE(Has(two_entries, "codex"));
}

// Has needs exactly one managed group under "UserPromptSubmit". Other top-level members, other
// events and unmanaged groups beside it are allowed, but two managed groups, a group under another
// event, or anything unreadable give false.
TEST(HookDocumentTest, Has) {
  const std::string managed = Group(Quota("claude_code"));
  struct Case {
    std::string doc;
    bool has;
  };
  const Case cases[] = {
      {Hooks(R"("UserPromptSubmit":[)" + managed + "]"), true},
      {R"({"x":1,"hooks":{"Stop":[],"UserPromptSubmit":[{"hooks":[]},)" + managed + "]}}", true},
      {Hooks(R"("UserPromptSubmit":[)" + managed + "," + managed + "]"), false},
      {Hooks(R"("Stop":[)" + managed + "]"), false},
      {"", false},
      {"   ", false},
      {R"({"hooks":[]})", false},
      {R"({"hooks":{"UserPromptSubmit":{}}})", false},
      {"{} {}", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Has(c.doc, "claude_code"), c.has) << c.doc;
  // cases[0]'s command ends in "claude_code", so it is not managed for codex.
  EXPECT_FALSE(Has(cases[0].doc, "codex"));
}

// Unlike Remove, an unchanged document comes back byte for byte, so the odd spacing of "no hooks
// member" survives. An unknown connector is a conflict. When entries are removed, emptied groups,
// events and the "hooks" member itself go, which is how a lone matcher group leaves "{}\n". The
// SubagentStart cases show that event belongs only to codex. A non-array memory event later in the
// list fails the whole edit, even after an earlier removal.
TEST(HookDocumentTest, RemoveParvelHooks) {
  const std::string user = R"({"type":"command","command":"lint"})";
  struct Case {
    std::string name;
    std::string doc;
    std::string_view connector;
    std::string bytes;  // empty: the input, unchanged
    bool changed;
    bool conflict;
  };
  const Case cases[] = {
      {"empty document", "", "codex", "", false, false},
      {"white space only", "  \n", "codex", "", false, false},
      {"no hooks member", R"({"b" : 1, "a":2})", "codex", "", false, false},
      {"nothing of ours", Hooks(R"("Stop":[)" + Group(user) + "]"), "codex", "", false, false},
      {"group with a matcher loses the quota hook and goes",
       Hooks(R"("UserPromptSubmit":[{"matcher":"","hooks":[)" + Quota("codex") + "]}]"), "codex",
       "{}\n", true, false},
      {"memory entry dropped, user entry and group members kept",
       Hooks(R"("Stop":[{"matcher":"m","hooks":[)" + user + "," + Memory("codex", "Stop") + "]}]"),
       "codex",
       "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
       "            \"command\": \"lint\",\n            \"type\": \"command\"\n          }\n"
       "        ],\n        \"matcher\": \"m\"\n      }\n    ]\n  }\n}\n",
       true, false},
      {"memory entry under another event stays",
       Hooks(R"("Stop":[)" + Group(Memory("codex", "SessionEnd")) + "]"), "codex", "", false,
       false},
      {"SubagentStart is codex's",
       Hooks(R"("SubagentStart":[)" + Group(Memory("codex", "SubagentStart")) + "]"), "codex",
       "{}\n", true, false},
      {"SubagentStart is not claude's",
       Hooks(R"("SubagentStart":[)" + Group(Memory("claude_code", "SubagentStart")) + "]"),
       "claude_code", "", false, false},
      {"quota hook only under UserPromptSubmit", Hooks(R"("Stop":[)" + Group(Quota("codex")) + "]"),
       "codex", "", false, false},
      {"non-object groups stay, emptied groups go",
       Hooks(R"("SessionStart":[3,{"hooks":"x"},)" + Group(Memory("codex", "SessionStart")) +
             "],\"Other\":1"),
       "codex",
       "{\n  \"hooks\": {\n    \"Other\": 1,\n    \"SessionStart\": [\n      3,\n      {\n"
       "        \"hooks\": \"x\"\n      }\n    ]\n  }\n}\n",
       true, false},
      {"unknown connector", Hooks(R"("Stop":[])"), "copilot", "", false, true},
      {"hooks not an object", R"({"hooks":"x"})", "codex", "", false, true},
      {"later memory event not an array",
       Hooks(R"("SessionStart":[)" + Group(Memory("codex", "SessionStart")) +
             R"(],"SessionEnd":{})"),
       "codex", "", false, true},
      {"two values", "{}{}", "codex", "", false, true},
  };
  for (const auto& c : cases) {
    EditResult r = RemoveParvelHooks(c.doc, c.connector);
    // An empty expected value stands for the input itself.
    EXPECT_EQ(r.bytes, c.bytes.empty() ? c.doc : c.bytes) << c.name;
    EXPECT_EQ(r.flag, c.changed) << c.name;
    EXPECT_EQ(!r.status, c.conflict) << c.name;
    if (!r.status) {
      EXPECT_TRUE(base::Is(r.status.error(), ErrConflict)) << c.name;
    }
  }
}

TEST(HookDocumentTest, MemoryEventNames) {
  auto names = [](std::string_view c) {
    auto span = MemoryEventNames(c);
    return std::vector<std::string_view>(span.begin(), span.end());
  };
  EXPECT_EQ(names("claude_code"),
            (std::vector<std::string_view>{"SessionStart", "UserPromptSubmit", "Stop",
                                           "PostCompact", "SessionEnd"}));
  // Codex has the five shared events plus SubagentStart and SubagentStop, so checking the size and
  // last name pins the extra two.
  EXPECT_EQ(names("codex").size(), 7u);
  EXPECT_EQ(names("codex").back(), "SubagentStop");
  // An unknown id gives an empty span, not a failure.
  EXPECT_TRUE(names("github_copilot").empty());
}

// The fixture holds a codex quota group, so it has one for codex and none for claude_code. Remove
// and RemoveParvelHooks each must produce their golden bytes.
TEST(HookDocumentTest, CodexFixtureGolden) {
  const std::string fixture = ReadTestdata("codex_hooks.json");
  ASSERT_FALSE(fixture.empty());
  EXPECT_FALSE(Has(fixture, "claude_code"));
  EXPECT_TRUE(Has(fixture, "codex"));
  EditResult removed = Remove(fixture, "codex");
  ASSERT_TRUE(removed.status);
  EXPECT_EQ(removed.bytes, ReadTestdata("codex_hooks.removed.golden"));
  EditResult stripped = RemoveParvelHooks(fixture, "codex");
  ASSERT_TRUE(stripped.status);
  EXPECT_TRUE(stripped.flag);
  EXPECT_EQ(stripped.bytes, ReadTestdata("codex_hooks.stripped.golden"));
  // Stripping again finds nothing; the layout is already the fixed one.
  EditResult again = RemoveParvelHooks(stripped.bytes, "codex");
  EXPECT_FALSE(again.flag);
  // Remove on output already in the fixed layout, with no managed group left, must return the same
  // bytes.
  EXPECT_EQ(Remove(stripped.bytes, "codex").bytes, stripped.bytes);
}

// testing::Mutants provides altered copies of the fixture, each edited for both connectors. These
// invariants must hold for every mutant: a failure returns the input; a successful Remove leaves
// no managed group, and its non-empty output is a fixed point; an unchanged or failed
// RemoveParvelHooks returns the input; a successful strip leaves nothing for a second strip.
TEST(HookDocumentTest, MutatedFixturesFailWithTheirInput) {
  const std::string fixture = ReadTestdata("codex_hooks.json");
  for (const std::string& m : testing::Mutants(fixture, 3000)) {
    for (std::string_view connector : {"codex", "claude_code"}) {
      EditResult removed = Remove(m, connector);
      if (!removed.status) {
        ASSERT_EQ(removed.bytes, m);
      } else {
        ASSERT_FALSE(Has(removed.bytes, connector));
        // The fixed layout reads back to itself.
        if (!removed.flag) {
          ASSERT_EQ(Remove(removed.bytes, connector).bytes, removed.bytes);
        }
      }
      EditResult stripped = RemoveParvelHooks(m, connector);
      if (!stripped.status || !stripped.flag) {
        ASSERT_EQ(stripped.bytes, m);
        if (stripped.status) {
          // An unchanged successful strip means there was no managed group to remove, so Has must
          // agree on the original.
          ASSERT_FALSE(Has(m, connector));
        }
      } else {
        ASSERT_FALSE(Has(stripped.bytes, connector));
        ASSERT_FALSE(RemoveParvelHooks(stripped.bytes, connector).flag);
      }
    }
  }
}

}  // namespace
}  // namespace parvel::hookconfig
