/*
 * Checks the string escaping, length counting, compact and indented layout, and number output of
 * JsonWriter and AppendJsonString against the bytes Go's encoding/json writes.
 */
#include "internal/base/json_writer.h"

#include <limits>

#include <gtest/gtest.h>

namespace parvel::base {
namespace {

TEST(JsonWriterTest, EscapesLikeGo) {
  std::string out;
  AppendJsonString(out, "a<b>&\"\\\n\t\x01\b\f\xe2\x80\xa8\xe2\x80\xa9 \xff é");
  EXPECT_EQ(out,
            R"("a\u003cb\u003e\u0026\"\\\n\t\u0001\b\f\u2028\u2029 \ufffd é")");
}

TEST(JsonWriterTest, StringLengthIsWhatIsAppended) {
  // JsonStringLength runs the same writer over a counter, so for empty, plain, escape-heavy,
  // truncated and invalid UTF-8 input, with and without HTML escaping, its count must equal the
  // bytes appended.
  for (std::string_view s :
       {"", "plain", "a<b>&\"\\\n\t\x01\b\f\x7f", "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80",
        "\xff\xc3 é \xf0\x9f\x98\x80 \xed\xa0\x80"}) {
    for (bool escape_html : {true, false}) {
      std::string out;
      AppendJsonString(out, s, escape_html);
      EXPECT_EQ(JsonStringLength(s, escape_html), out.size()) << out;
    }
  }
}

// Plain runs are skipped a block at a time: whatever block, and whatever
// place in it, a byte that needs escaping lands in, it is escaped.
TEST(JsonWriterTest, EscapesAtEveryPlaceOfALongString) {
  struct Case {
    std::string_view in, escaped;
    bool escape_html;
  };
  const Case cases[] = {
      {"\"", R"(\")", true},        {"\\", R"(\\)", true},          {"\n", R"(\n)", true},
      {"\x01", R"(\u0001)", true},  {"\x1f", R"(\u001f)", true},    {"<", R"(\u003c)", true},
      {"&", R"(\u0026)", true},     {"<", "<", false},              {">", ">", false},
      {"\x7f", "\x7f", true},       {"\xc3\xa9", "\xc3\xa9", true}, {"\xe2\x80\xa8", R"(\u2028)", true},
      {"\xff", R"(\ufffd)", true},  {" ", " ", true},
  };
  for (const Case& c : cases) {
    // Positions 0 to 40 in a 40-byte plain run put the byte in the first or second sixteen-byte
    // block, or in the eight-byte tail that the byte walk handles.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string plain(40, 'x');
      const std::string in = plain.substr(0, at) + std::string(c.in) + plain.substr(at);
      const std::string want =
          "\"" + plain.substr(0, at) + std::string(c.escaped) + plain.substr(at) + "\"";
      std::string out;
      AppendJsonString(out, in, c.escape_html);
      EXPECT_EQ(out, want) << c.escaped << " at " << at;
      EXPECT_EQ(JsonStringLength(in, c.escape_html), want.size());
    }
  }
}

TEST(JsonWriterTest, CompactAndIndented) {
  auto build = [](JsonWriter w) {
    w.BeginObject().Key("b").Int(-1).Key("a").BeginArray().Bool(true).Null().EndArray();
    w.Key("e").BeginObject().EndObject().Key("s").String("x").EndObject();
    return std::move(w).Take();
  };
  EXPECT_EQ(build(JsonWriter()), R"({"b":-1,"a":[true,null],"e":{},"s":"x"})");
  // Indented output puts each member on its own line, two spaces deeper per level, while the empty
  // object stays {} with no line break inside.
  EXPECT_EQ(build(JsonWriter("  ")),
            "{\n  \"b\": -1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"e\": {},\n  \"s\": \"x\"\n}");
}

// Infinity reaches the writer from input such as 1e400, which the JSON
// reader accepts; the document written must still be JSON.
TEST(JsonWriterTest, NonFiniteNumbersStayJson) {
  JsonWriter w;
  w.BeginArray()
      .Double(std::numeric_limits<double>::infinity())
      .Double(-std::numeric_limits<double>::infinity())
      .Double(std::numeric_limits<double>::quiet_NaN())
      .Double(1.5)
      .EndArray();
  EXPECT_EQ(w.str(), "[null,null,null,1.5]");
}

}  // namespace
}  // namespace parvel::base
