/*
 * Checks the safe facts a tool record may carry: which keys and values may appear on the wire, and
 * whether one record's set of facts holds together. validateSafeToolWire bounds the encoded size
 * and rejects duplicate names. It then checks version, family, operation and status against fixed
 * tables and limits the numeric, VCS and shell-only facts. Through canonicalPullRequestURL it ties
 * a pull-request URL to its repository and number, then matches the remaining token fields against
 * per-field patterns. Patterns and tables are built once, on first use, and shared by every
 * caller.
 */
#include "internal/otelreceiver/safe_facts.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <charconv>
#include <span>
#include <unordered_map>

#include "internal/base/key_hash.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/plain_text.h"
#include "internal/telemetry/safe_attributes.h"

namespace parvel::otelreceiver {
namespace {

constexpr size_t kMaxWireValueBytes = 512;
constexpr size_t kMaxFactsBytes = 4096;

RE2::Options Options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

bool FullMatch(std::string_view s, const RE2& re) { return RE2::FullMatch(s, re); }

const RE2& SafeCommitPattern() {
  // 7 to 40 lowercase hex digits: abbreviated ids pass, uppercase ones do not.
  static const RE2 re("^[0-9a-f]{7,40}$", Options());
  return re;
}

// Captures owner, name and number; the number has no leading zero, so "/o/r/pull/07" fails.
const RE2& SafePRPathPattern() {
  static const RE2 re("^/([A-Za-z0-9][A-Za-z0-9.-]*)/([A-Za-z0-9_.-]+)/pull/([1-9][0-9]*)$",
                      Options());
  return re;
}

// The fact keys without their "parvel.safe." prefix.
constexpr std::array<std::string_view, 26> kSafeToolWireFields = {
    "version",      "family",          "operation",    "status",          "evidence",
    "intent",       "duration_ms",     "item_count",   "affected_count",  "passed_count",
    "failed_count", "exit_code",       "repository",   "commit_sha",      "pr_number",
    "pr_url",       "title",           "confirmed",    "provider",        "resource_type",
    "resource_id",  "package_manager", "package_name", "package_version", "language",
    "extension",
};

constexpr std::string_view kCountFields[] = {"duration_ms", "item_count", "affected_count",
                                             "passed_count", "failed_count"};
constexpr std::string_view kVCSFields[] = {"repository", "pr_number", "pr_url",
                                           "commit_sha", "title",     "confirmed"};
constexpr std::string_view kStatuses[] = {"succeeded", "failed", "unknown"};
constexpr std::string_view kEvidence[] = {
    "tool_observed", "status_attribute", "result_status",     "semantic_tool_success",
    "commit_sha",    "pr_url",           "process_exit_zero", "process_exit_nonzero",
    "http_status",   "count_only",       "unavailable"};
constexpr std::string_view kIntents[] = {"vcs_commit",  "vcs_pr",     "vcs_push", "vcs_read",
                                         "pkg_install", "test_run",   "build",    "file_read",
                                         "file_edit",   "web_search", "shell",    "other"};

using OperationTable =
    std::unordered_map<std::string_view, std::vector<std::string_view>, base::ShortKeyHash>;

// Family to allowed operations: vcs with commit passes, test with commit fails. Allocated with new
// and never freed, so it stays usable during static destruction.
const OperationTable& SafeWireOperations() {
  static const auto* ops = new OperationTable{
      {"unknown", {"unknown"}},
      {"vcs", {"create_pull_request", "commit", "push", "read"}},
      {"shell", {"execute"}},
      {"file", {"read", "write", "edit", "search"}},
      {"test", {"run"}},
      {"build", {"run"}},
      {"package", {"install", "add", "remove", "update"}},
      {"web", {"search", "fetch", "request"}},
      {"database", {"query", "execute", "migrate"}},
      {"task", {"create", "update", "read", "search"}},
      {"communication", {"send", "read"}},
      {"browser_ui", {"navigate", "click", "type", "screenshot", "inspect"}},
  };
  return *ops;
}

template <typename Range>
bool OneOf(std::string_view v, const Range& words) {
  return std::find(std::begin(words), std::end(words), v) != std::end(words);
}

}  // namespace

bool safeToolWireKey(std::string_view key) {
  return key.starts_with(kSafeFactPrefix) &&
         OneOf(key.substr(kSafeFactPrefix.size()), kSafeToolWireFields);
}

// A null pointer or a non-string value is refused; a string must pass PlainText within 512 bytes.
bool safeToolWireValue(const AnyValue* value) {
  if (value == nullptr || !value->has_string_value()) return false;
  return PlainText(value->string_value(), kMaxWireValueBytes);
}

size_t encodedKeyValueListSize(std::span<const KeyValue* const> facts) {
  size_t total = 0;
  for (const KeyValue* kv : facts) {
    // Example: a 100-byte entry adds 1 + 1 + 100 = 102; a 200-byte entry needs a two-byte length
    // and adds 203.
    size_t entry = kv->ByteSizeLong();
    // Field 1 of KeyValueList: a one-byte tag, the length, the entry.
    total += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(entry) + entry;
  }
  return total;
}

bool validateSafeToolWire(std::span<const KeyValue* const> facts) {
  // This bound comes first, so even an otherwise valid set is refused once its encoded list
  // exceeds 4096 bytes.
  if (encodedKeyValueListSize(facts) > kMaxFactsBytes) return false;
  // By name without the prefix; a record has a few facts, so a list will do.
  struct Fact {
    std::string_view name, text;
  };
  // On the stack for the facts one record can carry.
  std::array<Fact, 32> fact_buffer;
  std::vector<Fact> fact_overflow;
  std::span<Fact> fact(fact_buffer.data(), std::min(facts.size(), fact_buffer.size()));
  // More than 32 facts go to a heap vector of matching size, and the span then covers that vector.
  if (facts.size() > fact_buffer.size()) {
    fact_overflow.resize(facts.size());
    fact = fact_overflow;
  }
  size_t count = 0;
  for (const KeyValue* kv : facts) {
    std::string_view key = kv->key();
    // A key without the prefix is used whole, so "family" and the prefixed family key name the
    // same fact and together count as a duplicate.
    std::string_view name =
        key.starts_with(kSafeFactPrefix) ? key.substr(kSafeFactPrefix.size()) : key;
    // A value that is not a string becomes empty text, which the checks below see as the empty
    // string.
    std::string_view text = kv->value().has_string_value()
                                ? std::string_view(kv->value().string_value())
                                : std::string_view();
    for (size_t i = 0; i < count; ++i) {
      if (fact[i].name == name) return false;
    }
    fact[count++] = {name, text};
  }
  // A record with no facts has nothing to check.
  if (facts.empty()) return true;
  auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    for (size_t i = 0; i < count; ++i) {
      if (fact[i].name == name) return fact[i].text;
    }
    return std::nullopt;
  };
  auto contains = [&](std::string_view name) { return get(name).has_value(); };

  auto family = get("family");
  auto operation = get("operation");
  auto status = get("status");
  // A missing version is nullopt and fails the comparison too; family, operation and status are
  // required.
  if (get("version") != "1" || !family || !operation || !status) return false;
  auto ops = SafeWireOperations().find(*family);
  if (ops == SafeWireOperations().end() || !OneOf(*operation, ops->second)) return false;
  if (!OneOf(*status, kStatuses)) return false;
  if (auto evidence = get("evidence"); evidence && !OneOf(*evidence, kEvidence)) return false;
  // intent is allowed only with family shell, and must be one of kIntents.
  if (auto intent = get("intent"); intent && (*family != "shell" || !OneOf(*intent, kIntents))) {
    return false;
  }
  for (std::string_view name : kCountFields) {
    // positive is off here, so "0" is not refused for being zero.
    if (auto v = get(name); v && !canonicalUint(*v, 32, false)) return false;
  }
  if (auto v = get("exit_code"); v && !canonicalInt32(*v)) return false;

  bool vcs_facts = std::any_of(std::begin(kVCSFields), std::end(kVCSFields), contains);
  // Any VCS fact outside family vcs rejects the record.
  if (vcs_facts && *family != "vcs") return false;
  auto repository = get("repository");
  auto pr_number = get("pr_number");
  if (repository && !FullMatch(*repository, safeRepositoryPattern())) return false;
  if (auto v = get("commit_sha"); v && !FullMatch(*v, SafeCommitPattern())) return false;
  if (pr_number && !canonicalUint(*pr_number, 64, true)) return false;
  if (auto v = get("confirmed"); v && *v != "0" && *v != "1") return false;
  if (auto v = get("title"); v && !safePRTitle(*v)) return false;
  if (auto v = get("pr_url")) {
    std::optional<PullRequestURL> pr = canonicalPullRequestURL(*v);
    // The URL must already be canonical and must agree with repository and pr_number; an absent
    // one compares unequal, so both are required. Example: a pr_url ending /o/r/pull/12 needs
    // repository "o/r" and pr_number "12"; a trailing query or an uppercase scheme makes the
    // rebuilt URL differ, and the record fails.
    if (!pr || pr->url != *v || repository != pr->repository ||
        pr_number != fmt::format("{}", pr->number)) {
      return false;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const RE2* pattern = safeFactTokenPattern(fact[i].name);
    // Only fields with a token pattern are checked in this loop; the rest pass it.
    if (pattern != nullptr && !FullMatch(fact[i].text, *pattern)) return false;
  }
  return true;
}

const RE2& safeRepositoryPattern() {
  static const RE2 re("^[A-Za-z0-9][A-Za-z0-9.-]{0,127}/[A-Za-z0-9_.-]{1,126}$", Options());
  return re;
}

const RE2* safeFactTokenPattern(std::string_view field) {
  // Built once and never freed, so the returned pointers stay valid for the whole program.
  static const auto* patterns = [] {
    auto* m = new std::unordered_map<std::string_view, const RE2*, base::ShortKeyHash>;
    auto add = [&](std::string_view name, const char* re) { (*m)[name] = new RE2(re, Options()); };
    add("provider", "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
    add("resource_type", "^[a-z][a-z0-9_]{0,31}$");
    add("resource_id", "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$");
    add("package_manager", "^[a-z][a-z0-9_-]{0,31}$");
    add("package_name", "^[@A-Za-z0-9][@A-Za-z0-9._/-]{0,213}$");
    add("package_version", "^[A-Za-z0-9][A-Za-z0-9.+_-]{0,63}$");
    add("language", "^[A-Za-z][A-Za-z0-9+#._-]{0,31}$");
    add("extension", "^[A-Za-z0-9][A-Za-z0-9_-]{0,15}$");
    return m;
  }();
  auto it = patterns->find(field);
  // nullptr for any field without a pattern.
  return it == patterns->end() ? nullptr : it->second;
}

std::optional<PullRequestURL> canonicalPullRequestURL(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxWireValueBytes) return std::nullopt;
  auto parsed = boost::urls::parse_uri(raw);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  // The scheme is compared without case here; the caller's equality check against the rebuilt URL
  // then refuses anything but lowercase https.
  if (!identity::EqualFoldASCII(u.scheme(), "https")) return std::nullopt;
  if (!u.has_authority() || u.has_userinfo() || u.has_port() ||
      u.encoded_host() != GitHubWebHost()) {
    return std::nullopt;
  }
  // Only the path is matched, so a query or fragment is dropped here and shows up later as a
  // mismatch against pr.url.
  std::string path(u.encoded_path());
  std::string owner, name, number_text;
  if (!RE2::FullMatch(path, SafePRPathPattern(), &owner, &name, &number_text)) {
    return std::nullopt;
  }
  PullRequestURL pr;
  pr.repository = owner + "/" + name;
  if (pr.repository.size() >= 256 || !FullMatch(pr.repository, safeRepositoryPattern())) {
    return std::nullopt;
  }
  auto [end, ec] =
      std::from_chars(number_text.data(), number_text.data() + number_text.size(), pr.number);
  // from_chars fails on a number too large for pr.number's type, and the capture must be consumed
  // whole.
  if (ec != std::errc() || end != number_text.data() + number_text.size() || pr.number <= 0) {
    return std::nullopt;
  }
  pr.url = fmt::format("https://{}/{}/pull/{}", GitHubWebHost(), pr.repository, pr.number);
  return pr;
}

bool safePRTitle(std::string_view title) {
  return PlainText(title, kMaxWireValueBytes) && !identity::HasSurroundingSpace(title);
}

// positive only adds a refusal of the literal "0".
bool canonicalUint(std::string_view value, int bits, bool positive) {
  return telemetry::exactUnsigned(value, bits, false) && !(positive && value == "0");
}

bool canonicalInt32(std::string_view value) {
  int32_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Formatting back and comparing refuses any other spelling of the same number: "007" parses to 7
  // but formats as "7", and "-0" formats as "0".
  return ec == std::errc() && end == value.data() + value.size() && fmt::format("{}", n) == value;
}

}  // namespace parvel::otelreceiver
