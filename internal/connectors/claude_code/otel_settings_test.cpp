/*
 * Tests for rendering, recognising and removing the telemetry block that RenderOTelSettings writes
 * into the "env" object of a settings document. Settings() builds each input by rendering a fresh
 * block and then editing its env, so a case states only how it differs from a plain render, and
 * EnvString reads single env values back. Every operation is expected to hand back its input bytes
 * unchanged when it fails. The checks tie the functions together: a render must then pass
 * IsParvelManaged and ManagedEndpoint, a removal must not, and RemoveUninstallOTel uses a prior
 * document to put back values the block replaced.
 */
#include "internal/connectors/claude_code/otel_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/connectors/hookconfig/editor_testing.h"

namespace parvel::claude_code {
namespace {

using base::JsonNode;

// The loopback endpoint and bearer that the default block is rendered for; kEmptyRendered shows
// the headers value built from kBearer.
constexpr std::string_view kEndpoint = "http://127.0.0.1:43180";
constexpr std::string_view kBearer = "tok-1";

// Reads a named fixture from the test data directory named by PARVEL_CLAUDE_CODE_TESTDATA.
std::string ReadTestdata(const std::string& name) {
  return hookconfig::testing::ReadFixture(PARVEL_CLAUDE_CODE_TESTDATA, name);
}

// Changes to a settings document: a member set to a string, to raw JSON, or
// removed (nullopt).
using Changes = std::map<std::string, std::optional<std::string>>;

// A settings document whose "env" holds the managed set as a render for
// endpoint and bearer writes it, with changes applied to "env"; raw JSON
// values are written with a leading '='.
std::string Settings(std::string_view endpoint = kEndpoint, std::string_view bearer = kBearer,
                     const Changes& env_changes = {}, std::string_view other_members = {}) {
  // Rendering first makes env an object holding every managed key; a failed render is reported
  // against the other members that caused it.
  auto rendered = RenderOTelSettings(other_members.empty() ? "" : other_members, endpoint, bearer);
  EXPECT_TRUE(rendered.status) << other_members;
  // The render must have produced a parseable document whose env is an object, since both are
  // dereferenced without checks.
  auto doc = hookconfig::parse(rendered.bytes);
  auto& env = *(*doc)["env"].if_object();
  // Example: {{"OTEL_X","1"}} adds a string, {{"OTEL_LOG_TOOL_DETAILS","=0"}} replaces the string
  // "0" with the JSON number 0, and {{"OTEL_TRACES_EXPORTER",{}}} deletes the key.
  for (const auto& [key, value] : env_changes) {
    if (!value) {
      env.erase(key);
    } else if (value->starts_with('=')) {
      env[key] = *base::ParseJsonNode(value->substr(1));
    } else {
      env[key] = JsonNode::String(*value);
    }
  }
  // Serialised with the same marshal a render uses, so inputs have the layout a real render would
  // write.
  return hookconfig::marshal(*doc, {});
}

// Returns the value of env[key] as a string, or null when the key is absent.
const std::string* EnvString(const std::string& bytes, std::string_view key) {
  // The document is static so the returned pointer, which points into it, stays valid after
  // return; the next call overwrites it, so each result must be used before EnvString is called
  // again.
  static hookconfig::Document doc;
  doc = *hookconfig::parse(bytes);
  // bytes must parse and hold an object env, since neither is checked.
  const auto* env = doc["env"].if_object();
  auto it = env->find(key);
  return it == env->end() ? nullptr : it->second.if_string();
}

// The exact bytes of a render into an empty document: keys sorted, two-space indent, a trailing
// newline, every OTEL_LOG_ switch "0", every metrics include "true" and traces off.
constexpr std::string_view kEmptyRendered = R"({
  "env": {
    "CLAUDE_CODE_ENABLE_TELEMETRY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:43180",
    "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok-1",
    "OTEL_EXPORTER_OTLP_PROTOCOL": "http/protobuf",
    "OTEL_LOGS_EXPORTER": "otlp",
    "OTEL_LOG_TOOL_CONTENT": "0",
    "OTEL_LOG_TOOL_DETAILS": "0",
    "OTEL_LOG_USER_PROMPTS": "0",
    "OTEL_METRICS_EXPORTER": "otlp",
    "OTEL_METRICS_INCLUDE_ACCOUNT_UUID": "true",
    "OTEL_METRICS_INCLUDE_ENTRYPOINT": "true",
    "OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES": "true",
    "OTEL_METRICS_INCLUDE_SESSION_ID": "true",
    "OTEL_METRICS_INCLUDE_VERSION": "true",
    "OTEL_TRACES_EXPORTER": "none"
  }
}
)";

TEST(ClaudeSettingsTest, RenderIntoEmptyFile) {
  // Input that is only white space counts as an empty document.
  for (std::string_view current : {"", " \n\t "}) {
    auto r = RenderOTelSettings(current, kEndpoint, kBearer);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.bytes, kEmptyRendered);
  }
  // The fourth argument turns prompt capture on, which writes OTEL_LOG_USER_PROMPTS as "1" instead
  // of "0".
  auto captured = RenderOTelSettings("", kEndpoint, kBearer, true);
  EXPECT_EQ(*EnvString(captured.bytes, "OTEL_LOG_USER_PROMPTS"), "1");
}

// Every case here must be refused with ErrOTelConflict, whether the fault lies in the current
// document or in the endpoint and bearer passed in.
TEST(ClaudeSettingsTest, RenderConflicts) {
  struct Case {
    std::string name;
    std::string current;
    std::string endpoint = std::string(kEndpoint);
    std::string bearer = std::string(kBearer);
  };
  const Case cases[] = {
      {"top-level array", "[]"},
      {"second value", "{} {}"},
      {"env is a string", R"({"env":"x"})"},
      {"syntax error", R"({"env":{)"},
      {"user's OTEL_RESOURCE_ATTRIBUTES", R"({"env":{"OTEL_RESOURCE_ATTRIBUTES":"team=a"}})"},
      {"telemetry switch alone", R"({"env":{"CLAUDE_CODE_ENABLE_TELEMETRY":"1"}})"},
      {"invalid UTF-8", "{\"a\":\"\xc3\x28\"}"},
      {"invalid UTF-8 outside strings", "{} \xff"},
      {"line feed in endpoint", "{}", "http://127.0.0.1:1\n"},
      {"carriage return in bearer", "{}", std::string(kEndpoint), "a\rb"},
      {"bearer not UTF-8", "{}", std::string(kEndpoint), "\xff"},
      {"hooks not an object", R"({"hooks":[]})"},
      {"prompt hooks not an array", R"({"hooks":{"UserPromptSubmit":1}})"},
      {"managed block plus a foreign OTEL_ key", Settings(kEndpoint, kBearer, {{"OTEL_X", "1"}})},
      {"endpoint with a slash", Settings("http://127.0.0.1:43180/")},
      {"port with a leading zero", Settings("http://127.0.0.1:043180")},
      {"port 0", Settings("http://127.0.0.1:0")},
      {"port 65536", Settings("http://127.0.0.1:65536")},
      {"localhost", Settings("http://localhost:43180")},
      {"empty query", Settings("http://127.0.0.1:43180?")},
      {"bearer with a comma", Settings(kEndpoint, "a,b")},
      {"bearer with a space", Settings(kEndpoint, "a b")},
      {"bearer with DEL", Settings(kEndpoint, "a\x7f")},
      {"bearer too long", Settings(kEndpoint, std::string(4097, 'b'))},
      {"a managed key missing", Settings(kEndpoint, kBearer, {{"OTEL_TRACES_EXPORTER", {}}})},
      {"a managed value changed",
       Settings(kEndpoint, kBearer, {{"OTEL_LOGS_EXPORTER", "console"}})},
      {"privacy preference neither true nor false",
       Settings(kEndpoint, kBearer, {{"OTEL_METRICS_INCLUDE_ACCOUNT_UUID", "no"}})},
      {"a managed value not a string",
       Settings(kEndpoint, kBearer, {{"OTEL_LOG_TOOL_DETAILS", "=0"}})},
  };
  // A refused render must return its input byte for byte, and no refused input may yield a managed
  // endpoint.
  for (const auto& c : cases) {
    auto r = RenderOTelSettings(c.current, c.endpoint, c.bearer);
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_TRUE(base::Is(r.status.error(), ErrOTelConflict)) << c.name;
    EXPECT_EQ(r.bytes, c.current) << c.name;
    EXPECT_FALSE(ManagedEndpoint(c.current)) << c.name;
  }
}

TEST(ClaudeSettingsTest, RenderKeepsTheUsersSettings) {
  auto r = RenderOTelSettings(
      R"({"z":1.50,"a":"<b>&","dup":1,"dup":[2],"env":{"PATH":"/bin","CLAUDE_CODE_USE_BEDROCK":"1"}})",
      kEndpoint, kBearer);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_TRUE(
      r.bytes.starts_with("{\n  \"a\": \"\\u003cb\\u003e\\u0026\",\n  \"dup\": [\n    2\n  ],\n"
                          "  \"env\": {\n    \"CLAUDE_CODE_ENABLE_TELEMETRY\": \"1\",\n"
                          "    \"CLAUDE_CODE_USE_BEDROCK\": \"1\",\n"))
      << r.bytes;
  EXPECT_TRUE(r.bytes.ends_with("    \"PATH\": \"/bin\"\n  },\n  \"z\": 1.50\n}\n")) << r.bytes;
  // A block mixed with user variables is still recognised as managed.
  EXPECT_TRUE(IsParvelManaged(r.bytes, kEndpoint, kBearer));
}

// Re-rendering with a new endpoint and bearer replaces both, keeps a metrics include the user set
// to "false", sets prompt capture from the render's argument and leaves other variables alone.
TEST(ClaudeSettingsTest, ReRenderReplacesTheBlockAndKeepsPrivacyChoices) {
  std::string old = Settings(kEndpoint, kBearer,
                             {{"OTEL_METRICS_INCLUDE_ACCOUNT_UUID", "false"},
                              {"OTEL_LOG_USER_PROMPTS", "1"},
                              {"PATH", "/bin"}});
  // ManagedEndpoint reports the endpoint of a block it recognises.
  EXPECT_EQ(ManagedEndpoint(old), std::string(kEndpoint));
  auto r = RenderOTelSettings(old, "http://127.0.0.1:43181", "tok-2");
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(IsParvelManaged(r.bytes, "http://127.0.0.1:43181", "tok-2"));
  EXPECT_FALSE(IsParvelManaged(r.bytes, kEndpoint, kBearer));
  EXPECT_EQ(*EnvString(r.bytes, "OTEL_METRICS_INCLUDE_ACCOUNT_UUID"), "false");
  EXPECT_EQ(*EnvString(r.bytes, "OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES"), "true");
  // Capture follows the render's argument, which defaults to off, not the old file: "1" before
  // becomes "0" here.
  EXPECT_EQ(*EnvString(r.bytes, "OTEL_LOG_USER_PROMPTS"), "0");
  EXPECT_EQ(*EnvString(r.bytes, "OTEL_EXPORTER_OTLP_HEADERS"), "Authorization=Bearer tok-2");
  EXPECT_EQ(*EnvString(r.bytes, "PATH"), "/bin");
  EXPECT_EQ(ManagedEndpoint(r.bytes), "http://127.0.0.1:43181");
}

// IsParvelManaged tolerates the privacy choices within their allowed values and non-OTEL_ user
// variables, but not foreign OTEL_ keys, another endpoint or bearer, or a document without an
// object env.
TEST(ClaudeSettingsTest, IsParvelManaged) {
  struct Case {
    std::string name;
    bool managed;
    std::string current;
    std::string endpoint = std::string(kEndpoint);
    std::string bearer = std::string(kBearer);
  };
  // The endpoint is compared with the one asked for, not checked for loopback, so a block for an
  // https collector counts when that endpoint is asked; a bearer asked with a line feed never
  // matches, even a block rendered for its prefix.
  const Case cases[] = {
      {"as rendered", true, Settings()},
      {"capture on while off asked", true,
       Settings(kEndpoint, kBearer, {{"OTEL_LOG_USER_PROMPTS", "1"}})},
      {"capture neither 0 nor 1", false,
       Settings(kEndpoint, kBearer, {{"OTEL_LOG_USER_PROMPTS", "2"}})},
      {"both privacy choices false", true,
       Settings(kEndpoint, kBearer,
                {{"OTEL_METRICS_INCLUDE_ACCOUNT_UUID", "false"},
                 {"OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES", "false"}})},
      {"user's own variable", true, Settings(kEndpoint, kBearer, {{"EDITOR", "vi"}})},
      {"user's own OTEL_ variable", false,
       Settings(kEndpoint, kBearer, {{"OTEL_SERVICE_NAME", "x"}})},
      {"another endpoint", false, Settings(), "http://127.0.0.1:43181"},
      {"another bearer", false, Settings(), std::string(kEndpoint), "tok-2"},
      {"any endpoint the caller names", true, Settings("https://collector.example:4318"),
       "https://collector.example:4318"},
      {"line feed in the bearer asked", false, Settings(kEndpoint, "a"), std::string(kEndpoint),
       "a\n"},
      {"no env", false, "{}"},
      {"env not an object", false, R"({"env":[]})"},
      {"not JSON", false, "env"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsParvelManaged(c.current, c.endpoint, c.bearer), c.managed) << c.name;
  }
}

// RemoveManagedSettings returns flag true with empty bytes when nothing is left, and fails with
// its input when the document is not one object or env or hooks has the wrong type.
TEST(ClaudeSettingsTest, RemoveManagedSettings) {
  struct Case {
    std::string name;
    std::string current;
    std::string bytes;  // on failure: the input
    bool empty = false;
    bool conflict = false;
  };
  // Only keys still holding their rendered value go: an edited value stays, as does a headers
  // value for another bearer, while the preflight hook under UserPromptSubmit is removed with the
  // block.
  const Case cases[] = {
      {"only the managed keys", Settings(), "", true},
      {"capture on is removed too", Settings(kEndpoint, kBearer, {{"OTEL_LOG_USER_PROMPTS", "1"}}),
       "", true},
      {"user's variables stay", Settings(kEndpoint, kBearer, {{"PATH", "/bin"}}, R"({"x":2.0})"),
       "{\n  \"env\": {\n    \"PATH\": \"/bin\"\n  },\n  \"x\": 2.0\n}\n"},
      {"a key the user changed stays",
       Settings(
           kEndpoint, kBearer,
           {{"OTEL_LOGS_EXPORTER", "console"}, {"OTEL_METRICS_INCLUDE_ACCOUNT_UUID", "false"}}),
       "{\n  \"env\": {\n    \"OTEL_LOGS_EXPORTER\": \"console\",\n"
       "    \"OTEL_METRICS_INCLUDE_ACCOUNT_UUID\": \"false\"\n  }\n}\n"},
      {"another bearer keeps the header", Settings(kEndpoint, "tok-2"),
       "{\n  \"env\": {\n    \"OTEL_EXPORTER_OTLP_HEADERS\": \"Authorization=Bearer tok-2\"\n"
       "  }\n}\n"},
      {"quota hook goes with it",
       R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","statusMessage":"Checking Parvel quota","timeout":5,"command":"'/bin/parvel-cli' preflight claude_code"}]}]}})",
       "", true},
      {"nothing of ours", R"({"b":1,"a":{}})", "{\n  \"a\": {},\n  \"b\": 1\n}\n"},
      {"empty file", "", "", true},
      {"env not an object", R"({"env":1})", R"({"env":1})", false, true},
      {"two values", "{}[]", "{}[]", false, true},
      {"hooks not an object", R"({"hooks":true})", R"({"hooks":true})", false, true},
  };
  // A failed status maps to the conflict column; bytes is checked whether or not the call failed.
  for (const auto& c : cases) {
    auto r = RemoveManagedSettings(c.current, kEndpoint, kBearer);
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
    EXPECT_EQ(r.flag, c.empty) << c.name;
    EXPECT_EQ(!r.status, c.conflict) << c.name;
  }
}

// RemoveUninstallOTel takes the current and prior content, candidate bearers, the receiver's
// endpoint and whether the file was tracked; flag marks a result worth retrying.
TEST(ClaudeSettingsTest, RemoveUninstallOTel) {
  const std::string managed = Settings(kEndpoint, kBearer, {{"PATH", "/bin"}});
  struct Case {
    std::string name;
    std::string current;
    std::string original;
    std::vector<std::string_view> bearers;
    bool tracked;
    std::optional<std::string> bytes;
    bool retry;
    std::optional<base::Error> error;
  };
  // An empty bytes expectation means the input must come back unchanged; ok means no error is
  // expected.
  const std::optional<std::string> same;  // the input comes back
  const std::optional<base::Error> ok;
  // A candidate bearer matching the headers proves the block: managed keys go or take back the
  // prior value of any type, unless the prior is itself a block, while user edits and a
  // non-loopback endpoint stay and an emptied env is dropped. Without proof the input comes back,
  // with ErrUnverifiedUninstallOTel when a block like ours is unproven or tracked residue remains;
  // an empty candidate never proves anything.
  const Case cases[] = {
      {"proven: managed keys go, the user's stay",
       managed,
       "",
       {"other", kBearer},
       false,
       "{\n  \"env\": {\n    \"PATH\": \"/bin\"\n  }\n}\n",
       false,
       ok},
      {"proven: the prior value comes back, of any type",
       managed,
       R"({"env":{"OTEL_LOG_TOOL_DETAILS":1.0,"OTEL_TRACES_EXPORTER":"zipkin"}})",
       {kBearer},
       false,
       "{\n  \"env\": {\n    \"OTEL_LOG_TOOL_DETAILS\": 1.0,\n"
       "    \"OTEL_TRACES_EXPORTER\": \"zipkin\",\n    \"PATH\": \"/bin\"\n  }\n}\n",
       false,
       ok},
      {"proven: a prior that is itself a managed block counts for nothing",
       managed,
       Settings("http://127.0.0.1:9"),
       {kBearer},
       false,
       "{\n  \"env\": {\n    \"PATH\": \"/bin\"\n  }\n}\n",
       false,
       ok},
      {"proven: keys the user changed stay",
       Settings(kEndpoint, kBearer, {{"OTEL_LOGS_EXPORTER", "console"}}, R"({"x":1})"),
       "not json",
       {kBearer},
       false,
       "{\n  \"env\": {\n    \"OTEL_LOGS_EXPORTER\": \"console\"\n  },\n  \"x\": 1\n}\n",
       false,
       ok},
      {"proven: an emptied env goes",
       Settings(kEndpoint, kBearer, {}, R"({"x":1})"),
       "",
       {kBearer},
       false,
       "{\n  \"x\": 1\n}\n",
       false,
       ok},
      {"proven, endpoint not loopback: it stays",
       Settings("http://10.0.0.1:43180"),
       "",
       {kBearer},
       false,
       "{\n  \"env\": {\n    \"OTEL_EXPORTER_OTLP_ENDPOINT\": \"http://10.0.0.1:43180\"\n"
       "  }\n}\n",
       false,
       ok},
      {"unknown bearer",
       managed,
       "",
       {"tok-2", "", "tok-11"},
       false,
       same,
       true,
       ErrUnverifiedUninstallOTel},
      {"no candidates", managed, "", {}, false, same, true, ErrUnverifiedUninstallOTel},
      {"an empty candidate never proves",
       Settings(kEndpoint, "x", {{"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer "}}),
       "",
       {""},
       false,
       same,
       false,
       ok},
      {"unknown bearer, not like ours, untracked",
       Settings(kEndpoint, kBearer, {{"OTEL_LOGS_EXPORTER", "console"}}),
       "",
       {"tok-2"},
       false,
       same,
       true,
       ok},
      {"tracked: receiver's endpoint, headers edited",
       Settings(kEndpoint, kBearer, {{"OTEL_EXPORTER_OTLP_HEADERS", "x"}}),
       "",
       {kBearer},
       true,
       same,
       false,
       ErrUnverifiedUninstallOTel},
      {"tracked: the prior content had the same endpoint",
       Settings(kEndpoint, kBearer,
                {{"OTEL_EXPORTER_OTLP_HEADERS", "x"},
                 {"OTEL_LOG_TOOL_DETAILS", {}},
                 {"OTEL_LOG_TOOL_CONTENT", {}},
                 {"OTEL_METRICS_INCLUDE_SESSION_ID", {}},
                 {"OTEL_METRICS_INCLUDE_ENTRYPOINT", {}}}),
       R"({"env":{"OTEL_EXPORTER_OTLP_ENDPOINT":"http://127.0.0.1:43180"}})",
       {},
       true,
       same,
       false,
       ok},
      {"untracked residue is left alone",
       Settings(kEndpoint, kBearer, {{"OTEL_EXPORTER_OTLP_HEADERS", "x"}}),
       "",
       {kBearer},
       false,
       same,
       false,
       ok},
      {"no env", R"({"a":1})", "", {kBearer}, true, same, false, ok},
      {"env not an object", R"({"env":"x"})", "", {kBearer}, true, same, false, ok},
      {"not one object", "[]", "", {kBearer}, true, same, false, ErrOTelConflict},
      {"invalid UTF-8", "\xff", "", {kBearer}, true, same, false, ErrOTelConflict},
  };
  // bytes defaults to the input when the case expects no change.
  for (const auto& c : cases) {
    auto r = RemoveUninstallOTel(c.current, c.original, c.bearers, kEndpoint, c.tracked);
    EXPECT_EQ(r.bytes, c.bytes.value_or(c.current)) << c.name;
    EXPECT_EQ(r.flag, c.retry) << c.name;
    ASSERT_EQ(!r.status, c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_TRUE(base::Is(r.status.error(), *c.error)) << c.name;
    }
  }
}

// hasTrackedClaudeResidue decides whether env still holds leftovers of a render beyond what the
// prior env already had.
TEST(ClaudeSettingsTest, TrackedResidue) {
  // Parses a JSON object text; the result is dereferenced unchecked, so every case text must be an
  // object.
  auto env = [](std::string_view json) { return *base::ParseJsonNode(json)->if_object(); };
  struct Case {
    std::string name;
    std::string env;
    std::optional<std::string> prior;
    std::string_view receiver;
    bool residue;
  };
  // The receiver's endpoint counts alone unless the prior held it, and an empty receiver never
  // matches; other values need at least two that a render could have written, so "1" for
  // OTEL_LOG_TOOL_DETAILS or a number 0 counts for nothing, and a prior value of another type,
  // such as boolean true for "true", does not excuse one.
  const Case cases[] = {
      {"receiver's endpoint",
       R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"http://127.0.0.1:1"})",
       {},
       "http://127.0.0.1:1",
       true},
      {"receiver's endpoint held before", R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"http://127.0.0.1:1"})",
       R"({"OTEL_EXPORTER_OTLP_ENDPOINT":"http://127.0.0.1:1"})", "http://127.0.0.1:1", false},
      {"no receiver", R"({"OTEL_EXPORTER_OTLP_ENDPOINT":""})", {}, "", false},
      {"two residue values",
       R"({"OTEL_LOG_USER_PROMPTS":"1","OTEL_LOG_TOOL_CONTENT":"0"})",
       {},
       "",
       true},
      {"one residue value", R"({"OTEL_LOG_TOOL_CONTENT":"0"})", {}, "", false},
      {"residue held before", R"({"OTEL_LOG_USER_PROMPTS":"0","OTEL_LOG_TOOL_CONTENT":"0"})",
       R"({"OTEL_LOG_USER_PROMPTS":"0"})", "", false},
      {"prior of another type",
       R"({"OTEL_METRICS_INCLUDE_SESSION_ID":"true","OTEL_METRICS_INCLUDE_ENTRYPOINT":"true"})",
       R"({"OTEL_METRICS_INCLUDE_SESSION_ID":true})", "", true},
      {"other values are no residue",
       R"({"OTEL_LOG_TOOL_DETAILS":"1","OTEL_LOG_TOOL_CONTENT":0})",
       {},
       "",
       false},
  };
  for (const auto& c : cases) {
    // No prior is passed as null, which differs from an empty prior object.
    std::optional<JsonNode::Object> prior;
    if (c.prior) prior = env(*c.prior);
    EXPECT_EQ(hasTrackedClaudeResidue(env(c.env), prior ? &*prior : nullptr, c.receiver), c.residue)
        << c.name;
  }
}

// The fixture round trip: render and removal must match their golden files, and uninstalling with
// the fixture as prior must give back its env exactly.
TEST(ClaudeSettingsTest, FixtureGolden) {
  const std::string fixture = ReadTestdata("settings.json");
  auto rendered = RenderOTelSettings(fixture, kEndpoint, kBearer);
  ASSERT_TRUE(rendered.status);
  EXPECT_EQ(rendered.bytes, ReadTestdata("settings.rendered.golden"));
  auto removed = RemoveManagedSettings(rendered.bytes, kEndpoint, kBearer);
  ASSERT_TRUE(removed.status);
  // Other content remains in the fixture, so the file is not reported empty.
  EXPECT_FALSE(removed.flag);
  EXPECT_EQ(removed.bytes, ReadTestdata("settings.removed.golden"));
  // Restore leaves what the hook editor alone would have left.
  EXPECT_EQ(removed.bytes, hookconfig::Remove(fixture, "claude_code").bytes);
  std::string_view bearers[] = {kBearer};
  auto uninstalled = RemoveUninstallOTel(rendered.bytes, fixture, bearers, kEndpoint, true);
  ASSERT_TRUE(uninstalled.status);
  EXPECT_FALSE(uninstalled.flag);
  // Compared as parsed env objects, so layout differences do not matter.
  EXPECT_EQ(*hookconfig::parse(uninstalled.bytes)->at("env").if_object(),
            *hookconfig::parse(fixture)->at("env").if_object());
}

// For each mutation of a fixture, each operation either succeeds with output that passes the
// recognition checks or fails returning the mutant; the recognition calls on the mutant only need
// to return.
TEST(ClaudeSettingsTest, MutatedFixturesFailWithTheirInput) {
  const std::string fixtures[] = {ReadTestdata("settings.json"),
                                  ReadTestdata("settings.rendered.golden")};
  std::string_view bearers[] = {"tok-0", kBearer};
  for (const std::string& fixture : fixtures) {
    for (const std::string& m : hookconfig::testing::Mutants(fixture, 1500)) {
      // Another endpoint and bearer, with capture on, so success cannot be mistaken for the
      // fixture's own block.
      auto rendered = RenderOTelSettings(m, "http://127.0.0.1:43181", "tok-2", true);
      if (rendered.status) {
        ASSERT_TRUE(IsParvelManaged(rendered.bytes, "http://127.0.0.1:43181", "tok-2")) << m;
        ASSERT_EQ(ManagedEndpoint(rendered.bytes), "http://127.0.0.1:43181") << m;
      } else {
        ASSERT_EQ(rendered.bytes, m);
      }
      auto removed = RemoveManagedSettings(m, kEndpoint, kBearer);
      if (removed.status) {
        ASSERT_FALSE(IsParvelManaged(removed.bytes, kEndpoint, kBearer)) << m;
      } else {
        ASSERT_EQ(removed.bytes, m);
      }
      // Only the failure path of uninstall is checked, for returning its input.
      auto uninstalled = RemoveUninstallOTel(m, fixture, bearers, kEndpoint, true);
      if (!uninstalled.status) {
        ASSERT_EQ(uninstalled.bytes, m);
      }
      (void)IsParvelManaged(m, kEndpoint, kBearer);
      (void)ManagedEndpoint(m);
    }
  }
}

}  // namespace
}  // namespace parvel::claude_code
