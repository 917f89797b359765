/*
 * Turns the XML form of a property list into a PlistValue tree, and offers lookups and conversions
 * over it. ParsePlist loads the text as a fragment and checks that a lone <plist> element holds
 * one value. ReadValue then dispatches on element name, recursing through ReadDictionary and
 * ReadArray with a depth count, and reads leaves through TextOf and the ParseNumber, ParseDate and
 * ParseData helpers. The first problem found returns an Invalid error up through
 * PARVEL_ASSIGN_OR_RETURN and ends the parse. ReadPlist adds a bounded file read and puts the path
 * on parse errors.
 */
#include "internal/platform/linux/plist.h"

#include <charconv>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/xml/document.h"

namespace parvel::platform::linux_os {
namespace {

// ParsePlist reads the top value at depth 1, and each dictionary or array child is read one level
// deeper. ReadValue therefore refuses an element at depth 257, which bounds the recursion.
constexpr int kMaxDepth = 256;
// 1 << 20 is 1,048,576 bytes, the most ReadPlist asks for.
constexpr size_t kMaxFileBytes = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool Blank(std::string_view s) { return Trim(s).empty(); }

base::Error Invalid(std::string_view what) {
  return base::Error(fmt::format("invalid property list: {}", what));
}

// pugixml gives CDATA sections their own node type, so both kinds must count as text for a string
// mixing the two to come out whole.
bool IsText(pugi::xml_node node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The character data of an element; an element inside it fails.
base::Result<std::string> TextOf(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (IsText(child)) {
      text += child.value();
    } else if (child.type() == pugi::node_element) {
      return base::Fail(Invalid(fmt::format("element inside <{}>", node.name())));
    }
  }
  return text;
}

// The element children of a container; text other than white space fails.
base::Result<std::vector<pugi::xml_node>> ElementsOf(pugi::xml_node node) {
  std::vector<pugi::xml_node> elements;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) {
      elements.push_back(child);
    } else if (IsText(child) && !Blank(child.value())) {
      return base::Fail(Invalid(fmt::format("text inside <{}>", node.name())));
    }
  }
  return elements;
}

// A decimal integer or real with an optional sign, white space around it.
template <typename Number>
base::Result<Number> ParseNumber(std::string_view text, std::string_view kind) {
  std::string_view digits = Trim(text);
  // from_chars takes a '-' but no '+', so one '+' is dropped first and "+7" reads as 7. The second
  // test stops "+-1" from turning into "-1" and passing.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  Number value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses whatever from_chars stops short of: as an integer, "1.5" reads 1 and
  // stops at '.', and "0x10" stops at 'x'. An int64 out of range, such as 9223372036854775808,
  // sets ec instead.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return base::Fail(Invalid(fmt::format("{} \"{}\"", kind, text)));
  }
  return value;
}

// "YYYY-MM-DDTHH:MM:SSZ", always in UTC.
base::Result<PlistValue::Date> ParseDate(std::string_view text) {
  const std::string_view t = Trim(text);
  auto number = [&](size_t pos, size_t len, int& out) {
    const auto [end, ec] = std::from_chars(t.data() + pos, t.data() + pos + len, out);
    // Each field must be consumed whole. from_chars accepts a leading '-', so the sign test keeps
    // a field like "-001" out, leaving only plain digits of the exact width.
    return ec == std::errc() && end == t.data() + pos + len && t[pos] != '-' && t[pos] != '+';
  };
  int year, month, day, hour, minute, second;
  const bool shaped = t.size() == 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' &&
                      t[13] == ':' && t[16] == ':' && t[19] == 'Z';
  if (!shaped || !number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) ||
      !number(11, 2, hour) || !number(14, 2, minute) || !number(17, 2, second)) {
    return base::Fail(Invalid(fmt::format("date \"{}\"", text)));
  }
  // ok() refuses days a month lacks: 2024-02-29 passes because 2024 is a leap year, while
  // 2024-02-30, month 13 and day 0 fail.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return base::Fail(Invalid(fmt::format("date \"{}\"", text)));
  }
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

// Standard base64, which may be broken over lines and indented.
base::Result<PlistValue::Data> ParseData(std::string_view text) {
  std::string compact;
  for (char c : text) {
    if (!IsSpace(c)) compact += c;
  }
  auto bytes = base::Base64Decode(compact);
  if (!bytes) return base::Fail(Invalid("data is not base64"));
  return PlistValue::Data{std::move(*bytes)};
}

base::Result<PlistValue> ReadValue(pugi::xml_node node, int depth);

base::Result<PlistValue> ReadDictionary(pugi::xml_node node, int depth) {
  PARVEL_ASSIGN_OR_RETURN(std::vector<pugi::xml_node> elements, ElementsOf(node));
  PlistValue::Dictionary dict;
  // Elements are taken in pairs, with a <key> at each even index and its value next. With [key,
  // string, string], the third element fails as a value without a key; a trailing <key> fails as a
  // key without a value.
  for (size_t i = 0; i < elements.size(); i += 2) {
    if (std::string_view(elements[i].name()) != "key") {
      return base::Fail(Invalid("dictionary value without a key"));
    }
    if (i + 1 >= elements.size()) return base::Fail(Invalid("dictionary key without a value"));
    PARVEL_ASSIGN_OR_RETURN(std::string key, TextOf(elements[i]));
    PARVEL_ASSIGN_OR_RETURN(PlistValue value, ReadValue(elements[i + 1], depth + 1));
    // When the key exists, try_emplace leaves the stored entry as it was, so at->first names that
    // key in the error. Each dictionary has its own map, so a key may recur in a nested
    // dictionary.
    const auto [at, added] = dict.try_emplace(std::move(key), std::move(value));
    if (!added) return base::Fail(Invalid(fmt::format("key \"{}\" given twice", at->first)));
  }
  return PlistValue(std::move(dict));
}

base::Result<PlistValue> ReadArray(pugi::xml_node node, int depth) {
  PARVEL_ASSIGN_OR_RETURN(std::vector<pugi::xml_node> elements, ElementsOf(node));
  PlistValue::Array array;
  array.reserve(elements.size());
  for (pugi::xml_node element : elements) {
    PARVEL_ASSIGN_OR_RETURN(PlistValue value, ReadValue(element, depth + 1));
    array.push_back(std::move(value));
  }
  return PlistValue(std::move(array));
}

base::Result<PlistValue> ReadValue(pugi::xml_node node, int depth) {
  if (depth > kMaxDepth) return base::Fail(Invalid("nested too deeply"));
  const std::string_view name = node.name();
  if (name == "dict") return ReadDictionary(node, depth);
  if (name == "array") return ReadArray(node, depth);
  // Text is read before the leaf kind is known, so an element inside any leaf fails here. This
  // includes <true/> and an unknown element, whose error then names the inner element rather than
  // the unknown one.
  PARVEL_ASSIGN_OR_RETURN(std::string text, TextOf(node));
  // A string keeps its white space; only numbers and dates are trimmed.
  if (name == "string") return PlistValue(std::move(text));
  if (name == "integer") {
    PARVEL_ASSIGN_OR_RETURN(int64_t value, ParseNumber<int64_t>(text, "integer"));
    return PlistValue(value);
  }
  if (name == "real") {
    PARVEL_ASSIGN_OR_RETURN(double value, ParseNumber<double>(text, "real"));
    return PlistValue(value);
  }
  if (name == "true" || name == "false") {
    if (!Blank(text)) return base::Fail(Invalid(fmt::format("text inside <{}>", name)));
    return PlistValue(name == "true");
  }
  if (name == "date") {
    PARVEL_ASSIGN_OR_RETURN(PlistValue::Date value, ParseDate(text));
    return PlistValue(value);
  }
  if (name == "data") {
    PARVEL_ASSIGN_OR_RETURN(PlistValue::Data value, ParseData(text));
    return PlistValue(std::move(value));
  }
  return base::Fail(Invalid(fmt::format("unknown element <{}>", name)));
}

}  // namespace

const PlistValue* PlistValue::Find(std::string_view key) const {
  const Dictionary* dict = AsDictionary();
  if (dict == nullptr) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

const std::string* PlistValue::FindString(std::string_view key) const {
  const PlistValue* value = Find(key);
  return value == nullptr ? nullptr : value->AsString();
}

base::Result<PlistValue> ParsePlist(std::string_view xml) {
  // White space inside <string> is part of the text. Only XML's own
  // entities are expanded; a DOCTYPE is skipped, never fetched. Read as a
  // fragment, so that what stands beside <plist> stays in the tree to be
  // checked.
  pugi::xml_document doc;
  auto loaded = xml::Load(xml, pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment,
                          pugi::encoding_auto, doc);
  if (!loaded) return base::Fail(Invalid(loaded.error().Text()));
  pugi::xml_node root;
  // The first element becomes root. Any other top-level node that is not blank pcdata fails, so a
  // second element, non-blank text, or a CDATA section is refused.
  for (pugi::xml_node node : doc.children()) {
    if (node.type() == pugi::node_element && !root) {
      root = node;
    } else if (node.type() != pugi::node_pcdata || !Blank(node.value())) {
      return base::Fail(Invalid("more than the <plist> element"));
    }
  }
  // With no element at all, root stays null and its name is empty, so this reports the missing
  // <plist>.
  if (std::string_view(root.name()) != "plist") return base::Fail(Invalid("no <plist> element"));
  PARVEL_ASSIGN_OR_RETURN(std::vector<pugi::xml_node> elements, ElementsOf(root));
  if (elements.size() != 1) return base::Fail(Invalid("<plist> must hold exactly one value"));
  return ReadValue(elements.front(), 1);
}

base::Result<PlistValue> ReadPlist(const std::string& path) {
  // A read error is returned unwrapped, so its kind, such as not-exist, stays visible; only parse
  // errors get the path added.
  PARVEL_ASSIGN_OR_RETURN(std::string xml, base::ReadFileNoFollow(path, kMaxFileBytes));
  auto plist = ParsePlist(xml);
  if (!plist) return base::Fail(base::Wrap(plist.error(), path));
  return plist;
}

bool HasText(const PlistValue& dict, std::string_view key, std::string_view want) {
  const std::string* text = dict.FindString(key);
  return text != nullptr && *text == want;
}

// Only true, integer 1 and real 1.0 give true. Integer 2, real 0.5, the string "YES" and a missing
// value all give false.
bool ConvertsToTrue(const PlistValue* value) {
  if (value == nullptr) return false;
  if (auto flag = value->AsBoolean()) return *flag;
  if (auto integer = value->AsInteger()) return *integer == 1;
  if (auto real = value->AsReal()) return *real == 1.0;
  return false;
}

// Worked through: 900.0 gives 900. 0.5 casts to 0, which reads back as 0.0 and differs, so it
// gives nullopt. -0.0 casts to 0 and compares equal, giving 0.
std::optional<int64_t> ExactInteger(const PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  if (auto integer = value->AsInteger()) return *integer;
  if (auto flag = value->AsBoolean()) return *flag ? 1 : 0;
  if (auto real = value->AsReal()) {
    // The range check comes first: converting a real outside 64 bits is
    // undefined. -2^63 is exact; 2^63 is not in range.
    constexpr double kLimit = 9223372036854775808.0;
    // The test is written as a negation so that NaN, for which every comparison is false, is
    // refused too; infinity fails the bound.
    if (!(*real >= -kLimit && *real < kLimit)) return std::nullopt;
    const auto integer = static_cast<int64_t>(*real);
    if (static_cast<double>(integer) != *real) return std::nullopt;
    return integer;
  }
  return std::nullopt;
}

// Unlike ExactInteger, no conversion is made, so true and real 1.0 both give nullopt.
std::optional<int64_t> IntegerTypeCode(const PlistValue* value) {
  if (value == nullptr) return std::nullopt;
  return value->AsInteger();
}

}  // namespace parvel::platform::linux_os
