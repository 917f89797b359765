/*
 * Derives a short list of facts about one tool call from its attributes. deriveSafeToolOutcome
 * reads the tool name, looks it up in a fixed registry for a family and an operation, and takes
 * the status from a "success" attribute. Depending on the family, it then reads a shell command
 * and its output, pull-request arguments and results, or counts and tokens from a JSON result.
 * Every fact goes through safeToolBuilder, which prefixes keys, drops empty values and keeps the
 * encoded size under kMaxSafeToolDerivedBytes; later steps call replace to override family,
 * operation, status or evidence set earlier. The registry and the compiled patterns are built on
 * first use and only read afterwards.
 */
#include "internal/otelreceiver/safe_tool_outcome.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <unordered_map>

#include "internal/base/json_read.h"
#include "internal/base/key_hash.h"
#include "internal/base/record.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/safe_facts.h"

namespace parvel::otelreceiver {
namespace {

using opentelemetry::proto::common::v1::AnyValue;
using opentelemetry::proto::common::v1::KeyValue;

// --- the registry -------------------------------------------------------------

struct safeToolDefinition {
  // Both views point at string literals in the registry, which live for the whole program.
  std::string_view family;
  std::string_view operation;
};

using ToolTable = std::unordered_map<std::string_view, safeToolDefinition, base::ShortKeyHash>;

// Built on the first call and never freed, so lookups stay valid even during static destruction.
// Names match exactly, letter case included, so "bash" is not "Bash"; a name listed twice keeps
// its first definition, because emplace does not overwrite.
const ToolTable& safeToolRegistry() {
  static const auto* registry = [] {
    auto* m = new ToolTable;
    auto add = [m](safeToolDefinition d, std::initializer_list<std::string_view> names) {
      for (std::string_view name : names) m->emplace(name, d);
    };
    add({"vcs", "create_pull_request"}, {"mcp__codex_apps__github_create_pull_request"});
    add({"shell", "execute"}, {"Bash", "Shell", "PowerShell", "Terminal", "exec", "exec_command",
                               "execute_command", "run_in_terminal"});
    add({"file", "edit"}, {"Edit", "MultiEdit", "NotebookEdit", "apply_patch"});
    add({"file", "write"}, {"Write"});
    add({"file", "read"}, {"Read"});
    add({"file", "search"}, {"Glob", "Grep", "Search"});
    add({"test", "run"}, {"run_tests"});
    add({"build", "run"}, {"build"});
    add({"package", "install"}, {"install_package"});
    add({"web", "search"}, {"WebSearch"});
    add({"web", "fetch"}, {"WebFetch"});
    add({"web", "request"}, {"webrun", "web__run"});
    add({"database", "execute"}, {"execute_sql"});
    add({"database", "query"}, {"query_database"});
    add({"task", "create"}, {"mcp__linear__create_issue"});
    add({"task", "update"}, {"mcp__linear__update_issue"});
    add({"communication", "send"}, {"send_message", "send_email"});
    add({"browser_ui", "navigate"}, {"browser_navigate"});
    add({"browser_ui", "click"}, {"browser_click"});
    add({"browser_ui", "type"}, {"browser_type"});
    add({"browser_ui", "screenshot"}, {"browser_screenshot"});
    return m;
  }();
  return *registry;
}

// --- patterns -----------------------------------------------------------------

// Commands and outputs are read byte by byte (Latin-1): \w, \s and \b are
// ASCII classes either way, and a byte that is not valid UTF-8 still counts
// as a character that is neither a word character nor white space.
RE2::Options Latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  // A pattern that fails to compile is not logged; its RE2 only reports the error.
  o.set_log_errors(false);
  return o;
}

struct ShellIntent {
  std::string_view intent;
  const char* pattern;
};

// Order matters: classifyShellIntent picks the lowest index that matches, so "git commit -m x &&
// git push" is vcs_commit. Each name must open the command or follow a character that is not a
// word character, a dot or a hyphen, so "my-git commit" matches nothing. Option tokens starting
// with "-" may stand between git and its subcommand, as in "git --no-pager log".
constexpr std::array<ShellIntent, 8> kShellIntents = {{
    {"vcs_pr", R"((?:^|[^\w.-])gh\s+pr\s+create\b)"},
    {"vcs_commit", R"((?:^|[^\w.-])git\s+(?:-\S+\s+)*commit\b)"},
    {"vcs_push", R"((?:^|[^\w.-])git\s+(?:-\S+\s+)*push\b)"},
    {"vcs_read", R"((?:^|[^\w.-])git\s+(?:-\S+\s+)*(?:status|diff|log|show|blame|branch)\b)"},
    {"pkg_install",
     R"((?:^|[^\w.-])(?:npm|pnpm|yarn|pip|pip3|uv|cargo|go|brew|apt|apt-get)\s+(?:install|add|get|sync)\b)"},
    {"test_run",
     R"((?:^|[^\w.-])(?:pytest|vitest|jest|go\s+test|cargo\s+test|npm\s+(?:test|run\s+test))\b)"},
    {"build",
     R"((?:^|[^\w.-])(?:make|cargo\s+build|go\s+build|tsc|nest\s+build|npm\s+run\s+build)\b)"},
    {"web_search", R"((?:^|[^\w.-])(?:curl|wget)\b|web__run|search_query)"},
}};

// The intent patterns one by one, and all of them as one set that finds
// every match in a single pass.
struct ShellIntentPatterns {
  // Compiled one by one for the fallback in classifyShellIntent, used when the set cannot decide.
  std::vector<std::unique_ptr<RE2>> each;
  // Patterns are added in table order, so a match index from the set is an index into
  // kShellIntents.
  RE2::Set set{Latin1(), RE2::UNANCHORED};
  // False when the set failed to compile; the patterns are then tried one by one.
  bool set_ready = false;

  ShellIntentPatterns() {
    for (const ShellIntent& s : kShellIntents) {
      each.push_back(std::make_unique<RE2>(s.pattern, Latin1()));
      (void)set.Add(s.pattern, nullptr);
    }
    set_ready = set.Compile();
  }
};

// Compiled once on first use and never freed.
const ShellIntentPatterns& shellIntentPatterns() {
  static const auto* patterns = new ShellIntentPatterns();
  return *patterns;
}

const RE2& safeCommitLinePattern() {
  // Matches a line that opens with "[", some text, a space, 7 to 40 lowercase hexadecimal digits
  // and "]", followed by a space or the line end; in "[main 1a2b3c4] msg" the capture is
  // "1a2b3c4".
  static const RE2 re(R"((?m)^\[[^\]\r\n]+ ([0-9a-f]{7,40})\](?: |$))", Latin1());
  return re;
}

// --- JSON records read from a tool's arguments and result ----------------------

struct shellArguments {
  // The command, when the arguments attribute holds a JSON object such as {"cmd":"git push"}.
  std::string cmd;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("cmd", &shellArguments::cmd));
  }
};

struct shellResult {
  std::string output;
  // Optional so that a missing exit code is not taken for 0; only a present one overrides the
  // status.
  std::optional<int32_t> exit_code;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("output", &shellResult::output),
                             Member("exit_code", &shellResult::exit_code));
  }
};

struct pullRequestArguments {
  std::string repository_full_name;
  std::string title;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("repository_full_name", &pullRequestArguments::repository_full_name),
        Member("title", &pullRequestArguments::title));
  }
};

struct pullRequestResult {
  std::string html_url;
  std::string pr_url;
  // Checked against the number in the URL only when present.
  std::optional<int64_t> number;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("html_url", &pullRequestResult::html_url),
                             Member("pr_url", &pullRequestResult::pr_url),
                             Member("number", &pullRequestResult::number));
  }
};

using Count = std::optional<int64_t>;

// web, build, communication and browser_ui.
struct countFacts {
  // Each Count stays empty when its member is absent or null, and addSafeCount then adds nothing.
  Count item_count, duration_ms;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("item_count", &countFacts::item_count),
                             Member("duration_ms", &countFacts::duration_ms));
  }
};

struct fileFacts {
  Count item_count, affected_count;
  std::string language, extension;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("item_count", &fileFacts::item_count),
                             Member("affected_count", &fileFacts::affected_count),
                             Member("language", &fileFacts::language),
                             Member("extension", &fileFacts::extension));
  }
};

struct taskFacts {
  std::string provider, resource_type, resource_id;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("provider", &taskFacts::provider),
                             Member("resource_type", &taskFacts::resource_type),
                             Member("resource_id", &taskFacts::resource_id));
  }
};

struct testFacts {
  Count passed_count, failed_count, duration_ms;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("passed_count", &testFacts::passed_count),
                             Member("failed_count", &testFacts::failed_count),
                             Member("duration_ms", &testFacts::duration_ms));
  }
};

struct packageFacts {
  std::string package_manager, package_name, package_version;
  Count item_count, duration_ms;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("package_manager", &packageFacts::package_manager),
                             Member("package_name", &packageFacts::package_name),
                             Member("package_version", &packageFacts::package_version),
                             Member("item_count", &packageFacts::item_count),
                             Member("duration_ms", &packageFacts::duration_ms));
  }
};

struct databaseFacts {
  Count affected_count, duration_ms;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("affected_count", &databaseFacts::affected_count),
                             Member("duration_ms", &databaseFacts::duration_ms));
  }
};

// A tool text read as a JSON object of T under Go's member rules (names in
// any letter case, unknown members ignored, null as absent); none for
// anything else, a member of the wrong type or an integer out of range
// included.
template <typename T>
std::optional<T> parseToolJSON(std::string_view text) {
  // Only an object can parse: most texts (plain commands and outputs) are
  // turned away before the parser starts.
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  // One parser per thread, reused across calls, so callers on different threads never share one.
  thread_local base::JsonValueParser parser;
  auto value = parser.Parse(text);
  if (!value || !(*value)->is_object()) return std::nullopt;
  T out{};
  // Members of T that the text lacks keep their defaults; members the text has but T does not
  // declare are ignored.
  if (!base::ReadJson(**value, out, base::UnknownMembers::kIgnore)) return std::nullopt;
  return out;
}

// --- facts --------------------------------------------------------------------

// A length-delimited field of n bytes: its tag, its length, its bytes.
size_t Delimited(size_t n) {
  // The tag is counted as one byte, as it is for field numbers 1 to 15. For n = 20 the result is 1
  // + 1 + 20 = 22.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// One fact as an entry of a KeyValueList: KeyValue{key, AnyValue{string}}.
size_t EncodedEntrySize(const SafeFact& fact) {
  // Built from the inside out: the string inside AnyValue, the AnyValue next to the key inside
  // KeyValue, then the KeyValue itself. A 10-byte key and a 3-byte value give 5 and then 7 bytes
  // for the value side, 12 bytes for the key, and 1 + 1 + 19 = 21 bytes in all.
  return Delimited(Delimited(fact.key.size()) + Delimited(Delimited(fact.value.size())));
}

void addSafeCount(safeToolBuilder& b, std::string_view field, const Count& value) {
  // Only counts from 0 to 4294967295, the 32-bit unsigned range, are kept, written in decimal; a
  // missing count adds nothing.
  if (!value || *value < 0 || *value > 4294967295) return;
  b.add(field, fmt::format("{}", *value));
}

void addSafeToken(safeToolBuilder& b, std::string_view field, const std::string& value) {
  // A token is kept only when the field has a pattern and the whole value matches it, so a field
  // without a pattern never yields a fact.
  const RE2* pattern = safeFactTokenPattern(field);
  if (pattern != nullptr && RE2::FullMatch(value, *pattern)) b.add(field, value);
}

// (status, evidence) from the "success" attribute.
std::pair<std::string_view, std::string_view> safeStatus(const Attributes& attributes) {
  // The comparison ignores letter case, so "TRUE" counts. A bool attribute reads as "true" or
  // "false" and an integer as its digits, so 1 succeeds; 2, like a missing attribute, leaves the
  // status "unknown".
  const std::string success = identity::ASCIILower(firstScalar(attributes, {"success"}));
  if (success == "1" || success == "true") return {"succeeded", "status_attribute"};
  if (success == "0" || success == "false") return {"failed", "status_attribute"};
  return {"unknown", "tool_observed"};
}

bool StatusSucceeded(const safeToolBuilder& b) {
  const std::string* status = b.find("status");
  return status != nullptr && *status == "succeeded";
}

// An empty title is dropped by add. Evidence is replaced last so it names the URL, and any of
// these facts is also dropped if it would exceed the size budget.
void AddPullRequest(safeToolBuilder& b, const PullRequestURL& pr, std::string_view title) {
  b.add("repository", pr.repository);
  b.add("pr_number", fmt::format("{}", pr.number));
  b.add("pr_url", pr.url);
  b.add("title", title);
  b.add("confirmed", "1");
  b.replace("evidence", "pr_url");
}

void extractShellPullRequestOutcome(safeToolBuilder& b, std::string_view command,
                                    std::string_view output) {
  // Only a call already marked succeeded, by the success attribute or by an exit code of 0, is
  // searched for a pull request.
  if (!StatusSucceeded(b)) return;
  auto tokens = parseSafeShellTokens(command);
  if (!tokens) return;
  const ShellFlag title = safeShellFlag(*tokens, "--title", true);
  const ShellFlag repo = safeShellFlag(*tokens, "--repo", false);
  // The title must be one fully quoted token that safePRTitle accepts; the repository needs no
  // quotes but must match the repository pattern. A flag that is present but unusable stops the
  // whole outcome, while an absent flag is allowed.
  if (title.present && (!title.usable || !safePRTitle(title.value))) return;
  if (repo.present && (!repo.usable || !RE2::FullMatch(repo.value, safeRepositoryPattern()))) {
    return;
  }
  // The whole trimmed output must read as a pull-request URL, and a given --repo must name the
  // same repository.
  auto pr = canonicalPullRequestURL(identity::TrimSpace(output));
  if (!pr || (repo.present && repo.value != pr->repository)) return;
  AddPullRequest(b, *pr, title.present ? std::string_view(title.value) : std::string_view());
}

void extractShellVCSOutcome(safeToolBuilder& b, std::string_view operation,
                            std::string_view command, std::string_view output,
                            std::optional<int32_t> exit_code) {
  // A push is confirmed only by an exit code of exactly 0. An absent exit code never equals 0, and
  // no other fact is added here.
  if (operation == "push") {
    if (exit_code == 0) b.add("confirmed", "1");
  } else if (operation == "commit") {
    if (!StatusSucceeded(b)) return;
    std::string sha;
    // The first commit line found in the output gives the SHA.
    if (RE2::PartialMatch(output, safeCommitLinePattern(), &sha)) {
      b.add("commit_sha", sha);
      b.add("confirmed", "1");
      b.replace("evidence", "commit_sha");
    }
  } else if (operation == "create_pull_request") {
    extractShellPullRequestOutcome(b, command, output);
  }
}

void extractShellOutcome(safeToolBuilder& b, const Attributes& attributes) {
  const std::string raw_command = firstScalar(
      attributes,
      {"full_command", "arguments", "tool_parameters", "tool_input", "gen_ai.tool.call.arguments"});
  // The first usable attribute among the listed keys, in their order of preference, gives the
  // command; a JSON object with a non-empty "cmd" member replaces it with that member.
  std::string command = raw_command;
  if (auto args = parseToolJSON<shellArguments>(raw_command); args && !args->cmd.empty()) {
    command = std::move(args->cmd);
  }

  // An empty command classifies as empty, and add then drops the empty intent.
  const std::string_view intent = classifyShellIntent(command);
  std::string_view vcs_operation;
  if (intent == "vcs_pr") vcs_operation = "create_pull_request";
  if (intent == "vcs_push") vcs_operation = "push";
  if (intent == "vcs_read") vcs_operation = "read";
  if (intent == "vcs_commit") vcs_operation = "commit";
  // Git and gh intents retag the call as vcs with their own operation, overriding the registry's
  // shell family; other intents are kept as an "intent" fact.
  if (!vcs_operation.empty()) {
    b.replace("family", "vcs");
    b.replace("operation", vcs_operation);
  } else {
    b.add("intent", intent);
  }

  std::string output =
      firstScalar(attributes, {"output", "result", "tool_output", "gen_ai.tool.call.result"});
  std::optional<int32_t> exit_code;
  // A JSON result replaces the output with its "output" member, which is empty when the object has
  // none.
  if (auto result = parseToolJSON<shellResult>(output)) {
    output = std::move(result->output);
    exit_code = result->exit_code;
  }
  // An exit code takes precedence over the success attribute for both status and evidence.
  if (exit_code) {
    b.add("exit_code", fmt::format("{}", *exit_code));
    b.replace("status", *exit_code == 0 ? "succeeded" : "failed");
    b.replace("evidence", *exit_code == 0 ? "process_exit_zero" : "process_exit_nonzero");
  }
  if (!vcs_operation.empty()) {
    extractShellVCSOutcome(b, vcs_operation, command, output, exit_code);
  }
}

void extractPullRequestOutcome(safeToolBuilder& b, const Attributes& attributes) {
  if (!StatusSucceeded(b)) return;
  pullRequestArguments args;
  const std::string raw_args = firstScalar(
      attributes, {"arguments", "tool_parameters", "tool_input", "gen_ai.tool.call.arguments"});
  // Missing arguments are allowed, but arguments that are present and do not parse as the expected
  // JSON object stop the search.
  if (!raw_args.empty()) {
    auto parsed = parseToolJSON<pullRequestArguments>(raw_args);
    if (!parsed) return;
    args = std::move(*parsed);
  }
  auto result = parseToolJSON<pullRequestResult>(
      firstScalar(attributes, {"output", "result", "tool_output", "gen_ai.tool.call.result"}));
  if (!result) return;
  // html_url is preferred; pr_url is used only when html_url is empty.
  auto pr = canonicalPullRequestURL(result->html_url.empty() ? result->pr_url : result->html_url);
  if (!pr) return;
  // A repository or a number given alongside the URL must agree with it, and a given number must
  // be positive.
  if (!args.repository_full_name.empty() && args.repository_full_name != pr->repository) return;
  if (result->number && (*result->number <= 0 || *result->number != pr->number)) return;
  // A title that safePRTitle refuses becomes empty, so no title fact is added.
  AddPullRequest(b, *pr, safePRTitle(args.title) ? std::string_view(args.title) : "");
}

void extractRegisteredFamilyFacts(safeToolBuilder& b, std::string_view family,
                                  const Attributes& attributes) {
  const std::string raw =
      firstScalar(attributes, {"output", "result", "tool_output", "gen_ai.tool.call.result"});
  // Each family reads only its own members from a JSON result; an empty result, or one that does
  // not parse, adds nothing. Registered families not named below add no facts.
  if (raw.empty()) return;
  if (family == "web" || family == "build" || family == "communication") {
    if (auto r = parseToolJSON<countFacts>(raw)) {
      addSafeCount(b, "item_count", r->item_count);
      addSafeCount(b, "duration_ms", r->duration_ms);
    }
  } else if (family == "browser_ui") {
    // Browser calls keep only the duration, even when an item count is present.
    if (auto r = parseToolJSON<countFacts>(raw)) addSafeCount(b, "duration_ms", r->duration_ms);
  } else if (family == "file") {
    if (auto r = parseToolJSON<fileFacts>(raw)) {
      addSafeCount(b, "item_count", r->item_count);
      addSafeCount(b, "affected_count", r->affected_count);
      addSafeToken(b, "language", r->language);
      addSafeToken(b, "extension", r->extension);
    }
  } else if (family == "task") {
    if (auto r = parseToolJSON<taskFacts>(raw)) {
      addSafeToken(b, "provider", r->provider);
      addSafeToken(b, "resource_type", r->resource_type);
      addSafeToken(b, "resource_id", r->resource_id);
    }
  } else if (family == "test") {
    if (auto r = parseToolJSON<testFacts>(raw)) {
      addSafeCount(b, "passed_count", r->passed_count);
      addSafeCount(b, "failed_count", r->failed_count);
      addSafeCount(b, "duration_ms", r->duration_ms);
    }
  } else if (family == "package") {
    if (auto r = parseToolJSON<packageFacts>(raw)) {
      addSafeToken(b, "package_manager", r->package_manager);
      addSafeToken(b, "package_name", r->package_name);
      addSafeToken(b, "package_version", r->package_version);
      addSafeCount(b, "item_count", r->item_count);
      addSafeCount(b, "duration_ms", r->duration_ms);
    }
  } else if (family == "database") {
    if (auto r = parseToolJSON<databaseFacts>(raw)) {
      addSafeCount(b, "affected_count", r->affected_count);
      addSafeCount(b, "duration_ms", r->duration_ms);
    }
  }
}

// key without surrounding white space; most keys have none to remove.
std::string_view TrimmedKey(std::string_view key) {
  // Returns the key unchanged when its first and last bytes are printable ASCII other than space;
  // otherwise TrimSpace runs, so " tool_name " becomes "tool_name".
  auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7f;
  };
  if (!key.empty() && plain(key.front()) && plain(key.back())) return key;
  return identity::TrimSpace(key);
}

}  // namespace

size_t encodedFactsSize(const std::vector<SafeFact>& facts) {
  // The encoded size of all facts as KeyValueList entries, the same measure safeToolBuilder keeps
  // in encoded_.
  size_t total = 0;
  for (const SafeFact& fact : facts) total += EncodedEntrySize(fact);
  return total;
}

void safeToolBuilder::add(std::string_view field, std::string_view value) {
  // Empty values never become facts.
  if (value.empty()) return;
  SafeFact fact;
  fact.key.reserve(kSafeFactPrefix.size() + field.size());
  fact.key.append(kSafeFactPrefix).append(field);
  fact.value = value;
  const size_t entry = EncodedEntrySize(fact);
  // A fact that would take the total over kMaxSafeToolDerivedBytes is dropped without notice; a
  // later, smaller fact may still fit.
  if (encoded_ + entry > kMaxSafeToolDerivedBytes) return;
  encoded_ += entry;
  facts_.push_back(std::move(fact));
}

// Overwrites the first fact with this field and moves encoded_ by the size difference; when there
// is none, it adds one as add would.
void safeToolBuilder::replace(std::string_view field, std::string_view value) {
  for (SafeFact& fact : facts_) {
    // Every key starts with kSafeFactPrefix, since add builds it that way, so cutting the prefix
    // off leaves the field name.
    if (std::string_view(fact.key).substr(kSafeFactPrefix.size()) != field) continue;
    encoded_ -= EncodedEntrySize(fact);
    fact.value = value;
    encoded_ += EncodedEntrySize(fact);
    return;
  }
  add(field, value);
}

// The pointer goes into facts_ and is invalidated by the next add, which can reallocate.
const std::string* safeToolBuilder::find(std::string_view field) const {
  for (const SafeFact& fact : facts_) {
    if (std::string_view(fact.key).substr(kSafeFactPrefix.size()) == field) return &fact.value;
  }
  return nullptr;
}

// Strings come back unchanged, integers in decimal and bools as "true" or "false"; doubles and
// every other kind give an empty text.
std::string scalarString(const AnyValue& value) {
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      return value.string_value();
    case AnyValue::kIntValue:
      return fmt::format("{}", value.int_value());
    case AnyValue::kBoolValue:
      return value.bool_value() ? "true" : "false";
    default:
      return {};
  }
}

namespace {

// Whether scalarString of value is 1 to kMaxSafeToolRawFieldBytes long,
// without building it.
bool UsableScalar(const AnyValue& value) {
  // Mirrors scalarString: an integer or a bool always gives a short, non-empty text, so only
  // strings are checked for length.
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      return !value.string_value().empty() &&
             value.string_value().size() <= kMaxSafeToolRawFieldBytes;
    case AnyValue::kIntValue:
    case AnyValue::kBoolValue:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Example: keys {"a","b"} over [b:"x", a:"", a:"y"] first take b at rank 1, skip the empty a, then
// take a:"y" at rank 0 and stop, returning "y". Keys match exactly after trimming; strings longer
// than kMaxSafeToolRawFieldBytes are skipped like empty ones, and with no usable match the result
// is empty.
std::string firstScalar(const Attributes& attributes,
                        std::initializer_list<std::string_view> keys) {
  // One pass over the attributes, each key trimmed once: the attribute that
  // wins is the first usable one of the earliest wanted key that has one.
  const KeyValue* found = nullptr;
  size_t found_rank = keys.size();
  for (const KeyValue& kv : attributes) {
    const std::string_view key = TrimmedKey(kv.key());
    size_t rank = 0;
    // Only keys ranked ahead of the current find are compared, so a key of equal or lower rank
    // never replaces it; an unwanted key ends the loop with rank equal to found_rank.
    for (const std::string_view* wanted = keys.begin(); rank < found_rank; ++wanted, ++rank) {
      if (key == *wanted) break;
    }
    if (rank >= found_rank || !UsableScalar(kv.value())) continue;
    found = &kv;
    found_rank = rank;
    if (rank == 0) break;
  }
  return found == nullptr ? std::string() : scalarString(found->value());
}

std::string_view classifyShellIntent(std::string_view command) {
  if (command.empty()) return {};
  const ShellIntentPatterns& patterns = shellIntentPatterns();
  std::vector<int> matched;
  RE2::Set::ErrorInfo error{};
  // A set match returns the intent with the lowest table index.
  if (patterns.set_ready && patterns.set.Match(command, &matched, &error)) {
    int first = static_cast<int>(kShellIntents.size());
    for (int i : matched) first = std::min(first, i);
    return kShellIntents[first].intent;
  }
  // The set decided and found no match, so the command is plain "shell".
  if (patterns.set_ready && error.kind == RE2::Set::kNoError) return "shell";
  // The set could not decide (its automaton ran out of memory on a long
  // command): the patterns one by one.
  for (size_t i = 0; i < kShellIntents.size(); ++i) {
    if (RE2::PartialMatch(command, *patterns.each[i])) return kShellIntents[i].intent;
  }
  return "shell";
}

// Splits on spaces, tabs, CR and LF. Quoted parts, single or double, join the bare text around
// them, so --title="a b" is the one token --title=a b. A backslash outside quotes refuses the
// whole command; inside quotes only a backslash followed by n is accepted, kept as those two
// characters. An unclosed quote also refuses.
std::optional<std::vector<ShellToken>> parseSafeShellTokens(std::string_view command) {
  std::vector<ShellToken> tokens;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  while (i < command.size()) {
    if (space(command[i])) {
      ++i;
      continue;
    }
    ShellToken token;
    bool quoted = false, bare = false;
    while (i < command.size() && !space(command[i])) {
      const char c = command[i];
      if (c == '\\') return std::nullopt;
      if (c != '\'' && c != '"') {
        token.value.push_back(c);
        bare = true;
        ++i;
        continue;
      }
      quoted = true;
      ++i;
      // Inside quotes the other quote character is plain text; only the same character closes the
      // part.
      for (;;) {
        if (i >= command.size()) return std::nullopt;  // never closed
        const char q = command[i];
        if (q == c) {
          ++i;
          break;
        }
        if (q == '\\') {
          if (i + 1 >= command.size() || command[i + 1] != 'n') return std::nullopt;
          token.value.append("\\n");
          i += 2;
          continue;
        }
        token.value.push_back(q);
        ++i;
      }
    }
    // Fully quoted means made only of quoted parts: 'a'"b" is, "a"b is not, and '' gives an empty,
    // fully quoted token.
    token.fully_quoted = quoted && !bare;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

ShellFlag safeShellFlag(const std::vector<ShellToken>& tokens, std::string_view flag,
                        bool require_quoted) {
  // Stays absent when the flag never appears.
  ShellFlag found;
  const std::string with_value = std::string(flag) + "=";
  auto unusable = [] { return ShellFlag{true, false, {}}; };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& value = tokens[i].value;
    // The --flag=value form anywhere, a repeated flag, or a flag with no token after it makes the
    // flag present but unusable; the scan continues after a find, so a later repetition is still
    // caught.
    if (value.starts_with(with_value)) return unusable();
    if (value != flag) continue;
    if (found.present || i + 1 >= tokens.size()) return unusable();
    // When require_quoted is set, the value token must be fully quoted.
    if (require_quoted && !tokens[i + 1].fully_quoted) return unusable();
    found = ShellFlag{true, true, tokens[i + 1].value};
  }
  return found;
}

std::vector<SafeFact> deriveSafeToolOutcome(std::string_view /*connector_id*/,
                                            const Attributes& attributes) {
  // Without a tool name there are no facts. An unregistered tool gets family and operation
  // "unknown" and only the base facts; connector_id is not read.
  const std::string tool = firstScalar(attributes, {"tool_name", "gen_ai.tool.name", "tool"});
  if (tool.empty()) return {};
  safeToolDefinition definition{"unknown", "unknown"};
  const auto& registry = safeToolRegistry();
  const auto it = registry.find(tool);
  const bool registered = it != registry.end();
  if (registered) definition = it->second;
  const auto [status, evidence] = safeStatus(attributes);

  safeToolBuilder b;
  // The five base facts come first, in this order, so family, operation, status and evidence
  // already exist for later replace calls to overwrite in place.
  b.add("version", "1");
  b.add("family", definition.family);
  b.add("operation", definition.operation);
  b.add("status", status);
  b.add("evidence", evidence);
  // Shell tools go through command classification, the pull-request tool has its own reader, and
  // every other registered tool reads counts and tokens by family.
  if (definition.family == "shell") {
    extractShellOutcome(b, attributes);
  } else if (definition.family == "vcs" && definition.operation == "create_pull_request") {
    extractPullRequestOutcome(b, attributes);
  } else if (registered) {
    extractRegisteredFamilyFacts(b, definition.family, attributes);
  }
  return std::move(b).Take();
}

}  // namespace parvel::otelreceiver
