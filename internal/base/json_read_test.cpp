#include "internal/base/json_read.h"

#include <gtest/gtest.h>

#include "internal/base/json_writer.h"

namespace parvel::base {
namespace {

TEST(ParseOneJsonValueTest, ExactlyOneValue) {
  struct Case {
    std::string_view text;
    bool ok;
    bool trailing;
  };
  const Case cases[] = {
      {"{}", true, false},
      {" \t\r\n{\"a\":1} \n", true, false},
      {"12", true, false},
      {"null", true, false},
      {"", false, false},
      {"   ", false, false},
      {"{} {}", false, true},
      {"{}x", false, true},
      {"12 13", false, true},
      {"{\"a\":1,}", false, false},
      {"{\"a\":\"\xff\"}", false, false},
  };
  for (const auto& c : cases) {
    auto v = ParseOneJsonValue(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) {
      EXPECT_EQ(Is(v.error(), ErrTrailingJSON), c.trailing) << c.text;
    }
  }
}

struct Record {
  std::string name;
  uint64_t count = 0;
  bool flag = false;
};

Status ReadRecord(std::string_view text, Record& r, UnknownMembers unknown = UnknownMembers::kRefuse) {
  auto v = ParseOneJsonValue(text);
  if (!v) return Fail(v.error());
  return ReadJsonObject(*v,
                        {{"name", JsonString(r.name)},
                         {"count", JsonUint(r.count)},
                         {"flag", JsonBool(r.flag)}},
                        unknown);
}

TEST(ReadJsonObjectTest, MatchesKeysLikeGo) {
  Record r;
  ASSERT_TRUE(ReadRecord(R"({"NAME":"a","Count":3,"fLaG":true})", r));
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.count, 3u);
  EXPECT_TRUE(r.flag);

  // The Kelvin sign and the long s fold into ASCII letters as Go folds them.
  EXPECT_TRUE(JsonKeyFoldEqual("\xE2\x84\xAA" "ey", "key"));
  EXPECT_TRUE(JsonKeyFoldEqual("\xC5\xBF" "tate", "state"));
  EXPECT_FALSE(JsonKeyFoldEqual("n\xC3\xA4" "me", "name"));
  EXPECT_FALSE(JsonKeyFoldEqual("name_", "name"));

  // null leaves members as they are; a later duplicate wins.
  Record kept{.name = "keep", .count = 7, .flag = true};
  ASSERT_TRUE(ReadRecord(R"({"name":null,"count":null})", kept));
  EXPECT_EQ(kept.name, "keep");
  EXPECT_EQ(kept.count, 7u);
  ASSERT_TRUE(ReadRecord("null", kept));
  Record dup;
  ASSERT_TRUE(ReadRecord(R"({"name":"first","Name":"second"})", dup));
  EXPECT_EQ(dup.name, "second");
}

TEST(ReadJsonObjectTest, RefusesWhatDoesNotFit) {
  const std::string_view refused[] = {
      R"({"other":1})",    R"({"count":-1})",  R"({"count":1.0})",
      R"({"count":1e2})",  R"({"count":"1"})", R"({"count":18446744073709551616})",
      R"({"name":1})",     R"({"flag":"true"})", "[]",
      "\"text\"",
  };
  for (auto text : refused) {
    Record r;
    EXPECT_FALSE(ReadRecord(text, r)) << text;
  }
  Record r;
  EXPECT_TRUE(ReadRecord(R"({"other":1,"count":18446744073709551615})", r, UnknownMembers::kIgnore));
  EXPECT_EQ(r.count, 18446744073709551615u);
}

// The parser reads 1e400 as infinity, which no JSON text stands for: number
// and raw members refuse it rather than write it back as Infinity (a
// fuzzing finding). 0e900 is 0, not the NaN of Boost's own reading.
TEST(ReadJsonObjectTest, NumbersBeyondTheDoubleRange) {
  const struct {
    std::string_view text;
    bool ok;
    std::string_view raw;
  } cases[] = {
      {R"({"raw":{"x":1e400},"n":1})", false, ""},
      {R"({"raw":[0,[0e900]]})", true, "[0,[0E0]]"},
      {R"({"n":-1e400})", false, ""},
      {R"({"raw":{"x":1e-400,"y":[1.5,-2]},"n":1e308})", true, R"({"x":0E0,"y":[1.5E0,-2]})"},
  };
  for (const auto& c : cases) {
    auto v = ParseOneJsonValue(c.text);
    ASSERT_TRUE(v) << c.text;
    std::string raw;
    double n = 0;
    auto st = ReadJsonObject(*v, {{"raw", JsonRaw(raw)}, {"n", JsonDouble(n)}}, UnknownMembers::kRefuse);
    EXPECT_EQ(st.has_value(), c.ok) << c.text;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), ErrJSONNumberRange)) << c.text;
    } else {
      EXPECT_EQ(raw, c.raw);
      EXPECT_TRUE(ParseOneJsonValue(raw)) << raw;
    }
  }
}

// Numbers read to the nearest double, so that the shortest text of a double
// reads back as that double (Boost's own reading can be a unit off).
TEST(ParseOneJsonValueTest, NumbersReadToTheNearestDouble) {
  for (double d : {1.1844674407370955e+20, 2.2222222222222222e+25, 0.1, 5e-324, 1.7976931348623157e308}) {
    JsonWriter w;
    w.Double(d);
    auto v = ParseOneJsonValue(w.str());
    ASSERT_TRUE(v) << w.str();
    EXPECT_EQ(v->to_number<double>(), d) << w.str();
  }
  auto big = ParseOneJsonValue("118446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->to_number<double>(), 1.1844674407370955e+20);
}

}  // namespace
}  // namespace parvel::base
