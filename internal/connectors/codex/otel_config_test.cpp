/*
 * Tests the line scanners on small inputs, then checks rendering, re-rendering and removal against
 * bytes that Block spells out independently. Each refusal case must come back byte for byte with
 * ErrOTelConflict. Several tests parse the output with toml++ to check what a TOML reader sees:
 * the service's table, with every other value unchanged. The fixture tests pin golden output, and
 * the mutation test runs every editor on random byte edits.
 */
#include "internal/connectors/codex/otel_config.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "internal/connectors/hookconfig/editor_testing.h"

namespace parvel::codex {
namespace {

// Stored form: no trailing slash, so renders with kEndpoint + "/" must produce the same block.
constexpr std::string_view kEndpoint = "http://127.0.0.1:43180";
constexpr std::string_view kBearer = "tok-1";
constexpr std::string_view kMark = "\xEF\xBB\xBF";

std::string ReadTestdata(const std::string& name) {
  // Reads a fixture from the directory the build names in PARVEL_CODEX_TESTDATA.
  return hookconfig::testing::ReadFixture(PARVEL_CODEX_TESTDATA, name);
}

// The eight block lines as the editor writes them.
std::string Block(std::string_view endpoint = kEndpoint, std::string_view bearer = kBearer,
                  bool capture = false, std::string_view tail = {}) {
  // Written out by hand rather than by calling blockHead, so a change to the editor's bytes shows
  // up. tail goes before the end marker, where another writer's tables would sit.
  std::string signal_end = "\", protocol = \"binary\", headers = { \"authorization\" = \"Bearer " +
                           std::string(bearer) + "\" } } }\n";
  return "# BEGIN PARVEL MANAGED OTEL\n[otel]\nenvironment = \"parvel\"\nlog_user_prompt = " +
         std::string(capture ? "true" : "false") + "\nexporter = { otlp-http = { endpoint = \"" +
         std::string(endpoint) + "/v1/logs" + signal_end +
         "metrics_exporter = { otlp-http = { endpoint = \"" + std::string(endpoint) +
         "/v1/metrics" + signal_end + "trace_exporter = \"none\"\n" + std::string(tail) +
         "# END PARVEL MANAGED OTEL\n";
}

// toml::parse throws toml::parse_error on text it rejects; that becomes nullopt, so callers can
// ASSERT on readability.
std::optional<toml::table> ParseToml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// What Codex reads from the file's otel table.
void ExpectOTel(const toml::table& config, std::string_view endpoint, std::string_view bearer,
                bool capture) {
  // value<T>() gives an empty optional for a missing or mistyped key, so a missing field fails the
  // expectation instead of crashing.
  const auto& otel = config["otel"];
  EXPECT_EQ(otel["environment"].value<std::string>(), "parvel");
  EXPECT_EQ(otel["log_user_prompt"].value<bool>(), capture);
  EXPECT_EQ(otel["trace_exporter"].value<std::string>(), "none");
  for (auto [field, path] :
       {std::pair{"exporter", "/v1/logs"}, {"metrics_exporter", "/v1/metrics"}}) {
    const auto& http = otel[field]["otlp-http"];
    EXPECT_EQ(http["endpoint"].value<std::string>(), std::string(endpoint) + path);
    EXPECT_EQ(http["protocol"].value<std::string>(), "binary");
    EXPECT_EQ(http["headers"]["authorization"].value<std::string>(),
              "Bearer " + std::string(bearer));
  }
}

// config without its otel table.
toml::table WithoutOTel(toml::table config) {
  // Comparing what is left with the input's parse shows that rendering changed nothing but the
  // otel table.
  config.erase("otel");
  return config;
}

TEST(TomlScanTest, Lines) {
  auto texts = [](std::string_view content) {
    std::vector<std::pair<size_t, std::string_view>> out;
    for (const tomlLine& l : tomlLines(content)) out.emplace_back(l.offset, l.text);
    return out;
  };
  using V = std::vector<std::pair<size_t, std::string_view>>;
  // Empty content has no lines; a last piece without a line feed is a line; "\r\n" stays in the
  // text.
  EXPECT_EQ(texts(""), V{});
  EXPECT_EQ(texts("a"), (V{{0, "a"}}));
  EXPECT_EQ(texts("a\n\nbc"), (V{{0, "a\n"}, {2, "\n"}, {3, "bc"}}));
  EXPECT_EQ(texts("a\r\n"), (V{{0, "a\r\n"}}));
}

TEST(TomlScanTest, ScanLine) {
  struct Case {
    std::string name;
    std::vector<std::string_view> lines;
    // accepted is the AND over all lines; outside is checked only for accepted cases.
    bool accepted;  // every line
    bool outside;   // at the end
  };
  const Case cases[] = {
      {"plain key", {R"(a = "x" # "open)"}, true, true},
      {"escaped quote", {R"(a = "x\"y")"}, true, true},
      {"literal keeps backslash", {R"(a = 'x\')"}, true, true},
      {"empty strings", {R"(a = "" b = '')"}, true, true},
      {"open single-line string", {R"(a = "x)"}, false, false},
      {"open literal string", {"a = 'x"}, false, false},
      {"triple quotes carry over", {R"(a = """)", "[otel]", R"(x" "" """)"}, true, true},
      {"literal triple quotes", {"a = '''", "don't [", "'''"}, true, true},
      {"closing run of five", {R"(a = """x""""")"}, true, true},
      {"backslash in a multi-line string", {R"(a = """x\""")", R"(""")"}, true, true},
      {"array over lines", {"a = [", "  1, # ]", "]"}, true, true},
      {"array still open", {"a = [", "[otel]"}, true, false},
      {"header", {"[[a.b]]"}, true, true},
      {"closing too many", {"a = 1]"}, false, true},
      {"quote in a comment", {"# it's", "a = 1"}, true, true},
      {"inline table over lines", {"a = {", "  b = [1, { c = 2 }],", "}"}, true, true},
      {"inline table still open", {"a = { b = 1,"}, true, false},
      {"closing too many braces", {"a = 1 }"}, false, true},
  };
  for (const auto& c : cases) {
    tomlValueState state;
    bool accepted = true;
    // scanLine runs first, so every line is scanned even after an earlier line failed.
    for (std::string_view line : c.lines) accepted = state.scanLine(line) && accepted;
    EXPECT_EQ(accepted, c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(state.outsideValues(), c.outside) << c.name;
    }
  }
}

TEST(TomlScanTest, Layout) {
  std::string block = Block();
  struct Case {
    std::string name;
    std::string content;
    bool valid;
    int starts, ends;
  };
  const Case cases[] = {
      {"none", "a = 1\n", true, 0, 0},
      {"one block", "a = 1\n" + block, true, 1, 1},
      {"markers with spaces", "  # BEGIN PARVEL MANAGED OTEL \r\n\t# END PARVEL MANAGED OTEL", true,
       1, 1},
      {"begin only", "# BEGIN PARVEL MANAGED OTEL\n", false, 1, 0},
      {"end before begin", "# END PARVEL MANAGED OTEL\n# BEGIN PARVEL MANAGED OTEL\n", false, 1, 1},
      {"two blocks", block + block, false, 2, 2},
  };
  for (const auto& c : cases) {
    managedBlockLayout layout = managedLayout(c.content);
    EXPECT_EQ(layout.valid(), c.valid) << c.name;
    EXPECT_EQ(layout.startCount, c.starts) << c.name;
    EXPECT_EQ(layout.endCount, c.ends) << c.name;
  }
  managedBlockLayout layout = managedLayout("a = 1\n" + block + "b = 2\n");
  // start 6 is the length of "a = 1\n"; end lies just past the end marker's line feed.
  EXPECT_EQ(layout.start, 6);
  EXPECT_EQ(layout.end, static_cast<std::ptrdiff_t>(6 + block.size()));
}

TEST(CodexConfigTest, RenderAppendsTheBlock) {
  struct Case {
    std::string current;
    std::string want;
  };
  // A line feed is added only when the text after the mark is not empty and does not end in one:
  // "\n\n" and a file of only the mark get none.
  const Case cases[] = {
      {"", Block()},
      {"model = \"o3\"", "model = \"o3\"\n" + Block()},
      {"model = \"o3\"\n", "model = \"o3\"\n" + Block()},
      {"\n\n", "\n\n" + Block()},
      {std::string(kMark), std::string(kMark) + Block()},
      {std::string(kMark) + "a = 1", std::string(kMark) + "a = 1\n" + Block()},
  };
  for (const auto& c : cases) {
    auto r = RenderOTelConfig(c.current, kEndpoint, kBearer);
    ASSERT_TRUE(r.status) << c.current;
    EXPECT_EQ(r.bytes, c.want) << c.current;
  }
  // One trailing slash is dropped and capture writes log_user_prompt = true.
  EXPECT_EQ(RenderOTelConfig("", std::string(kEndpoint) + "/", kBearer, true).bytes,
            Block(kEndpoint, kBearer, true));
}

TEST(CodexConfigTest, ReRenderReplacesTheBlockInPlace) {
  const std::string before = "model = \"o3\"\n\n";
  const std::string after = "\n[mcp_servers.x]\ncommand = \"y\"\n";
  // Replacing in place keeps the bytes before and after; rendering again with the first values
  // restores the first bytes.
  auto r = RenderOTelConfig(before + Block() + after, "http://127.0.0.1:43181/", "tok-2", true);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.bytes, before + Block("http://127.0.0.1:43181", "tok-2", true) + after);
  r = RenderOTelConfig(r.bytes, kEndpoint, kBearer);
  EXPECT_EQ(r.bytes, before + Block() + after);
  // A comment or blank lines after the end marker are the user's, outside
  // any table: the block stays the service's own.
  const std::string marked = std::string(kMark) + Block("http://127.0.0.1:9", "tok-9") + "# c\n\n";
  ASSERT_TRUE(IsParvelManaged(marked));
  r = RenderOTelConfig(marked, kEndpoint, kBearer);
  EXPECT_EQ(r.bytes, std::string(kMark) + Block() + "# c\n\n");
}

TEST(CodexConfigTest, RenderConflicts) {
  const std::string block = Block();
  struct Case {
    std::string name;
    std::string current;
    std::string endpoint = std::string(kEndpoint);
    std::string bearer = std::string(kBearer);
  };
  // Empty current with a bad endpoint or bearer tests value checks alone. The "block edited" cases
  // start from Block and change one thing, which the byte-for-byte head check or the tail check
  // must catch.
  const Case cases[] = {
      {"own [otel] after the block", block + "[otel]\nx = 1\n"},
      {"own [otel] before the block", "[otel]\nx = 1\n" + block},
      {"own [otel], no block", "a = 1\n[otel]\n"},
      {"header with spaces", "[ otel ]\n"},
      {"header with a comment", "[otel] # mine\n"},
      {"quoted header", "[\"otel\"]\n"},
      {"literal-quoted header", "['otel']\n"},
      {"escaped header", "[\"\\u006ftel\"]\n"},
      {"unreadable escape in a header", "[\"ot\\el\"]\n"},
      {"dotted header", "[otel.sub]\n"},
      {"dotted header with spaces", "[ otel . sub ]\n"},
      {"array of tables", "[[otel]]\n"},
      {"array of tables, dotted", "[[ 'otel'.x ]]\n"},
      {"top-level dotted key", "otel.environment = \"dev\"\n"},
      {"top-level inline table", "otel = { environment = \"dev\" }\n"},
      {"top-level quoted key", "\"otel\" = 1\n"},
      {"top-level key before the block", "otel.x = 1\n" + block},
      {"own [otel] after a byte-order mark", std::string(kMark) + "[otel]\nenvironment = \"u\"\n"},
      {"dotted key after a byte-order mark", std::string(kMark) + "otel.environment = \"u\"\n"},
      {"key line after the end marker",
       "model = \"o3\"\n" + block + "approval_policy = \"never\"\n"},
      {"key line after a comment after the end marker", block + "# c\n\nx = 1\n"},
      {"ends in a multi-line string", "notes = \"\"\"\nunfinished\n"},
      {"ends in an array", "notes = [\n  \"a\",\n"},
      {"ends in an inline table", "notes = {\n  a = 1,\n"},
      {"block, then an open array", block + "x = [\n"},
      {"begin marker without end", "# BEGIN PARVEL MANAGED OTEL\n"},
      {"end marker without begin", "# END PARVEL MANAGED OTEL\n"},
      {"two blocks", block + block},
      {"markers in the wrong order", "# END PARVEL MANAGED OTEL\n# BEGIN PARVEL MANAGED OTEL\n"},
      {"a line that does not scan", "a = \"open\n"},
      {"closing bracket alone", "]\n"},
      {"endpoint with a quote", "", "http://127.0.0.1:1\""},
      {"endpoint with a backslash", "", "http://127.0.0.1:1\\"},
      {"bearer with a control character", "", std::string(kEndpoint), "a\tb"},
      {"bearer with a C1 control", "", std::string(kEndpoint), "a\xc2\x85"},
      {"bearer not UTF-8", "", std::string(kEndpoint), "a\xff"},
      {"endpoint only a slash", "", "/"},
      {"block edited: other value",
       std::string(block).replace(block.find("\"parvel\""), 8, "\"dev\"")},
      {"block edited: extra key", std::string(block).insert(block.find("trace_"), "x = 1\n")},
      {"block edited: key line in the tail", Block(kEndpoint, kBearer, false, "x = 1\n")},
      {"block edited: otel table in the tail",
       Block(kEndpoint, kBearer, false, "[otel.more]\nx = 1\n")},
      {"block edited: unreadable tail header", Block(kEndpoint, kBearer, false, "[a.]\n")},
      {"block edited: open array in the tail", Block(kEndpoint, kBearer, false, "[a]\nx = [\n")},
      {"block for a port with a leading zero", Block("http://127.0.0.1:08")},
      {"block for another host", Block("http://localhost:43180")},
      {"block bearer with a comma", Block(kEndpoint, "a,b")},
      {"block signals disagree",
       std::string(block).replace(block.find("43180/v1/metrics"), 5, "43181")},
      {"end marker indented", std::string(block).insert(block.find("# END"), " ")},
      {"end marker without line feed", block.substr(0, block.size() - 1)},
      {"begin marker indented", " " + block},
  };
  // Every refusal returns the input unchanged, and none of the recognisers may accept it.
  for (const auto& c : cases) {
    auto r = RenderOTelConfig(c.current, c.endpoint, c.bearer);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(base::Is(r.status.error(), ErrOTelConflict)) << c.name;
    EXPECT_EQ(r.bytes, c.current) << c.name;
    EXPECT_FALSE(IsParvelManaged(c.current)) << c.name;
    EXPECT_FALSE(IsParvelManagedBinding(c.current, kEndpoint, kBearer)) << c.name;
    EXPECT_FALSE(parseManagedBlock(c.current)) << c.name;
  }
}

TEST(CodexConfigTest, ForeignLookingContentThatIsAllowed) {
  // Each input mentions otel only inside a string, an array, another table or a longer name.
  // Rendering must succeed, TOML must read it back with the service's table and nothing else
  // changed, and removal must restore the exact input.
  const std::string cases[] = {
      "notes = \"\"\"\n[otel]\n\"\"\"\n",
      "notes = '''\n[otel]\n'''\n",
      "paths = [\n  [\"otel\"],\n  ['otel'],\n]\n",
      "[profiles.otel]\nmodel = \"x\"\n",
      "[otel_extra]\n",
      "[otel-x]\n",
      "[\"otel.x\"]\n",
      "[projects.a]\notel = 1\n[projects.b]\notel.x = 2\n",
      "otel_key = 1\n",
      "xotel = { otel = 1 }\n",
      "# [otel]\n",
  };
  for (const std::string& c : cases) {
    auto r = RenderOTelConfig(c, kEndpoint, kBearer);
    ASSERT_TRUE(r.status) << c;
    EXPECT_TRUE(IsParvelManagedBinding(r.bytes, kEndpoint, kBearer)) << c;
    auto config = ParseToml(r.bytes);
    ASSERT_TRUE(config) << r.bytes;
    ExpectOTel(*config, kEndpoint, kBearer, false);
    EXPECT_EQ(WithoutOTel(*config), *ParseToml(c)) << c;
    EXPECT_EQ(RemoveOTelConfig(r.bytes).bytes, c) << c;
  }
  // Not TOML, but no header either: the line lies inside an array.
  EXPECT_TRUE(RenderOTelConfig("paths = [\n[otel]\n]\n", kEndpoint, kBearer).status);
}

TEST(CodexConfigTest, TablesInsideTheBlockMoveAfterIt) {
  // The tail starts with a blank line and ends with a comment; both must travel with the table.
  const std::string tail = "\n[projects.\"/x\"]\ntrust_level = \"trusted\"\n# theirs\n";
  const std::string current = "a = 1\n" + Block(kEndpoint, kBearer, true, tail) + "[b]\nc = 2\n";
  auto block = parseManagedBlock(current);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->endpoint, kEndpoint);
  EXPECT_EQ(block->bearer, kBearer);
  EXPECT_EQ(block->tail, tail);
  // The stored endpoint has no slash, and the trailing slash given here is ignored.
  EXPECT_TRUE(IsParvelManagedBinding(current, std::string(kEndpoint) + "/", kBearer));

  auto rendered = RenderOTelConfig(current, "http://127.0.0.1:9", "tok-9");
  ASSERT_TRUE(rendered.status);
  // The new block is written in place, and the old tail follows it.
  EXPECT_EQ(rendered.bytes,
            "a = 1\n" + Block("http://127.0.0.1:9", "tok-9") + tail + "[b]\nc = 2\n");
  auto removed = RemoveOTelConfig(current);
  ASSERT_TRUE(removed.status);
  EXPECT_EQ(removed.bytes, "a = 1\n" + tail + "[b]\nc = 2\n");
  EXPECT_FALSE(removed.flag);
}

TEST(CodexConfigTest, Remove) {
  struct Case {
    std::string name;
    std::string current;
    std::string bytes;
    bool blank;
    bool conflict;
  };
  // bytes is what removal returns, blank its flag, and conflict whether it fails. A comment after
  // the block survives, while a key line after it joins the block's table and refuses.
  const Case cases[] = {
      {"only the block", Block(), "", true, false},
      {"the block and white space", "\n \n" + Block() + "\t\n", "", true, false},
      {"no block", "a = 1", "a = 1", false, false},
      {"no block, white space", " \n", " \n", true, false},
      {"empty", "", "", true, false},
      {"before and after kept", "a = 1\n" + Block() + "[b]\nc = 2", "a = 1\n[b]\nc = 2", false,
       false},
      {"begin only", "# BEGIN PARVEL MANAGED OTEL\n", "# BEGIN PARVEL MANAGED OTEL\n", false, true},
      {"two blocks", Block() + Block(), Block() + Block(), false, true},
      {"block edited", Block("http://127.0.0.1:1", "a b"), Block("http://127.0.0.1:1", "a b"),
       false, true},
      {"own [otel] beside the block", Block() + "[ otel ]\n", Block() + "[ otel ]\n", false, true},
      {"key line after the block", Block() + "x = 1\n", Block() + "x = 1\n", false, true},
      {"comment after the block", Block() + "# x = 1\n", "# x = 1\n", false, false},
      {"mark and the block", std::string(kMark) + Block(), "", true, false},
      {"mark, block and more", std::string(kMark) + Block() + "[a]\n", std::string(kMark) + "[a]\n",
       false, false},
      {"mark only", std::string(kMark), std::string(kMark), true, false},
  };
  for (const auto& c : cases) {
    auto r = RemoveOTelConfig(c.current);
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.flag, c.blank) << c.name;
    EXPECT_EQ(!r.status, c.conflict) << c.name;
  }
}

TEST(CodexConfigTest, Binding) {
  const std::string current = "x = 1\n" + Block();
  struct Case {
    std::string endpoint, bearer;
    bool bound;
  };
  // Only one trailing slash is dropped, so "//" does not bind; a different port or bearer does not
  // bind, and neither does an empty bearer.
  const Case cases[] = {
      {std::string(kEndpoint), std::string(kBearer), true},
      {std::string(kEndpoint) + "/", std::string(kBearer), true},
      {std::string(kEndpoint) + "//", std::string(kBearer), false},
      {"http://127.0.0.1:43181", std::string(kBearer), false},
      {std::string(kEndpoint), "tok-2", false},
      {std::string(kEndpoint), "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsParvelManagedBinding(current, c.endpoint, c.bearer), c.bound)
        << c.endpoint << " " << c.bearer;
  }
  EXPECT_TRUE(IsParvelManaged(current));
  // A non-ASCII bearer and the top port are accepted; port 65536 is not.
  EXPECT_TRUE(IsParvelManaged(Block("http://127.0.0.1:65535", "\xc3\xa9", true)));
  EXPECT_FALSE(IsParvelManaged(Block("http://127.0.0.1:65536")));
}

TEST(CodexConfigTest, RemoveMemoryDefault) {
  const std::string line = "hooks = true # Parvel Memory default\n";
  struct Case {
    std::string name;
    std::string current;
    std::string want;
  };
  // Spelling variants of the features header count, a dotted features table does not, and a line
  // inside a string, or any scan failure, keeps the file as it is.
  const Case cases[] = {
      {"in features", "[features]\n" + line + "x = 1\n", "[features]\nx = 1\n"},
      {"quoted header with spaces", "[ \"features\" ] # f\n  " + line, "[ \"features\" ] # f\n"},
      {"literal-quoted header", "['features']\r\n" + line, "['features']\r\n"},
      {"last line without line feed", "[features]\n" + line.substr(0, line.size() - 1),
       "[features]\n"},
      {"another table", "[other]\n" + line, "[other]\n" + line},
      {"features table ended", "[features]\n[x]\n" + line, "[features]\n[x]\n" + line},
      {"top level", line, line},
      {"other spacing", "[features]\nhooks = true #  Parvel Memory default\n",
       "[features]\nhooks = true #  Parvel Memory default\n"},
      {"in a multi-line string", "[features]\nx = \"\"\"\n" + line + "\"\"\"\n",
       "[features]\nx = \"\"\"\n" + line + "\"\"\"\n"},
      {"a line that does not scan", "[features]\n" + line + "x = \"open\n",
       "[features]\n" + line + "x = \"open\n"},
      {"string left open", "[features]\n" + line + "x = '''\n",
       "[features]\n" + line + "x = '''\n"},
      {"dotted features", "[features.x]\n" + line, "[features.x]\n" + line},
      {"after a byte-order mark", std::string(kMark) + "[features]\n" + line,
       std::string(kMark) + "[features]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveMemoryDefault(c.current), c.want) << c.name;
}

TEST(CodexConfigTest, RemoveHooksIsTheHookEditors) {
  // A document with only the quota hook: removal leaves nothing, so the flag is set and no bytes
  // return.
  std::string doc =
      R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","statusMessage":"Checking Parvel quota","timeout":5,"command":"'/bin/parvel-cli' preflight codex"}]}]}})";
  auto r = RemoveHooks(doc);
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.bytes, "");
}

TEST(CodexConfigTest, FixtureGoldenAndTomlReadBack) {
  const std::string fixture = ReadTestdata("config.toml");
  // The fixture has no final line feed, so the render must add one, and removal leaves it:
  // removed.bytes is the fixture plus "\n".
  ASSERT_FALSE(fixture.ends_with('\n'));
  auto user = ParseToml(fixture);
  ASSERT_TRUE(user);

  auto rendered = RenderOTelConfig(fixture, kEndpoint, kBearer);
  ASSERT_TRUE(rendered.status);
  EXPECT_EQ(rendered.bytes, ReadTestdata("config.rendered.golden"));
  EXPECT_EQ(rendered.bytes, fixture + "\n" + Block());
  auto config = ParseToml(rendered.bytes);
  ASSERT_TRUE(config);
  ExpectOTel(*config, kEndpoint, kBearer, false);
  EXPECT_EQ(WithoutOTel(*config), *user);

  auto again = RenderOTelConfig(rendered.bytes, "http://127.0.0.1:43199/", "tok-2", true);
  ASSERT_TRUE(again.status);
  config = ParseToml(again.bytes);
  ASSERT_TRUE(config);
  ExpectOTel(*config, "http://127.0.0.1:43199", "tok-2", true);
  EXPECT_EQ(WithoutOTel(*config), *user);

  auto removed = RemoveOTelConfig(again.bytes);
  ASSERT_TRUE(removed.status);
  EXPECT_EQ(removed.bytes, fixture + "\n");
  // The expected result erases the default line, with its line feed, from the fixture's own bytes.
  EXPECT_EQ(RemoveMemoryDefault(fixture),
            std::string(fixture).erase(
                fixture.find("hooks = true"),
                std::string_view("hooks = true # Parvel Memory default\n").size()));

  const std::string managed = ReadTestdata("config.managed.toml");
  // A new bearer renders over the second fixture, and the output must match its golden bytes and
  // keep every non-otel value as toml++ reads it.
  auto moved = RenderOTelConfig(managed, kEndpoint, "tok-3");
  ASSERT_TRUE(moved.status);
  EXPECT_EQ(moved.bytes, ReadTestdata("config.managed.rendered.golden"));
  config = ParseToml(moved.bytes);
  ASSERT_TRUE(config);
  ExpectOTel(*config, kEndpoint, "tok-3", false);
  EXPECT_EQ(WithoutOTel(*config), WithoutOTel(*ParseToml(managed)));
}

// Every editor on random byte edits of the fixtures: no crash, a failure
// hands back the input, and what a render writes into a file TOML can read
// is still TOML with the service's table in it.
TEST(CodexConfigTest, MutatedFixtures) {
  const std::string fixtures[] = {ReadTestdata("config.toml"), ReadTestdata("config.managed.toml")};
  // Counts renders of mutants toml++ can read, so the final check shows the read-back comparison
  // ran many times, not just on refusals.
  size_t readable_renders = 0;
  for (const std::string& fixture : fixtures) {
    for (const std::string& m : hookconfig::testing::Mutants(fixture, 3000)) {
      auto rendered = RenderOTelConfig(m, kEndpoint, kBearer);
      if (!rendered.status) {
        ASSERT_EQ(rendered.bytes, m);
      } else {
        ASSERT_TRUE(IsParvelManagedBinding(rendered.bytes, kEndpoint, kBearer)) << m;
        if (auto before = ParseToml(m)) {
          auto after = ParseToml(rendered.bytes);
          ASSERT_TRUE(after) << m;
          ExpectOTel(*after, kEndpoint, kBearer, false);
          ASSERT_EQ(WithoutOTel(*after), WithoutOTel(*before)) << m;
          ++readable_renders;
        }
      }
      // A successful removal must leave no recognisable managed block.
      auto removed = RemoveOTelConfig(m);
      if (!removed.status) {
        ASSERT_EQ(removed.bytes, m);
      } else {
        ASSERT_FALSE(IsParvelManaged(removed.bytes)) << m;
      }
      (void)IsParvelManaged(m);
      (void)RemoveMemoryDefault(m);
    }
  }
  // More than 100 read-back comparisons must have run over all mutants.
  EXPECT_GT(readable_renders, 100u);
}

}  // namespace
}  // namespace parvel::codex
