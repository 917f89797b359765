/*
 * Tests ParseJsonNode and WriteJsonNode. The cases check four things: number text is kept as
 * written, members are written in byte order of their keys and the last duplicate wins, escapes in
 * strings and keys are decoded, and bad inputs fail. Among the failures, only data after the value
 * reports ErrTrailingJSON.
 */
#include "internal/base/json_node.h"

#include <gtest/gtest.h>

#include "internal/base/json_read.h"

namespace parvel::base {
namespace {

// Writes node with a two-space indent and returns the text taken from the writer.
std::string Indented(const JsonNode& node) {
  JsonWriter w("  ");
  WriteJsonNode(w, node);
  return std::move(w).Take();
}

TEST(JsonNodeTest, NumbersKeepTheirTextAndMembersSortByBytes) {
  auto doc = ParseJsonNode(
      R"( {"z": [1.50, 5.0, -0, 1e400, 100000000000000000000000, 5E+0], "B": "<&>",)"
      R"( "a": {"k": true, "j": null, "e": {}, "l": []}, "\u00e9": 1} )");
  ASSERT_TRUE(doc) << doc.error().Text();
  // "B" sorts before "a" because 0x42 is below 0x61, and "é" comes last because its first UTF-8
  // byte, 0xC3, is above every ASCII byte. 1e400 and the 24-digit integer survive as their text,
  // which a double could not hold.
  EXPECT_EQ(Indented(*doc),
            "{\n"
            "  \"B\": \"\\u003c\\u0026\\u003e\",\n"
            "  \"a\": {\n"
            "    \"e\": {},\n"
            "    \"j\": null,\n"
            "    \"k\": true,\n"
            "    \"l\": []\n"
            "  },\n"
            "  \"z\": [\n"
            "    1.50,\n"
            "    5.0,\n"
            "    -0,\n"
            "    1e400,\n"
            "    100000000000000000000000,\n"
            "    5E+0\n"
            "  ],\n"
            "  \"é\": 1\n"
            "}");
  EXPECT_EQ(doc->if_object()->at("z").if_array()->at(1).if_number()->text, "5.0");
}

TEST(JsonNodeTest, RepeatedMemberKeepsTheLastValue) {
  auto doc = ParseJsonNode(R"({"a": 1, "b": {"x": 1}, "a": {"n": 2}, "b": "s"})");
  ASSERT_TRUE(doc);
  JsonWriter w;
  WriteJsonNode(w, *doc);
  // A default JsonWriter writes compact text. The later value replaces the earlier one even when
  // its type differs, object for number and string for object.
  EXPECT_EQ(w.str(), R"({"a":{"n":2},"b":"s"})");
}

TEST(JsonNodeTest, StringsAndKeysReadWhole) {
  auto doc = ParseJsonNode(R"(["a\"\\\/\b\f\n\r\t\u0000\ud83d\ude00", {"k\u0041": "v"}])");
  ASSERT_TRUE(doc) << doc.error().Text();
  const auto& array = *doc->if_array();
  // The length 14 is given so the embedded NUL counts: ten one-byte characters, then the surrogate
  // pair decoded into one four-byte UTF-8 code point.
  EXPECT_EQ(*array[0].if_string(), std::string("a\"\\/\b\f\n\r\t\0\xF0\x9F\x98\x80", 14));
  EXPECT_EQ(*array[1].if_object()->at("kA").if_string(), "v");
}

TEST(JsonNodeTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    bool trailing;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"white space only", " \n\t", false},
      {"two values", R"({} {})", true},
      {"trailing text", R"({"a":1} x)", true},
      {"bad syntax", R"({"a":})", false},
      {"trailing comma", R"([1,])", false},
      {"comment", "[1] // c", true},
      {"invalid UTF-8", "[\"\xff\"]", false},
      {"too deep", std::string(kJsonNodeMaxDepth + 1, '[') + std::string(kJsonNodeMaxDepth + 1, ']'),
       false},
  };
  for (const auto& c : cases) {
    auto doc = ParseJsonNode(c.text);
    ASSERT_FALSE(doc) << c.name;
    // Only cases marked trailing may fail with ErrTrailingJSON; syntax, UTF-8 and depth failures
    // must report another error.
    EXPECT_EQ(Is(doc.error(), ErrTrailingJSON), c.trailing) << c.name << ": " << doc.error().Text();
  }
  // Exactly kJsonNodeMaxDepth levels are accepted, the bound the case above exceeds by one.
  std::string deepest = std::string(kJsonNodeMaxDepth, '[') + std::string(kJsonNodeMaxDepth, ']');
  EXPECT_TRUE(ParseJsonNode(deepest));
}

}  // namespace
}  // namespace parvel::base
