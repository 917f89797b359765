/*
 * Checks that strict-rule violations fail with the caller's error while syntax errors keep their
 * own "json:" error. Also covers which documents are accepted, HasExactMembers' exact spelling,
 * and JSONRecord's case-insensitive reading with its type and unknown-member failures.
 */
#include "internal/base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace parvel::base {
namespace {

// A single sentinel error: a refusal is recognized by Is against it, and a syntax error by its
// absence.
const Error ErrRefused("refused");

// Nested(n) nests n arrays with the outermost at depth 0, so Nested(65) reaches depth 64, the
// limit.
std::string Nested(int arrays) {
  return std::string(static_cast<size_t>(arrays), '[') +
         std::string(static_cast<size_t>(arrays), ']');
}

TEST(StrictJSONTest, RefusesWithTheCallersError) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case breaks exactly one strict rule: names that fold or unescape to the same name, a
  // malformed escape or surrogate, bad UTF-8, depth beyond 64, or anything after the first value.
  const Case cases[] = {
      {"names differing in case", R"({"a":1,"A":2})"},
      {"names differing in case, nested", R"({"x":{"Key":1,"kEY":2}})"},
      {"names folding to the same (Kelvin sign)", "{\"k\":1,\"\xe2\x84\xaa\":2}"},
      {"escaped duplicate name", R"({"a":1,"\u0061":2})"},
      {"lone low surrogate", R"({"a":"\udc00"})"},
      {"high surrogate then plain text", R"({"a":"\ud800x"})"},
      {"high surrogate then non-low escape", R"({"a":"\ud800\u0041"})"},
      {"short escape", R"({"a":"\u12"})"},
      {"bad hex", R"({"a":"\u12g4"})"},
      {"backslash at end", "\"abc\\"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}"},
      {"overlong UTF-8", "{\"a\":\"\xc0\xaf\"}"},
      {"encoded surrogate", "{\"a\":\"\xed\xa0\x80\"}"},
      {"66 nested arrays", Nested(66)},
      {"scalar at depth 65", std::string(65, '[') + "1" + std::string(65, ']')},
      {"two values", "{} {}"},
      {"trailing data", R"({"a":1}x)"},
  };
  for (const auto& c : cases) {
    auto r = DecodeStrictJSON(c.text, ErrRefused);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), ErrRefused)) << c.name << ": " << r.error().Text();
  }
}

TEST(StrictJSONTest, Accepts) {
  const std::string cases[] = {
      R"({"a":1,"b":"x"} )",
      "\n[1,2]\t\r\n",
      R"({"a":"\ud83d\ude00","\\u":"\\udc00"})",  // a pair; escaped backslashes
      Nested(65),
      std::string(64, '[') + "1" + std::string(64, ']'),
      R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})",  // same name in different objects
      "\"caf\xc3\xa9\"",
  };
  for (const auto& text : cases) {
    auto r = DecodeStrictJSON(text, ErrRefused);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().Text());
  }
  auto r = DecodeStrictJSON(R"({"a":"\ud83d\ude00"})", ErrRefused);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("a").as_string(), "\xf0\x9f\x98\x80");
  // Numbers read to the nearest double (Boost's own reading is a unit off).
  auto n = DecodeStrictJSON("[1.1844674407370955e+20]", ErrRefused);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->at(0).as_double(), 1.1844674407370955e+20);
}

TEST(StrictJSONTest, SyntaxErrorsKeepTheirOwnError) {
  // Empty input, an unclosed object, a missing value, a trailing comma and a cut-off literal break
  // no strict rule, so none of them gets ErrRefused.
  for (std::string text : {"", "{", R"({"a":})", "[1,]", "nul"}) {
    auto r = DecodeStrictJSON(text, ErrRefused);
    ASSERT_FALSE(r) << text;
    EXPECT_FALSE(Is(r.error(), ErrRefused)) << text;
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
  }
}

TEST(StrictJSONTest, ExactMembers) {
  auto check = [](const char* text) {
    auto v = DecodeStrictJSON(text, ErrRefused);
    EXPECT_TRUE(v) << text;
    return v && HasExactMembers(*v, {"a", "b"});
  };
  EXPECT_TRUE(check(R"({"a":1,"b":false})"));
  // In turn: a missing name, a null member, an extra name, and "B" where exact spelling requires
  // "b".
  EXPECT_FALSE(check(R"({"a":1})"));
  EXPECT_FALSE(check(R"({"a":1,"b":null})"));
  EXPECT_FALSE(check(R"({"a":1,"b":2,"c":3})"));
  EXPECT_FALSE(check(R"({"a":1,"B":2})"));
  EXPECT_FALSE(check("[1]"));
}

TEST(StrictJSONTest, RecordReadsMembersIgnoringCase) {
  auto v = DecodeStrictJSON(
      R"({"Name":"x","COUNT":-3,"big":18446744073709551615,"on":true,"gone":null})", ErrRefused);
  ASSERT_TRUE(v);
  // "gone" is null in the document and "absent" is not there at all, yet both are allowed names.
  auto rec = JSONRecord::Read(*v, {"name", "count", "big", "on", "gone", "absent"});
  ASSERT_TRUE(rec);
  // gone and absent start as "kept" to show that null and missing members leave their fields
  // untouched.
  std::string name, gone = "kept", absent = "kept";
  int64_t count = 0;
  uint64_t big = 0;
  bool on = false;
  EXPECT_TRUE(rec->String("name", name));
  EXPECT_TRUE(rec->Int64("count", count));
  EXPECT_TRUE(rec->Uint64("big", big));
  EXPECT_TRUE(rec->Bool("on", on));
  EXPECT_TRUE(rec->String("gone", gone));
  EXPECT_TRUE(rec->String("absent", absent));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, -3);
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_TRUE(on);
  EXPECT_EQ(gone, "kept");
  EXPECT_EQ(absent, "kept");

  // Wrong types.
  EXPECT_TRUE(Is(rec->String("count", name).error(), ErrJSONType));
  // -3 does not fit uint64, and UINT64_MAX on the next line does not fit int64.
  EXPECT_TRUE(Is(rec->Uint64("count", big).error(), ErrJSONType));
  EXPECT_TRUE(Is(rec->Int64("big", count).error(), ErrJSONType));
  auto fraction = DecodeStrictJSON(R"({"n":1.0})", ErrRefused);
  ASSERT_TRUE(fraction);
  auto frec = JSONRecord::Read(*fraction, {"n"});
  ASSERT_TRUE(frec);
  // 1.0 is read as a double although it is whole, so Int64 refuses it.
  EXPECT_TRUE(Is(frec->Int64("n", count).error(), ErrJSONType));

  // Unknown members and non-objects.
  auto unknown = JSONRecord::Read(*v, {"name", "count"});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrJSONUnknownMember));
  EXPECT_TRUE(Is(JSONRecord::Read(boost::json::value(1), {"a"}).error(), ErrJSONType));
  // A null value reads as an empty record rather than failing.
  EXPECT_TRUE(JSONRecord::Read(boost::json::value(nullptr), {"a"}));
}

}  // namespace
}  // namespace parvel::base
