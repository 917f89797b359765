// Safe tool outcomes: what kind of work one tool call did and whether it
// succeeded, derived from the attributes of the log record or span that
// reports it, as short string facts under keys that begin "parvel.safe."
// (family, operation, status and its evidence, a shell intent, counts, and
// for version control the repository, commit hash and pull request, each
// confirmed from the tool's own output). The tool's arguments and output
// never leave the device; only these facts do, and the re-validation before
// storage judges them again.
//
// Derivation never fails: a rule that does not hold adds no fact. Pure
// functions over read-only tables; safe for any number of callers.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_SAFE_TOOL_OUTCOME_H_
#define PARVEL_INTERNAL_OTELRECEIVER_SAFE_TOOL_OUTCOME_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otelreceiver/routing.h"
#include "opentelemetry/proto/common/v1/common.pb.h"

namespace parvel::otelreceiver {

// The most bytes the protobuf encoding of a KeyValueList of one record's
// facts may take.
inline constexpr size_t kMaxSafeToolDerivedBytes = 4096;
// The longest attribute text the derivation reads.
inline constexpr size_t kMaxSafeToolRawFieldBytes = 65536;

// One fact: an attribute whose key begins "parvel.safe." and whose value is
// a string.
struct SafeFact {
  std::string key;
  std::string value;
  bool operator==(const SafeFact&) const = default;
};

// The protobuf size of facts encoded as an OTLP KeyValueList.
size_t encodedFactsSize(const std::vector<SafeFact>& facts);

// The facts of one tool call, in the order they were added.
class safeToolBuilder {
 public:
  // Room for every fact one call can derive, so that adding never moves them.
  safeToolBuilder() { facts_.reserve(16); }

  // Appends "parvel.safe."+field = value unless value is empty or the facts
  // would then encode to more than kMaxSafeToolDerivedBytes.
  void add(std::string_view field, std::string_view value);
  // Replaces the value of an existing fact in place, else adds it.
  void replace(std::string_view field, std::string_view value);
  // The value of a fact, or null.
  const std::string* find(std::string_view field) const;

  const std::vector<SafeFact>& facts() const { return facts_; }
  std::vector<SafeFact> Take() && { return std::move(facts_); }

 private:
  std::vector<SafeFact> facts_;
  size_t encoded_ = 0;  // encodedFactsSize(facts_)
};

// The facts of the tool call that attributes (as received) report; none
// when they name no tool. connector_id is not used.
std::vector<SafeFact> deriveSafeToolOutcome(std::string_view connector_id,
                                            const Attributes& attributes);

// A string value unchanged, an integer in decimal, a boolean as "true" or
// "false"; empty for any other value.
std::string scalarString(const opentelemetry::proto::common::v1::AnyValue& value);

// The first attribute, for the first of keys that has one, whose key
// without surrounding white space is that key (letter case matters) and
// whose scalar text is 1 to 65,536 bytes; empty when there is none.
std::string firstScalar(const Attributes& attributes, std::initializer_list<std::string_view> keys);

// "vcs_pr", "vcs_commit", "vcs_push", "vcs_read", "pkg_install",
// "test_run", "build", "web_search" (the first pattern that matches
// anywhere), "shell" for another non-empty command, "" for an empty one.
std::string_view classifyShellIntent(std::string_view command);

struct ShellToken {
  std::string value;
  bool fully_quoted = false;
};

// Splits a command at unquoted white space. Quotes (' or ") take their
// content literally; a backslash is allowed only inside quotes and only
// before "n" (both kept). None for a stray backslash or an unclosed quote.
std::optional<std::vector<ShellToken>> parseSafeShellTokens(std::string_view command);

struct ShellFlag {
  bool present = false;
  bool usable = false;
  std::string value;
};

// The value after flag: unusable when flag=... appears, when the flag is
// given twice or last, or (with require_quoted) when its value is not fully
// quoted.
ShellFlag safeShellFlag(const std::vector<ShellToken>& tokens, std::string_view flag,
                        bool require_quoted);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_SAFE_TOOL_OUTCOME_H_
