/*
 * Tests IndentJSON, which lays one JSON value out again with a given indent string while keeping
 * every token byte for byte. The cases cover four things: the exact output for sample documents,
 * agreement with JsonWriter's own indented output, refusal of anything but a single value with
 * ErrJSONNotOneValue, and the nesting bound kStrictJSONMaxDepth.
 */
#include "internal/base/json_indent.h"

#include <gtest/gtest.h>

#include "internal/base/json_writer.h"
#include "internal/base/strict_json.h"

namespace parvel::base {
namespace {

TEST(IndentJSONTest, KeepsTokensAsReceived) {
  struct Case {
    std::string in, want;
  };
  // Each expected text puts each member and element on its own line, with two spaces of indent per
  // level and ": " after each key. Empty containers stay on one line as [] or {}.
  const Case cases[] = {
      {R"({"repository":"o/r","pr_number":42,"pr_url":"https://github.com/o/r/pull/42"})",
       "{\n  \"repository\": \"o/r\",\n  \"pr_number\": 42,\n"
       "  \"pr_url\": \"https://github.com/o/r/pull/42\"\n}"},
      // Number text, escapes and member order stay; duplicates too.
      {R"({"z":1.50E+02,"a":-0.0e-0,"s":"\u00e9\/\n<\"","z":0})",
       "{\n  \"z\": 1.50E+02,\n  \"a\": -0.0e-0,\n  \"s\": \"\\u00e9\\/\\n<\\\"\",\n  \"z\": 0\n}"},
      {"{\"a\":[],\"b\":{},\"c\":[1,{\"d\":null}],\"e\":[true,false]}",
       "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ],\n"
       "  \"e\": [\n    true,\n    false\n  ]\n}"},
      // White space between tokens is replaced, around the value dropped.
      {" \t{ \"a\" :\n[ ] , \"b\" : { } }\r\n ", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"\"x y\"", "\"x y\""},
      {"[]", "[]"},
      {"-12", "-12"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80 \\ud83d\\ude00\"",
       "\"\xc3\xa9\xf0\x9f\x98\x80 \\ud83d\\ude00\""},
  };
  for (const auto& c : cases) {
    // The indent string is repeated once per nesting level, so with "  " an element two levels
    // down gets four spaces.
    auto got = IndentJSON(c.in, "  ");
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(IndentJSONTest, MatchesTheIndentedWriter) {
  JsonWriter compact, indented("\t");
  // Both writers receive the same calls, so the compact text fed to IndentJSON with "\t" must come
  // out equal to what the tab-indented writer produced.
  for (JsonWriter* w : {&compact, &indented}) {
    w->BeginObject().Key("list").BeginArray().Int(1).BeginObject().Key("k").String("v").EndObject();
    w->BeginArray().EndArray().EndArray().Key("empty").BeginObject().EndObject().EndObject();
  }
  auto got = IndentJSON(compact.str(), "\t");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, indented.str());
}

TEST(IndentJSONTest, RefusesAnythingButOneValue) {
  const std::string refused[] = {
      "",         " ",           "{",        "}",       "{}{}",       "{} x",
      "[1,]",     "[,1]",        "[1 2]",    "{\"a\"}", "{\"a\":1,}", "{\"a\":1]",
      "[1}",      "{1:2}",       "{'a':1}",  "01",      "-",          "1.",
      "1e",       "1e+",         "+1",       ".5",      "tru",        "nul",
      "True",     "\"a",         "\"\x01\"", "\"\\x\"", "\"\\u12\"",  "\"\\u12g4\"",
      "\"\xff\"", "\"\\ud800\"", "NaN",      "[1]]",    "{\"a\":}",   "\"\\",
  };
  for (const auto& text : refused) {
    auto got = IndentJSON(text, "  ");
    // The message after << is built only when the assertion fails, that is when got holds a value,
    // so *got is readable there.
    ASSERT_FALSE(got) << text << " gave " << *got;
    EXPECT_TRUE(Is(got.error(), ErrJSONNotOneValue)) << text;
  }
}

TEST(IndentJSONTest, NestingIsBounded) {
  auto nested = [](size_t depth) {
    // nested(d) yields d + 1 nested arrays with an empty one innermost, for example nested(1) is
    // "[[]]".
    return std::string(depth + 1, '[') + std::string(depth + 1, ']');
  };
  auto deepest = IndentJSON(nested(kStrictJSONMaxDepth), "");
  ASSERT_TRUE(deepest);
  // Every bracket, and a line break inside each container but the innermost.
  EXPECT_EQ(deepest->size(), 4 * kStrictJSONMaxDepth + 2);
  EXPECT_FALSE(IndentJSON(nested(kStrictJSONMaxDepth + 1), ""));
  const std::string open(kStrictJSONMaxDepth + 1, '['), close(kStrictJSONMaxDepth + 1, ']');
  // This has as many brackets as nested(kStrictJSONMaxDepth), which passes, yet it fails, so the
  // number inside the innermost array counts as one more level.
  EXPECT_FALSE(IndentJSON(open + "1" + close, ""));
}

}  // namespace
}  // namespace parvel::base
