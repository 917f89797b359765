// The telemetry-safe attribute rules: which OTLP attribute keys may leave
// the device at all, and which values each may carry (identifiers and names
// as short tokens, counts as exact non-negative integers, durations and
// costs as bounded decimals, a success flag). The privacy filter, the
// local-attribute strip and the re-validation before storage all judge
// attributes with these.
//
// Keys are compared exactly (case-sensitive). Pure functions over
// read-only tables; safe for any number of callers.
#ifndef PARVEL_INTERNAL_TELEMETRY_SAFE_ATTRIBUTES_H_
#define PARVEL_INTERNAL_TELEMETRY_SAFE_ATTRIBUTES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace parvel::telemetry {

// An OTLP attribute value as the rules see it, without tying this package
// to the protobuf messages: absent (no value, or a value with no kind set),
// one of the four plain kinds, or another kind (bytes, array, key-value
// list), which no rule accepts. The text is borrowed.
struct AttributeValue {
  enum class Kind { kAbsent, kString, kBool, kInt, kDouble, kOther };

  static AttributeValue Absent() { return {}; }
  static AttributeValue String(std::string_view s) {
    return With(Kind::kString, [&](auto& v) { v.string_value = s; });
  }
  static AttributeValue Bool(bool b) {
    return With(Kind::kBool, [&](auto& v) { v.bool_value = b; });
  }
  static AttributeValue Int(int64_t i) {
    return With(Kind::kInt, [&](auto& v) { v.int_value = i; });
  }
  static AttributeValue Double(double d) {
    return With(Kind::kDouble, [&](auto& v) { v.double_value = d; });
  }
  static AttributeValue Other() {
    return With(Kind::kOther, [](auto&) {});
  }

  Kind kind = Kind::kAbsent;
  std::string_view string_value;
  bool bool_value = false;
  int64_t int_value = 0;
  double double_value = 0;

 private:
  template <typename F>
  static AttributeValue With(Kind kind, F set) {
    AttributeValue v;
    v.kind = kind;
    set(v);
    return v;
  }
};

// True when the whole value matches "^[A-Za-z0-9][A-Za-z0-9_.:@|+-]{0,254}$"
// (1 to 255 characters, first a letter or digit): identifiers and names,
// and also span, metric and scope names.
bool SafeToken(std::string_view value);

// True when the key is in one of the five key sets or is "cost_usd" or
// "success".
bool SafeOTLPAttributeKey(std::string_view key);

// True when the key is telemetry-safe and the value fits that key's rule.
bool SafeOTLPAttribute(std::string_view key, const AttributeValue& value);

// The value rule of a telemetry-safe key, for a caller that asks both
// questions above of one key: the key is looked up once.
enum class SafeOTLPRule {
  kToken,
  kTokenCount,
  kIntegerCount,
  kUint32Count,
  kFractional,
  kCost,
  kSuccess,
};
// The key's rule; none when the key is not telemetry-safe.
std::optional<SafeOTLPRule> SafeOTLPAttributeRule(std::string_view key);
// True when the value fits the rule.
bool SafeOTLPRuleHolds(SafeOTLPRule rule, const AttributeValue& value);
// Every telemetry-safe key with its rule, for a caller that folds the rules
// into a key table of its own.
void ForEachSafeOTLPRule(const std::function<void(std::string_view, SafeOTLPRule)>& visit);

// True when token is an exact, canonical cost amount: a decimal of up to 29
// integer digits and 9 decimals whose double, at most 2^53 - 1, is written
// by ShortestDouble without an exponent and with the same digits (apart
// from trailing zeros of the fraction).
bool SafeOTLPCostDoubleToken(std::string_view token);

// The exact-integer test behind the count rules: a canonical unsigned
// decimal of at most `bits` bits, at most 512 bytes; with zero_fraction a
// "." and one or more zeros may follow.
bool exactUnsigned(std::string_view value, int bits, bool zero_fraction);

}  // namespace parvel::telemetry

#endif  // PARVEL_INTERNAL_TELEMETRY_SAFE_ATTRIBUTES_H_
