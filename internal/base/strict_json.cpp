#include "internal/base/strict_json.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "internal/base/json_value_builder.h"
#include "internal/base/lower_case.h"
#include "internal/base/utf8.h"

namespace parvel::base {
namespace {

namespace json = boost::json;

// The value of the four hexadecimal digits of a \u escape at s[i] (the
// backslash), or -1.
int EscapeValue(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Builds the value while checking the strict rules the tokenizer cannot.
class StrictHandler : public JsonValueBuilder {
 public:
  // Both a broken rule and a syntax error stop the parser with an error code; this flag tells the
  // two apart.
  bool refused() const { return refused_; }

  bool on_array_begin(json::error_code& ec) {
    if (!Enter(ec)) return false;
    // Arrays push an empty entry so that names_ keeps one entry per open container and Leave can
    // always pop.
    names_.emplace_back(std::nullopt);
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code& ec) {
    Leave();
    return JsonValueBuilder::on_array_end(n, ec);
  }
  bool on_object_begin(json::error_code& ec) {
    if (!Enter(ec)) return false;
    names_.emplace_back(std::unordered_set<std::string>());
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code& ec) {
    Leave();
    return JsonValueBuilder::on_object_end(n, ec);
  }
  bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
    return Scalar(ec) && JsonValueBuilder::on_string_part(s, n, ec);
  }
  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    return Scalar(ec) && JsonValueBuilder::on_string(s, n, ec);
  }
  bool on_key_part(json::string_view s, std::size_t n, json::error_code& ec) {
    // A key can arrive in several parts, so the parts are collected until on_key delivers the last
    // one.
    key_.append(s.data(), s.size());
    return JsonValueBuilder::on_key_part(s, n, ec);
  }
  bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
    key_.append(s.data(), s.size());
    auto& names = names_.back();
    // Names are folded before insertion, so "a" and "A" collide. insert reports false for a
    // repeat, which is then refused.
    bool fresh = names && names->insert(FoldJSONName(key_)).second;
    key_.clear();
    if (!fresh) return Refuse(ec);
    return JsonValueBuilder::on_key(s, n, ec);
  }
  bool on_number_part(json::string_view s, json::error_code& ec) {
    return Scalar(ec) && JsonValueBuilder::on_number_part(s, ec);
  }
  bool on_int64(std::int64_t v, json::string_view s, json::error_code& ec) {
    return Scalar(ec) && JsonValueBuilder::on_int64(v, s, ec);
  }
  bool on_uint64(std::uint64_t v, json::string_view s, json::error_code& ec) {
    return Scalar(ec) && JsonValueBuilder::on_uint64(v, s, ec);
  }
  bool on_double(double v, json::string_view s, json::error_code& ec) {
    return Scalar(ec) && JsonValueBuilder::on_double(v, s, ec);
  }
  bool on_bool(bool v, json::error_code& ec) { return Scalar(ec) && JsonValueBuilder::on_bool(v, ec); }
  bool on_null(json::error_code& ec) { return Scalar(ec) && JsonValueBuilder::on_null(ec); }

 private:
  bool Refuse(json::error_code& ec) {
    refused_ = true;
    // Any error code stops the parser. DecodeStrictJSON reads refused_, not this code, to pick the
    // caller's error.
    ec = json::error::exception;
    return false;
  }
  // depth_ counts open containers. The 65th nested array opens at depth_ 64 and is allowed; the
  // 66th array, or a scalar inside 65 arrays, meets depth_ 65 and is refused.
  bool Scalar(json::error_code& ec) { return depth_ > kStrictJSONMaxDepth ? Refuse(ec) : true; }
  bool Enter(json::error_code& ec) {
    if (!Scalar(ec)) return false;
    ++depth_;
    return true;
  }
  void Leave() {
    --depth_;
    names_.pop_back();
  }

  int depth_ = 0;
  // Folded member names per open container; arrays hold none.
  std::vector<std::optional<std::unordered_set<std::string>>> names_;
  std::string key_;
  bool refused_ = false;
};

json::parse_options StrictOptions() {
  json::parse_options opt;
  // Our own depth rule refuses first; the tokenizer's limit only has to be
  // above it.
  opt.max_depth = kStrictJSONMaxDepth + 2;
  return opt;
}

}  // namespace

bool ValidJSONUnicode(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks an invalid UTF-8 sequence at i. Escapes are inspected only where a
    // backslash starts a sequence.
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    if (s[i] != '\\') {
      i += n;
      continue;
    }
    // A backslash that ends the text has no escape letter after it.
    if (i + 1 >= s.size()) return false;
    if (s[i + 1] != 'u') {
      // Any other escape is one character long; the tokenizer judges it.
      i += 2;
      continue;
    }
    int v = EscapeValue(s, i);
    if (v < 0) return false;
    // The branch below consumes a valid pair as one unit, so a low surrogate seen here stands
    // alone.
    if (v >= 0xDC00 && v <= 0xDFFF) return false;
    if (v >= 0xD800 && v <= 0xDBFF) {
      int low = EscapeValue(s, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 12;
      continue;
    }
    i += 6;
  }
  return true;
}

Result<json::value> DecodeStrictJSON(std::string_view bytes, const Error& refusal) {
  if (!ValidJSONUnicode(bytes)) return Fail(refusal);
  json::basic_parser<StrictHandler> parser(StrictOptions());
  json::error_code ec;
  size_t used = parser.write_some(false, bytes.data(), bytes.size(), ec);
  // A refusal also sets ec, so it is checked first to return the caller's error rather than a
  // "json:" one.
  if (parser.handler().refused()) return Fail(refusal);
  // A second value (or anything else) after the first one.
  if (ec == json::error::extra_data) return Fail(refusal);
  if (ec) return Fail(Error(fmt::format("json: {}", ec.message())));
  // std::min keeps substr from throwing if used were ever past the end. Anything but white space
  // after the value is refused.
  if (!IsJsonWhitespace(bytes.substr(std::min(used, bytes.size())))) return Fail(refusal);
  return parser.handler().Release();
}

bool HasExactMembers(const json::value& v, std::span<const std::string_view> names) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return false;
  // Keys are sorted and de-duplicated to count distinct names. If the count equals names.size()
  // and every listed name is present exactly as spelled, no other name can exist; {"a":1,"B":2}
  // fails because "b" is not found.
  std::vector<std::string_view> distinct;
  for (const auto& member : *obj) distinct.push_back(member.key());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() != names.size()) return false;
  for (std::string_view name : names) {
    const json::value* member = obj->if_contains(name);
    if (member == nullptr || member->is_null()) return false;
  }
  return true;
}

// Unicode lower-casing, not ASCII, so the Kelvin sign and "k" fold to the same name.
std::string FoldJSONName(std::string_view name) { return ToLowerUnicode(name); }

const json::value* FindJSONMember(const json::value& v, std::string_view name) {
  const json::object* obj = v.if_object();
  if (obj == nullptr) return nullptr;
  for (const auto& member : *obj) {
    // Match returns 0 when the key matches name; Read below treats the candidate count as no
    // match.
    if (JsonReadRules::Strict().Match(member.key(), 1, [name](size_t) { return name; }) == 0) {
      return &member.value();
    }
  }
  return nullptr;
}

Result<JSONRecord> JSONRecord::Read(const json::value& v, std::span<const std::string_view> names) {
  JSONRecord rec;
  // A null value reads as a record with no members, so every getter leaves its output unchanged.
  if (v.is_null()) return rec;
  const json::object* obj = v.if_object();
  if (obj == nullptr) return Fail(ErrJSONType);
  const JsonReadRules rules = JsonReadRules::Strict();
  auto name = [names](size_t i) { return names[i]; };
  for (const auto& member : *obj) {
    const size_t i = rules.Match(member.key(), names.size(), name);
    // Match returns names.size() when no name matches, so one unknown key fails the whole read.
    if (i == names.size()) return Fail(ErrJSONUnknownMember);
    // Stores the record's own spelling with a pointer into v, so both v and names must outlive the
    // record.
    rec.members_.emplace_back(names[i], &member.value());
  }
  return rec;
}

const json::value* JSONRecord::Get(std::string_view name) const {
  for (const auto& [n, v] : members_) {
    // Compared exactly: a getter must pass the name as spelled in the list given to Read.
    if (n == name) return v;
  }
  return nullptr;
}

template <typename T>
Status JSONRecord::Scalar(std::string_view name, T& out) const {
  const json::value* v = Get(name);
  // An absent or null member returns Ok without calling JsonValueTo, so out is left as it was.
  if (v == nullptr || v->is_null() || JsonValueTo(*v, out)) return Ok();
  return Fail(ErrJSONType);
}

Status JSONRecord::String(std::string_view name, std::string& out) const {
  return Scalar(name, out);
}
Status JSONRecord::Int64(std::string_view name, int64_t& out) const { return Scalar(name, out); }
Status JSONRecord::Uint64(std::string_view name, uint64_t& out) const { return Scalar(name, out); }
Status JSONRecord::Bool(std::string_view name, bool& out) const { return Scalar(name, out); }

}  // namespace parvel::base
