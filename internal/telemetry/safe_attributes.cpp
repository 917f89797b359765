/*
 * Decides whether an OTLP attribute may leave the device. A static table maps each permitted key
 * to one SafeOTLPRule. SafeOTLPAttribute looks the key up, and SafeOTLPRuleHolds dispatches to
 * that rule's value test: SafeToken for names and ids, CountValue and exactUnsigned for integer
 * counts, DecimalValue for durations and cost, and a literal check for the success flag. A cost
 * double passes only when its shortest text is itself a plain decimal of at most nine fraction
 * digits, which SafeOTLPCostDoubleToken checks. The table and compiled patterns are built on first
 * use and only read afterwards.
 */
#include "internal/telemetry/safe_attributes.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/base/key_hash.h"
#include "internal/base/shortest_double.h"

namespace parvel::telemetry {
namespace {

using Rule = SafeOTLPRule;

// Built once in a static initialiser. Since emplace keeps the first rule, a key listed twice would
// keep its first rule. Lookups are exact, so "Model" is not "model".
const std::unordered_map<std::string_view, Rule, base::ShortKeyHash>& KeyRules() {
  static const auto* rules = [] {
    auto* m = new std::unordered_map<std::string_view, Rule, base::ShortKeyHash>;
    auto add = [m](Rule rule, std::initializer_list<std::string_view> keys) {
      for (std::string_view k : keys) m->emplace(k, rule);
    };
    add(Rule::kToken, {"service.name",
                       "service.version",
                       "app.version",
                       "event.name",
                       "event.kind",
                       "session.id",
                       "conversation.id",
                       "prompt.id",
                       "message.uuid",
                       "client_request_id",
                       "request_id",
                       "call_id",
                       "tool_use_id",
                       "model",
                       "model_reasoning_effort",
                       "reasoning_effort",
                       "provider_name",
                       "tool_name",
                       "tool_source",
                       "gen_ai.operation.name",
                       "gen_ai.request.model",
                       "gen_ai.response.model",
                       "gen_ai.response.id",
                       "gen_ai.provider.name",
                       "gen_ai.conversation.id",
                       "gen_ai.tool.name",
                       "gen_ai.tool.type",
                       "gen_ai.tool.call.id",
                       "gen_ai.system",
                       "stop_reason",
                       "error.type",
                       "error_type"});
    add(Rule::kTokenCount,
        {"input_tokens", "output_tokens", "cache_read_tokens", "cache_creation_tokens",
         "input_token_count", "output_token_count", "tool_token_count", "cached_token_count",
         "cache_write_token_count", "reasoning_token_count", "gen_ai.usage.input_tokens",
         "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens",
         "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.reasoning.output_tokens",
         "gen_ai.usage.reasoning_tokens"});
    add(Rule::kIntegerCount,
        {"cost_usd_micros", "copilot_chat.copilot_usage_nano_aiu", "prompt_length",
         "response_length", "tool_input_size_bytes", "tool_result_size_bytes", "event.sequence",
         "http.response.status_code", "status_code", "attempt"});
    add(Rule::kUint32Count, {"duration_ms", "lines_added", "lines_removed", "files_changed"});
    add(Rule::kFractional, {"ttft_ms", "copilot_chat.time_to_first_token"});
    add(Rule::kCost, {"cost_usd"});
    add(Rule::kSuccess, {"success"});
    return m;
  }();
  return *rules;
}

// Pattern failures are not logged. Both patterns are fixed strings compiled once.
RE2::Options Options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// The integer part is "0" or 1 to 29 digits without a leading zero, optionally followed by "." and
// 1 to 9 digits, so "00.1" and "0.1234567891" fail.
const RE2& DecimalUSDPattern() {
  static const RE2 re("^(0|[1-9][0-9]{0,28})([.][0-9]{1,9})?$", Options());
  return re;
}

// The same shape without length limits: "12.", ".5", "1e3" and "-1.5" fail.
const RE2& FractionPattern() {
  static const RE2 re("^(0|[1-9][0-9]*)([.][0-9]+)?$", Options());
  return re;
}

constexpr size_t kMaxValueBytes = 512;
constexpr double kMaxExactDouble = 9007199254740991.0;  // 2^53 - 1

// -0.0 passes because it compares equal to 0; the cost path refuses it later through its "-0"
// text.
bool InExactRange(double d) { return std::isfinite(d) && d >= 0 && d <= kMaxExactDouble; }

// The double a whole decimal text reads as; none when it does not read.
std::optional<double> ReadDouble(std::string_view s) {
  double d = 0;
  // from_chars also reads a sign, exponents, "inf" and "nan", so callers pair this with a pattern.
  // Trailing text such as "\n" fails, because the whole input must be consumed.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// Integer part, ".", fraction without trailing zeros; a text without "."
// gets the "." appended.
std::string CanonicalDecimal(std::string_view s) {
  // Lets equal amounts compare as text: "12.50" becomes "12.5", and "3" and "3.0" both become
  // "3.".
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return std::string(s) + ".";
  std::string_view fraction = s.substr(dot + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  return std::string(s.substr(0, dot + 1)) + std::string(fraction);
}

// Doubles never count, even 12.0. Ints are checked directly, and strings go through exactUnsigned.
bool CountValue(const AttributeValue& value, int bits, bool zero_fraction) {
  switch (value.kind) {
    case AttributeValue::Kind::kInt:
      // 4294967295 is the largest 32-bit unsigned value.
      return value.int_value >= 0 && (bits == 64 || value.int_value <= 4294967295);
    case AttributeValue::Kind::kString:
      return exactUnsigned(value.string_value, bits, zero_fraction);
    default:
      return false;
  }
}

// Any non-negative int passes here, even above 2^53 - 1, while strings and doubles must stay
// within that bound.
bool DecimalValue(const AttributeValue& value, bool cost) {
  switch (value.kind) {
    case AttributeValue::Kind::kDouble:
      if (!InExactRange(value.double_value)) return false;
      // A cost double must print as its own exact decimal. 0.0125 prints as "0.0125" and passes,
      // while 1e-7 prints with an exponent and fails.
      return !cost || SafeOTLPCostDoubleToken(base::ShortestDouble(value.double_value));
    case AttributeValue::Kind::kInt:
      return value.int_value >= 0;
    case AttributeValue::Kind::kString: {
      std::string_view s = value.string_value;
      if (s.size() > kMaxValueBytes) return false;
      // A cost string is judged by the pattern alone, so 29 integer digits pass even beyond 2^53 -
      // 1.
      if (cost) return RE2::FullMatch(s, DecimalUSDPattern());
      // Text without a dot is an integer: "12" passes, and "012" fails on its leading zero.
      if (s.find('.') == std::string_view::npos) return exactUnsigned(s, 64, false);
      std::optional<double> d = ReadDouble(s);
      // "9007199254740992.0" matches the pattern but reads as 2^53, one above the bound.
      return d && RE2::FullMatch(s, FractionPattern()) && InExactRange(*d);
    }
    default:
      return false;
  }
}

}  // namespace

bool SafeToken(std::string_view value) {
  // "^[A-Za-z0-9][A-Za-z0-9_.:@|+-]{0,254}$", by hand: every attribute value
  // the re-validation reads passes here.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (value.empty() || value.size() > 255 || !alnum(value.front())) return false;
  // Bytes outside ASCII, as in "modèle", are neither letters nor digits here and fail.
  return std::all_of(value.begin() + 1, value.end(), [&](char c) {
    return alnum(c) || c == '_' || c == '.' || c == ':' || c == '@' || c == '|' || c == '+' ||
           c == '-';
  });
}

bool SafeOTLPAttributeKey(std::string_view key) { return KeyRules().contains(key); }

std::optional<SafeOTLPRule> SafeOTLPAttributeRule(std::string_view key) {
  auto rule = KeyRules().find(key);
  if (rule == KeyRules().end()) return std::nullopt;
  return rule->second;
}

void ForEachSafeOTLPRule(const std::function<void(std::string_view, SafeOTLPRule)>& visit) {
  for (const auto& [key, rule] : KeyRules()) visit(key, rule);
}

bool SafeOTLPAttribute(std::string_view key, const AttributeValue& value) {
  const std::optional<SafeOTLPRule> rule = SafeOTLPAttributeRule(key);
  return rule && SafeOTLPRuleHolds(*rule, value);
}

bool SafeOTLPRuleHolds(SafeOTLPRule rule, const AttributeValue& value) {
  // Absent values fail every rule, including kSuccess.
  if (value.kind == AttributeValue::Kind::kAbsent) return false;
  switch (rule) {
    case Rule::kToken:
      return value.kind == AttributeValue::Kind::kString && SafeToken(value.string_value);
    case Rule::kSuccess:
      // Only the exact lower-case words pass as text, so "True" and "1" fail, and Int(1) fails on
      // its kind.
      if (value.kind == AttributeValue::Kind::kBool) return true;
      return value.kind == AttributeValue::Kind::kString &&
             (value.string_value == "true" || value.string_value == "false");
    case Rule::kTokenCount:
      return CountValue(value, 64, true);
    case Rule::kIntegerCount:
      return CountValue(value, 64, false);
    case Rule::kUint32Count:
      return CountValue(value, 32, false);
    case Rule::kFractional:
      return DecimalValue(value, false);
    case Rule::kCost:
      return DecimalValue(value, true);
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

bool SafeOTLPCostDoubleToken(std::string_view token) {
  // The token must match the pattern, read as a double in range, and have a shortest text that
  // also matches and is equal after CanonicalDecimal. "1234567890.123456789" reads as a double
  // whose text is "1234567890.1234567", so it fails. "0.10" and "0.1" both become "0.1" and pass.
  if (!RE2::FullMatch(token, DecimalUSDPattern())) return false;
  std::optional<double> d = ReadDouble(token);
  if (!d || !InExactRange(*d)) return false;
  std::string own = base::ShortestDouble(*d);
  // Refuses doubles whose shortest text uses an exponent, such as "1e-7" for 0.0000001.
  if (!RE2::FullMatch(own, DecimalUSDPattern())) return false;
  return CanonicalDecimal(token) == CanonicalDecimal(own);
}

bool exactUnsigned(std::string_view value, int bits, bool zero_fraction) {
  // 512 bytes allows "1." followed by 510 zeros; one more zero fails.
  if (value.size() > kMaxValueBytes) return false;
  std::string_view integer = value;
  if (size_t dot = value.find('.'); dot != std::string_view::npos) {
    std::string_view fraction = value.substr(dot + 1);
    // The fraction must be present and all zeros. With zero_fraction, "5.00" passes while "5." and
    // "5.01" fail, and "5.0.0" fails because its fraction holds a ".".
    if (!zero_fraction || fraction.empty() ||
        fraction.find_first_not_of('0') != std::string_view::npos) {
      return false;
    }
    integer = value.substr(0, dot);
  }
  uint64_t n = 0;
  // from_chars refuses a sign, whitespace, an empty integer part as in ".0", and values above 2^64
  // - 1.
  auto [end, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), n);
  if (ec != std::errc() || end != integer.data() + integer.size()) return false;
  // Skipped for 64 bits, where shifting by 64 is undefined. For 32 bits the bound is 4294967295.
  if (bits < 64 && n > (uint64_t{1} << bits) - 1) return false;
  // Written as the number's own decimal form: no leading zero.
  return integer.size() == 1 || integer.front() != '0';
}

}  // namespace parvel::telemetry
