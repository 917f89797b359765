/*
 * Table tests for the telemetry-safe attribute rules. Each case pairs a key and an AttributeValue
 * with the verdict SafeOTLPAttribute must give, probing each rule at its boundaries. Separate
 * tests check the key table, SafeOTLPCostDoubleToken and exactUnsigned directly.
 */
#include "internal/telemetry/safe_attributes.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace parvel::telemetry {
namespace {

using V = AttributeValue;

TEST(SafeOTLPAttribute, ValueRules) {
  // 255 bytes, the longest token allowed; appending one byte must fail.
  const std::string long_token(255, 'a');
  // Exactly kMaxValueBytes, so the variant with one more zero fails on length alone.
  const std::string long_decimal = "1." + std::string(510, '0');  // 512 bytes
  struct Case {
    const char* key;
    AttributeValue value;
    bool want;
  };
  // Token cases probe the first character ("-model"), spaces, newlines, "/" and non-ASCII text.
  // Count cases show that doubles never count, a sign or leading space fails, and
  // 18446744073709551615 (2^64 - 1) is the largest token count. Fractional cases show Int values
  // escape the 2^53 - 1 bound that doubles and strings keep. Cost cases show strings judged by
  // pattern alone and doubles by their shortest text.
  const Case cases[] = {
      // Tokens.
      {"session.id", V::String("s-1"), true},
      {"model", V::String("gpt-5.1@openai|x+y:z"), true},
      {"model", V::String(long_token), true},
      {"model", V::String(long_token + "a"), false},
      {"model", V::String(""), false},
      {"model", V::String("-model"), false},
      {"model", V::String("gpt 5"), false},
      {"model", V::String("gpt\n"), false},
      {"model", V::String("gpt/5"), false},
      {"model", V::String("modèle"), false},
      {"model", V::Int(5), false},
      {"model", V::Absent(), false},
      // The success flag.
      {"success", V::Bool(false), true},
      {"success", V::String("true"), true},
      {"success", V::String("false"), true},
      {"success", V::String("True"), false},
      {"success", V::String("1"), false},
      {"success", V::String("yes"), false},
      {"success", V::Int(1), false},
      // Token counts: 64 bits, a zero fraction allowed.
      {"input_tokens", V::Int(1200), true},
      {"input_tokens", V::Int(0), true},
      {"input_tokens", V::Int(-1), false},
      {"input_tokens", V::Int(std::numeric_limits<int64_t>::max()), true},
      {"input_tokens", V::String("1200"), true},
      {"input_tokens", V::String("1200.000"), true},
      {"input_tokens", V::String("1200."), false},
      {"input_tokens", V::String("1200.5"), false},
      {"input_tokens", V::String("18446744073709551615"), true},
      {"input_tokens", V::String("18446744073709551616"), false},
      {"input_tokens", V::String("+12"), false},
      {"input_tokens", V::String(" 12"), false},
      {"input_tokens", V::Double(12), false},
      // Integer counts: 64 bits, no fraction.
      {"attempt", V::String("7"), true},
      {"attempt", V::String("007"), false},
      {"attempt", V::String("7.0"), false},
      {"cost_usd_micros", V::String("12500"), true},
      {"http.response.status_code", V::Int(200), true},
      // 32-bit counts.
      {"duration_ms", V::Int(4294967295), true},
      {"duration_ms", V::Int(4294967296), false},
      {"duration_ms", V::String("4294967295"), true},
      {"duration_ms", V::String("4294967296"), false},
      {"duration_ms", V::String("12.0"), false},
      {"duration_ms", V::Bool(true), false},
      // Fractional values.
      {"ttft_ms", V::Double(1e-7), true},
      {"ttft_ms", V::Double(9007199254740991.0), true},
      {"ttft_ms", V::Double(9007199254740992.0), false},
      {"ttft_ms", V::Double(-0.5), false},
      {"ttft_ms", V::Double(std::numeric_limits<double>::infinity()), false},
      {"ttft_ms", V::Double(std::numeric_limits<double>::quiet_NaN()), false},
      {"ttft_ms", V::Int(-1), false},
      {"ttft_ms", V::Int(std::numeric_limits<int64_t>::max()), true},
      {"ttft_ms", V::String("12.50"), true},
      {"ttft_ms", V::String("12"), true},
      {"ttft_ms", V::String("012"), false},
      {"ttft_ms", V::String("1e3"), false},
      {"ttft_ms", V::String("12."), false},
      {"ttft_ms", V::String(".5"), false},
      {"ttft_ms", V::String("-1.5"), false},
      {"ttft_ms", V::String("9007199254740992.0"), false},
      {"ttft_ms", V::String(long_decimal), true},
      {"ttft_ms", V::String(long_decimal + "0"), false},
      {"copilot_chat.time_to_first_token", V::String("0.25"), true},
      // Cost.
      {"cost_usd", V::String("0.123456789"), true},
      {"cost_usd", V::String("0.1234567891"), false},
      {"cost_usd", V::String("12345678901234567890123456789"), true},
      {"cost_usd", V::String("123456789012345678901234567890"), false},
      {"cost_usd", V::String("00.1"), false},
      {"cost_usd", V::Double(0.1), true},
      {"cost_usd", V::Double(0.0125), true},
      {"cost_usd", V::Double(0.00001), true},
      {"cost_usd", V::Double(0.000001), true},
      {"cost_usd", V::Double(1e-7), false},
      {"cost_usd", V::Double(0.0000001234), false},
      {"cost_usd", V::Double(0.1234567891), false},  // ten decimals
      {"cost_usd", V::Double(0), true},
      {"cost_usd", V::Double(-0.0), false},  // "-0" is no decimal amount
      {"cost_usd", V::Double(9007199254740992.0), false},
      {"cost_usd", V::Int(3), true},
      {"cost_usd", V::Int(-3), false},
      {"cost_usd", V::Bool(true), false},
      {"cost_usd", V::Other(), false},
      // Keys outside the sets, or spelled otherwise.
      {"email", V::String("a"), false},
      {"Model", V::String("gpt"), false},
      {"model ", V::String("gpt"), false},
      {"parvel.safe.version", V::String("1"), false},
  };
  for (const auto& c : cases) {
    // On failure prints the key, the kind as a number, a 40-byte prefix of the text and both
    // numbers, keeping long-string cases readable.
    EXPECT_EQ(SafeOTLPAttribute(c.key, c.value), c.want)
        << c.key << " kind " << static_cast<int>(c.value.kind) << " "
        << c.value.string_value.substr(0, 40) << c.value.int_value << " " << c.value.double_value;
  }
}

TEST(SafeOTLPAttributeKey, SetsAndSingles) {
  // One key from each key set, plus the two single-key rules.
  for (const char* key :
       {"service.name", "error_type", "gen_ai.usage.reasoning_tokens", "attempt", "files_changed",
        "copilot_chat.time_to_first_token", "cost_usd", "success"}) {
    EXPECT_TRUE(SafeOTLPAttributeKey(key)) << key;
  }
  // A changed case, unknown names, the empty key and "status", which this table does not list, all
  // fail.
  for (const char* key : {"email", "Service.name", "tool", "parvel.safe.product", "", "status"}) {
    EXPECT_FALSE(SafeOTLPAttributeKey(key)) << key;
  }
}

TEST(SafeOTLPCostDoubleToken, OnlyTheDoublesOwnDigits) {
  struct Case {
    const char* token;
    bool want;
  };
  // "0.0000001" matches the pattern, but its double prints with an exponent. "0.30000000000000004"
  // exceeds nine decimals, so the pattern refuses it. "0.100000001" keeps nine decimals, and its
  // double prints the same digits.
  const Case cases[] = {
      {"0.1", true},
      {"0.10", true},
      {"0.1000000", true},
      {"3", true},
      {"3.0", true},
      {"0.00001", true},
      {"0.0125", true},
      {"9007199254740991", true},
      {"9007199254740992", false},  // over 2^53 - 1
      {"0.0000001", false},         // the double is written "1e-7"
      {"0.100000001", true},
      {"0.30000000000000004", false},  // more than nine decimals
      {"0.123456789", true},
      {"1e-7", false},
      {"-1", false},
      {".5", false},
      {"", false},
      {"0.1\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeOTLPCostDoubleToken(c.token), c.want) << c.token;
  // Digits that read as a double whose own text is shorter ("1234567890.1234567").
  EXPECT_FALSE(SafeOTLPCostDoubleToken("1234567890.123456789"));
  // These seventeen significant digits are the double's own text, so this shorter token passes.
  EXPECT_TRUE(SafeOTLPCostDoubleToken("1234567890.1234567"));
}

TEST(ExactUnsigned, Edges) {
  struct Case {
    std::string value;
    int bits;
    bool zero_fraction;
    bool want;
  };
  // "-0" fails in from_chars on its sign, "00" on the leading-zero rule and "1\n" because parsing
  // stops before the newline. The last two cases straddle the 512-byte limit.
  const Case cases[] = {
      {"0", 64, false, true},
      {"00", 64, false, false},
      {"1\n", 64, false, false},
      {"", 64, false, false},
      {"-0", 64, false, false},
      {"4294967295", 32, false, true},
      {"4294967296", 32, false, false},
      {"18446744073709551615", 64, false, true},
      {"18446744073709551616", 64, false, false},
      {"5.00", 64, true, true},
      {"5.0", 64, false, false},
      {"5.", 64, true, false},
      {"5.01", 64, true, false},
      {".0", 64, true, false},
      {"5.0.0", 64, true, false},
      {"1." + std::string(510, '0'), 64, true, true},
      {"1." + std::string(511, '0'), 64, true, false},
  };
  for (const auto& c : cases) {
    // Prints only a 30-byte prefix, since some cases run to 513 bytes.
    EXPECT_EQ(exactUnsigned(c.value, c.bits, c.zero_fraction), c.want)
        << c.value.substr(0, 30) << " bits " << c.bits;
  }
}

}  // namespace
}  // namespace parvel::telemetry
