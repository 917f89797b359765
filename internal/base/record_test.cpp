/*
 * Tests for member tables, built around one record, Outer, that has a member of every form:
 * numbers, text, optional lists, raw JSON, nested described records, a map and a form of its own
 * (YesNo). The tests check write order and omit rules, round trips under Go's rules and the strict
 * regime, how null is read, type errors with their exact Go error text, unknown members at any
 * depth, key folding, NoMembers, and a record that writes itself. Filled() supplies the values
 * shared by the write and round-trip tests.
 */
#include "internal/base/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace parvel::base {
namespace {

struct Inner {
  std::string name;
  int32_t count = 0;
  bool operator==(const Inner&) const = default;

  static constexpr auto JsonMembers() {
    // name is always written and count only when nonzero, so Inner{} writes {"name":""} and
    // Inner{"m",0} writes {"name":"m"}.
    return MemberTable(Member("name", &Inner::name), Member("count", &Inner::count, kOmitEmpty));
  }
};

// Writes itself and has no table: it can be written, not read.
struct Legacy {
  int value = 0;
};
// Argument-dependent lookup finds this in the test namespace, so WriteValue can write Legacy;
// Legacy has no JsonMembers, so reading it would not compile.
void WriteJson(JsonWriter& w, const Legacy& l) {
  w.BeginObject().Key("legacy").Int(l.value).EndObject();
}

// A form of the record's own: a flag written as "yes" or "no".
struct YesNo {
  static void Write(JsonWriter& w, bool v) { w.String(v ? "yes" : "no"); }
  // Only the strings "yes" and "no" are accepted, so a JSON null here is a type error, unlike a
  // plain bool member, where null leaves the value as it was.
  static Status Read(const boost::json::value& in, bool& out, const JsonReadRules& rules) {
    const boost::json::string* s = in.if_string();
    if (s != nullptr && (*s == "yes" || *s == "no")) {
      out = *s == "yes";
      return Ok();
    }
    return rules.TypeError("yes or no", in);
  }
  // Empty is consulted only under kOmitEmpty; "confirmed" has no kOmitEmpty, so false is still
  // written as "no".
  static bool Empty(bool v) { return !v; }
};

struct Outer {
  uint32_t schema_version = 0;
  std::string text;
  int64_t delta = 0;
  double ratio = 0;
  bool on = false;
  std::string note;
  uint64_t size = 0;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::vector<std::string>> extra;
  std::string payload;
  std::string detail;
  Inner inner;
  std::optional<Inner> maybe;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  std::vector<double> samples;
  bool confirmed = false;
  std::string kept_out;  // not part of the JSON form
  bool operator==(const Outer&) const = default;

  static constexpr auto JsonMembers() {
    return MemberTable(Member("schema_version", &Outer::schema_version),
                       Member("text", &Outer::text),
                       Member("delta", &Outer::delta),
                       Member("ratio", &Outer::ratio),
                       Member("on", &Outer::on),
                       Member("note", &Outer::note, kOmitEmpty),
                       Member("size", &Outer::size, kOmitEmpty),
                       Member("tags", &Outer::tags),
                       Member("extra", &Outer::extra, kOmitEmpty),
                       Member("payload", &Outer::payload, kRawJson),
                       Member("detail", &Outer::detail, kRawJson, kOmitEmpty),
                       Member("inner", &Outer::inner),
                       Member("maybe", &Outer::maybe, kOmitEmpty),
                       Member("items", &Outer::items, kOmitEmpty),
                       Member("labels", &Outer::labels, kOmitEmpty),
                       Member("samples", &Outer::samples),
                       Member("confirmed", &Outer::confirmed, YesNo{}));
  }
};

// Outer has 18 data members, but kept_out is not listed, so the table has 17; KeyOf is consteval,
// so naming kept_out here would fail to compile.
static_assert(Outer::JsonMembers().size() == 17);
static_assert(Outer::JsonMembers().Keys()[1] == "text");
static_assert(Outer::JsonMembers().KeyOf(&Outer::labels) == "labels");

Outer Filled() {
  Outer o;
  o.schema_version = 1;
  o.text = "a<b";
  o.delta = -3;
  o.ratio = 0.25;
  o.on = true;
  o.note = "n";
  // The largest uint64 value, which must survive being written as an unsigned integer and read
  // back.
  o.size = 18446744073709551615u;
  // Engaged but empty: with no kOmitEmpty, tags is written as [] rather than null.
  o.tags = std::vector<std::string>{};
  o.extra = std::vector<std::string>{"x"};
  o.payload = R"({"k":[1,2]})";
  // Raw JSON is written verbatim, so "detail" appears as the literal true.
  o.detail = "true";
  o.inner = {"i", 2};
  o.maybe = Inner{"m", 0};
  o.items = {{"a", 1}, {"b", 0}};
  // Inserted z first, but a std::map iterates in byte order, so the text holds "a" before "z".
  o.labels = {{"z", "1"}, {"a", "2"}};
  o.samples = {0.5, 1};
  o.confirmed = true;
  return o;
}

TEST(RecordTest, WritesInDeclaredOrderWithItsRules) {
  // Defaults: the kOmitEmpty members vanish; an empty optional (tags) and empty raw text (payload)
  // write null; an empty vector with no option (samples) writes [].
  EXPECT_EQ(ToJson(Outer{}),
            R"({"schema_version":0,"text":"","delta":0,"ratio":0,"on":false,"tags":null,)"
            R"("payload":null,"inner":{"name":""},"samples":[],"confirmed":"no"})");
  EXPECT_EQ(ToJson(Filled()),
            R"({"schema_version":1,"text":"a\u003cb","delta":-3,"ratio":0.25,"on":true,"note":"n",)"
            R"("size":18446744073709551615,"tags":[],"extra":["x"],"payload":{"k":[1,2]},)"
            R"("detail":true,"inner":{"name":"i","count":2},"maybe":{"name":"m"},)"
            R"("items":[{"name":"a","count":1},{"name":"b"}],"labels":{"a":"2","z":"1"},)"
            R"("samples":[0.5,1],"confirmed":"yes"})");

  // An optional list holding an empty list is empty too.
  Outer o;
  // An optional that holds an empty list counts as empty, so kOmitEmpty drops it.
  o.extra = std::vector<std::string>{};
  EXPECT_EQ(ToJson(o).find("extra"), std::string::npos);
}

TEST(RecordTest, ReadsBackWhatItWrites) {
  const Outer want = Filled();
  // kRefuse shows that every key written is also known when read back.
  auto go = FromJson<Outer>(ToJson(want), UnknownMembers::kRefuse);
  ASSERT_TRUE(go) << go.error().Text();
  EXPECT_EQ(*go, want);
  // The Error passed in is what the strict decoder returns when it refuses the input.
  auto strict = FromStrictJson<Outer>(ToJson(want), Error("refused"));
  ASSERT_TRUE(strict) << strict.error().Text();
  EXPECT_EQ(*strict, want);
}

TEST(RecordTest, GoRulesMatchKeysExactlyFirstThenFolded) {
  struct Pair {
    std::string lower, upper;
    static constexpr auto JsonMembers() {
      // Keys that differ only in case: an exact match takes priority, so "A" goes to upper and "a"
      // to lower.
      return MemberTable(Member("a", &Pair::lower), Member("A", &Pair::upper));
    }
  };
  Pair p;
  ASSERT_TRUE(ReadJson(*ParseOneJsonValue(R"({"A":"x","a":"y"})"), p, UnknownMembers::kRefuse));
  EXPECT_EQ(p.upper, "x");
  EXPECT_EQ(p.lower, "y");

  // "NAME" and "Count" match by folding; the later "name" overwrites because keys are read in
  // input order, giving {"later",1}.
  auto folded =
      FromJson<Inner>(R"({"NAME":"n","Count":1,"name":"later"})", UnknownMembers::kRefuse);
  ASSERT_TRUE(folded);
  EXPECT_EQ(*folded, (Inner{"later", 1}));
}

TEST(RecordTest, NullLeavesValuesAndEmptiesContainers) {
  Outer o = Filled();
  // Text, number, flag and record members keep their values under null; optionals, lists and maps
  // are emptied.
  const std::string nulls =
      R"({"text":null,"delta":null,"on":null,"tags":null,"inner":null,"maybe":null,)"
      R"("items":null,"labels":null,"samples":null})";
  ASSERT_TRUE(ReadJson(*ParseOneJsonValue(nulls), o, UnknownMembers::kRefuse));
  EXPECT_EQ(o.text, "a<b");
  EXPECT_EQ(o.delta, -3);
  EXPECT_TRUE(o.on);
  EXPECT_EQ(o.inner, (Inner{"i", 2}));
  EXPECT_FALSE(o.tags);
  EXPECT_FALSE(o.maybe);
  EXPECT_TRUE(o.items.empty());
  EXPECT_TRUE(o.labels.empty());
  EXPECT_TRUE(o.samples.empty());

  // Elements read null as their zero value, except text.
  auto items = FromJson<Outer>(R"({"items":[null],"samples":[null,1]})");
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_EQ(items->items, std::vector<Inner>{Inner{}});
  EXPECT_EQ(items->samples, (std::vector<double>{0, 1}));
  // ReadElement refuses a null text element, whether in a list or a map.
  EXPECT_FALSE(FromJson<Outer>(R"({"tags":["a",null]})"));
  EXPECT_FALSE(FromJson<Outer>(R"({"labels":{"a":null}})"));
}

TEST(RecordTest, RefusesValuesOfTheWrongType) {
  struct Case {
    const char* text;
    const char* go_error;
  };
  // Each case also fails under the strict regime, checked there only as ErrJSONType; the last case
  // fails because the top-level value is not an object.
  const Case cases[] = {
      {R"({"schema_version":-1})", "json: cannot read int64 into unsigned 32-bit integer"},
      {R"({"schema_version":4294967296})", "json: cannot read int64 into unsigned 32-bit integer"},
      {R"({"size":1.0})", "json: cannot read double into unsigned integer"},
      {R"({"delta":"1"})", "json: cannot read string into integer"},
      {R"({"delta":9223372036854775808})", "json: cannot read uint64 into integer"},
      {R"({"inner":{"count":2147483648}})", "json: cannot read int64 into 32-bit integer"},
      {R"({"on":0})", "json: cannot read int64 into bool"},
      {R"({"ratio":"0.5"})", "json: cannot read string into number"},
      {R"({"tags":"a"})", "json: cannot read string into array"},
      {R"({"tags":[1]})", "json: cannot read int64 into string"},
      {R"({"labels":[]})", "json: cannot read array into object"},
      {R"({"inner":[]})", "json: cannot read array into object"},
      {R"({"confirmed":true})", "json: cannot read bool into yes or no"},
      {"[]", "json: cannot read array into object"},
  };
  for (const auto& c : cases) {
    auto go = FromJson<Outer>(c.text);
    ASSERT_FALSE(go) << c.text;
    EXPECT_EQ(go.error().Text(), c.go_error) << c.text;
    auto strict = FromStrictJson<Outer>(c.text, Error("refused"));
    ASSERT_FALSE(strict) << c.text;
    EXPECT_TRUE(Is(strict.error(), ErrJSONType)) << c.text;
  }
}

TEST(RecordTest, UnknownMembersAtEveryDepth) {
  // The rules are passed down to nested records and to the records inside lists, so a stray key is
  // caught at each level.
  for (const char* text : {R"({"surprise":1})",
                           R"({"inner":{"name":"x","surprise":1}})",
                           R"({"items":[{"surprise":1}]})"}) {
    auto refused = FromJson<Outer>(text, UnknownMembers::kRefuse);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().Text(), R"(json: unknown field "surprise")");
    EXPECT_TRUE(FromJson<Outer>(text, UnknownMembers::kIgnore)) << text;
    auto strict = FromStrictJson<Outer>(text, Error("refused"));
    ASSERT_FALSE(strict) << text;
    EXPECT_TRUE(Is(strict.error(), ErrJSONUnknownMember)) << text;
  }
  // The strict regime refuses an unknown member before it looks at any value.
  auto strict = FromStrictJson<Outer>(R"({"delta":"x","surprise":1})", Error("refused"));
  ASSERT_FALSE(strict);
  EXPECT_TRUE(Is(strict.error(), ErrJSONUnknownMember));
}

TEST(RecordTest, StrictRegimeFoldsNamesAsTheStrictDecoderDoes) {
  auto read = FromStrictJson<Inner>(R"({"NAME":"n","CoUnT":1})", Error("refused"));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Inner{"n", 1}));
  // After folding, the two keys name the same member; the strict decoder refuses the input, and
  // the error is the refusal Error passed in.
  auto repeated = FromStrictJson<Inner>(R"({"name":"n","Name":"m"})", Error("refused"));
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().Text(), "refused");
}

TEST(RecordTest, NoMembers) {
  EXPECT_EQ(ToJson(NoMembers{}), "{}");
  EXPECT_TRUE(FromJson<NoMembers>(" {} ", UnknownMembers::kRefuse));
  // Null read into a record leaves it unchanged and succeeds.
  EXPECT_TRUE(FromJson<NoMembers>("null", UnknownMembers::kRefuse));
  EXPECT_FALSE(FromJson<NoMembers>(R"({"a":1})", UnknownMembers::kRefuse));
  EXPECT_FALSE(FromJson<NoMembers>("[]", UnknownMembers::kRefuse));
}

TEST(RecordTest, WritesARecordThatWritesItself) {
  struct Holder {
    Legacy legacy;
    std::optional<Legacy> maybe;
    static constexpr auto JsonMembers() {
      return MemberTable(Member("legacy", &Holder::legacy),
                         Member("maybe", &Holder::maybe, kOmitEmpty));
    }
  };
  // maybe is empty and omitted; legacy is written through its own WriteJson.
  EXPECT_EQ(ToJson(Holder{{7}, std::nullopt}), R"({"legacy":{"legacy":7}})");
}

}  // namespace
}  // namespace parvel::base
