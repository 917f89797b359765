// Records described once: one member table per record drives both its JSON
// writer and its reader, so that a key, an omit rule or a member added in
// one of them cannot be missed in the other.
//
// How to describe a record
//
// List the members in the order they are written, each with its JSON key,
// in a static JsonMembers() function of the record:
//
//   struct Preview {
//     uint32_t schema_version = 0;
//     std::string recovery;
//     std::optional<std::vector<std::string>> settings;
//     std::string payload;     // one JSON value, as text
//     Capability capability;   // a record described the same way
//     std::string cache_path;  // not part of the JSON form: not listed
//
//     static constexpr auto JsonMembers() {
//       using base::Member;
//       return base::MemberTable(
//           // Always written.
//           Member("schema_version", &Preview::schema_version),
//           // Omitted when empty.
//           Member("recovery", &Preview::recovery, base::kOmitEmpty),
//           // Null when absent: always written, null while it holds nothing.
//           Member("settings", &Preview::settings),
//           // Raw JSON: written as it stands, read back as the value's text.
//           Member("payload", &Preview::payload, base::kRawJson, base::kOmitEmpty),
//           // Required when read: absent or null fails.
//           Member("capability", &Preview::capability, base::kRequired));
//     }
//   };
//
// and use it:
//
//   std::string text = base::ToJson(preview);  // or base::WriteJson(w, preview)
//   base::Result<Preview> read = base::FromJson<Preview>(text);  // Go's rules
//   base::Status st = base::ReadJson(value, preview, base::UnknownMembers::kRefuse);
//   base::Status st = base::ReadStrictJson(value, preview);      // strict regime
//
// A package whose callers find WriteJson and ReadJson by argument-dependent
// lookup brings them in with `using base::WriteJson;` (and so on).
//
// Write rules
//
// - Always (the default): the key is written whatever the value; a value
//   that holds nothing is written as null: an empty std::optional, and empty
//   raw JSON text (as Go writes a nil slice or pointer).
// - kOmitEmpty: the key is left out when the value is empty: empty text,
//   false, zero, an empty std::optional, an empty list or map (also inside an
//   optional), empty raw JSON text. A record is never empty; kOmitEmpty on a
//   record member does not compile (use std::optional).
//
// Value forms
//
// The member's type decides how its value is written and read:
// std::string (a string), bool, integral types (an integer written as one,
// within the type's range), double (any number; NaN and infinities written
// as null), std::vector<T> (an array), std::optional<T> (null when empty),
// std::map<std::string, T> (an object, keys in byte order as Go writes a
// map), and described records (an object, through their own table). A
// record that is not described but has a WriteJson(JsonWriter&, const T&)
// found by argument-dependent lookup can be written, not read. Another form
// is named in the member's options:
// - kRawJson, for a std::string that holds one JSON value as text: written
//   verbatim, read back as the compact JSON text of the value (null reads as
//   "null").
// - TextForm<Codec>{}, for text that is converted on the way out and in
//   (base64 bytes, a UUID in one letter case).
// - Any type with static Write(JsonWriter&, const V&), Read(const
//   boost::json::value&, V&, const JsonReadRules&) -> Status and Empty(const
//   V&) -> bool, for a conversion of the record's own.
//
// Reading
//
// Keys are read in input order, so under Go's rules a later duplicate wins.
// A JSON null read into a record leaves it as it was; into a text, flag or
// number member it leaves the member as it was; into an optional, list or
// map it empties it. A null element of a list or map reads as the zero
// value of a number or record, as Go does, but is refused for text. Nested
// records are read under the same rules as the record that holds them.
// - Go's member rules (ReadJson, FromJson), for contract payloads and stored
//   records: see json_read.h and JsonReadRules in json_rules.h. The same
//   with exact keys (JsonReadRules::Exact) for peers that match names
//   exactly.
// - The strict regime (ReadStrictJson, FromStrictJson), for the control
//   plane's replies and the identity records: see strict_json.h. Pass it a
//   value that DecodeStrictJSON produced.
// - kRequired, under every rule: reading an object in which a required
//   member is absent or null fails (ErrJSONMissingMember), once the members
//   present have been read. Members are optional otherwise.
//
// Also
//
// - T::JsonMembers().Keys() lists the keys in order and KeyOf(&T::member)
//   gives one key (a member outside the table does not compile), for checks
//   that look at a document's names (HasExactMembers of strict_json.h).
// - NoMembers is the record without members: {} when written, and only an
//   object without members (or null) when read.
// - A member function of the record that writes or reads the record itself
//   is defined outside the class body: inside it, JsonMembers() has no
//   return type yet.
//
// A table is a constant: records, tables and these functions keep no state
// and are as thread-safe as the values passed to them.
#ifndef PARVEL_INTERNAL_BASE_RECORD_H_
#define PARVEL_INTERNAL_BASE_RECORD_H_

#include <array>
#include <boost/json/value.hpp>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_read.h"
#include "internal/base/json_rules.h"
#include "internal/base/json_writer.h"
#include "internal/base/strict_json.h"

namespace parvel::base {

// The option that leaves a member's key out when its value is empty.
struct OmitEmpty {};
inline constexpr OmitEmpty kOmitEmpty{};

// The option that makes a member required when read.
struct Required {};
inline constexpr Required kRequired{};

// A record with a member table.
template <typename T>
concept HasMemberTable = requires {
  T::JsonMembers();
};

namespace json_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <typename V>
constexpr bool kIsScalar = std::is_same_v<V, std::string> || std::is_arithmetic_v<V>;
template <typename V>
constexpr bool kIsContainer = IsVector<V>::value || IsStringMap<V>::value;

template <typename V>
void WriteValue(JsonWriter& w, const V& v);
template <typename V>
Status ReadValue(const boost::json::value& in, V& out, const JsonReadRules& rules);
template <typename V>
bool EmptyValue(const V& v);

}  // namespace json_detail

// The form of a member whose type decides how it is written and read.
struct JsonByType {
  template <typename V>
  static void Write(JsonWriter& w, const V& v) {
    json_detail::WriteValue(w, v);
  }
  template <typename V>
  static Status Read(const boost::json::value& in, V& out, const JsonReadRules& rules) {
    return json_detail::ReadValue(in, out, rules);
  }
  template <typename V>
  static bool Empty(const V& v) {
    return json_detail::EmptyValue(v);
  }
};

// The form of a std::string member that holds one JSON value as text.
struct RawJson {
  static void Write(JsonWriter& w, const std::string& text) {
    if (text.empty()) {
      w.Null();
    } else {
      w.Raw(text);
    }
  }
  static Status Read(const boost::json::value& in, std::string& out, const JsonReadRules&) {
    return JsonRaw(out)(in);
  }
  static bool Empty(const std::string& text) { return text.empty(); }
};
inline constexpr RawJson kRawJson{};

// The form of a text member (std::string, or std::optional<std::string>
// where null and absence are no value) whose JSON string is converted on
// the way out and in by Codec:
//   static std::string Encode(std::string_view value);
//   static Result<std::string> Decode(std::string_view text);
// A value other than a string or null is a type error; a text that Decode
// refuses fails with Decode's error.
template <typename Codec>
struct TextForm {
  static void Write(JsonWriter& w, const std::string& value) { w.String(Codec::Encode(value)); }
  static void Write(JsonWriter& w, const std::optional<std::string>& value) {
    if (value) {
      Write(w, *value);
    } else {
      w.Null();
    }
  }
  static Status Read(const boost::json::value& in, std::string& out, const JsonReadRules& rules) {
    if (in.is_null()) return Ok();
    const boost::json::string* text = in.if_string();
    if (text == nullptr) return rules.TypeError("string", in);
    Result<std::string> value = Codec::Decode(std::string_view(*text));
    if (!value) return std::unexpected(std::move(value).error());
    out = std::move(*value);
    return Ok();
  }
  static Status Read(const boost::json::value& in, std::optional<std::string>& out,
                     const JsonReadRules& rules) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    std::string value;
    PARVEL_RETURN_IF_ERROR(Read(in, value, rules));
    out = std::move(value);
    return Ok();
  }
  static bool Empty(const std::string& value) { return value.empty(); }
  static bool Empty(const std::optional<std::string>& value) { return !value.has_value(); }
};

// One row of a member table; made by Member().
template <typename R, typename V, typename Form, bool kOmit, bool kRequire = false>
struct RecordMember {
  using Record = R;
  static constexpr bool kRequired = kRequire;

  std::string_view key;
  V R::*member;

  void Write(JsonWriter& w, const R& record) const {
    const V& value = record.*member;
    if constexpr (kOmit) {
      if (Form::Empty(value)) return;
    }
    w.Key(key);
    Form::Write(w, value);
  }
  Status Read(const boost::json::value& in, R& record, const JsonReadRules& rules) const {
    return Form::Read(in, record.*member, rules);
  }
};

namespace json_detail {
template <typename... Options>
struct FormOf {
  using type = JsonByType;
};
template <typename O>
constexpr bool kIsRule = std::is_same_v<O, OmitEmpty> || std::is_same_v<O, Required>;
template <typename O, typename... Rest>
struct FormOf<O, Rest...> {
  using type = std::conditional_t<kIsRule<O>, typename FormOf<Rest...>::type, O>;
};
}  // namespace json_detail

// A member of a record: its JSON key, the pointer to the data member, and
// options: kOmitEmpty, kRequired, and at most one form (kRawJson or a form
// of the record's own).
template <typename R, typename V, typename... Options>
constexpr auto Member(std::string_view key, V R::*member, Options...) {
  constexpr size_t kForms = ((json_detail::kIsRule<Options> ? 0 : 1) + ... + 0);
  static_assert(kForms <= 1, "a member has at most one form");
  constexpr bool kOmit = (std::is_same_v<Options, OmitEmpty> || ...);
  constexpr bool kRequire = (std::is_same_v<Options, Required> || ...);
  using Form = typename json_detail::FormOf<Options...>::type;
  if constexpr (kOmit && std::is_same_v<Form, JsonByType>) {
    static_assert(json_detail::kIsScalar<V> || json_detail::kIsContainer<V> ||
                      json_detail::IsOptional<V>::value,
                  "a record is never empty: make the member a std::optional to omit it");
  }
  return RecordMember<R, V, Form, kOmit, kRequire>{key, member};
}

// The members of one record, in the order they are written.
template <typename... Members>
class MemberTable {
 public:
  constexpr explicit MemberTable(Members... members) : members_(members...) {}

  static constexpr size_t size() { return sizeof...(Members); }

  // The keys, in order.
  constexpr std::array<std::string_view, sizeof...(Members)> Keys() const {
    return std::apply(
        [](const auto&... m) { return std::array<std::string_view, size()>{m.key...}; }, members_);
  }

  // The key of a member of the table; naming any other member does not
  // compile.
  template <typename R, typename V>
  consteval std::string_view KeyOf(V R::*member) const {
    std::string_view key;
    std::apply([&](const auto&... m) { (Take(m, member, key), ...); }, members_);
    if (key.empty()) throw "the member is not in the table";
    return key;
  }

  template <typename R>
  void Write(JsonWriter& w, const R& record) const {
    w.BeginObject();
    std::apply([&](const auto&... m) { (m.Write(w, record), ...); }, members_);
    w.EndObject();
  }

  template <typename R>
  Status Read(const boost::json::value& in, R& record, const JsonReadRules& rules) const {
    if (in.is_null()) return Ok();
    const boost::json::object* object = in.if_object();
    if (object == nullptr) return rules.TypeError("object", in);
    const auto keys = Keys();
    auto name = [&keys](size_t i) { return keys[i]; };
    if (rules.strict()) {
      // Every key must be known before any member is read.
      for (const auto& item : *object) {
        if (rules.Match(item.key(), size(), name) == size()) return rules.Unknown(item.key());
      }
    }
    // Whether each member was last given a value other than null.
    std::array<bool, sizeof...(Members)> given{};
    for (const auto& item : *object) {
      const size_t i = rules.Match(item.key(), size(), name);
      if (i == size()) {
        PARVEL_RETURN_IF_ERROR(rules.Unknown(item.key()));
        continue;
      }
      given[i] = !item.value().is_null();
      PARVEL_RETURN_IF_ERROR(
          ReadAt(i, item.value(), record, rules, std::index_sequence_for<Members...>{}));
    }
    return CheckRequired(given, rules, std::index_sequence_for<Members...>{});
  }

 private:
  template <typename M, typename P>
  static constexpr void Take(const M& m, P member, std::string_view& key) {
    if constexpr (std::is_same_v<decltype(m.member), P>) {
      if (m.member == member) key = m.key;
    }
  }

  template <size_t... I>
  Status CheckRequired(const std::array<bool, sizeof...(Members)>& given,
                       const JsonReadRules& rules, std::index_sequence<I...>) const {
    Status st = Ok();
    ((st && std::tuple_element_t<I, std::tuple<Members...>>::kRequired && !given[I]
          ? (void)(st = rules.Missing(std::get<I>(members_).key))
          : (void)0),
     ...);
    return st;
  }

  template <typename R, size_t... I>
  Status ReadAt(size_t i, const boost::json::value& in, R& record, const JsonReadRules& rules,
                std::index_sequence<I...>) const {
    Status st = Ok();
    ((i == I ? (void)(st = std::get<I>(members_).Read(in, record, rules)) : (void)0), ...);
    return st;
  }

  std::tuple<Members...> members_;
};

// A record without members: written as {}; reading it accepts an object
// without members (or null) and refuses any member.
struct NoMembers {
  static constexpr auto JsonMembers() { return MemberTable<>(); }
};

// Writes a described record as one JSON object.
template <HasMemberTable T>
void WriteJson(JsonWriter& w, const T& record) {
  static constexpr auto kTable = T::JsonMembers();
  kTable.Write(w, record);
}

// The compact JSON text of a described record.
template <HasMemberTable T>
std::string ToJson(const T& record) {
  JsonWriter w;
  WriteJson(w, record);
  return std::move(w).Take();
}

// Reads a described record from a parsed value under the given rules.
template <HasMemberTable T>
Status ReadJson(const boost::json::value& in, T& out, const JsonReadRules& rules) {
  static constexpr auto kTable = T::JsonMembers();
  return kTable.Read(in, out, rules);
}

// Reads a described record from a parsed value under Go's member rules.
template <HasMemberTable T>
Status ReadJson(const boost::json::value& in, T& out, UnknownMembers unknown) {
  return ReadJson(in, out, JsonReadRules::Go(unknown));
}

// Parses one JSON value (ParseOneJsonValue) and reads it into a new record
// under Go's member rules.
template <HasMemberTable T>
Result<T> FromJson(std::string_view text, UnknownMembers unknown = UnknownMembers::kIgnore) {
  PARVEL_ASSIGN_OR_RETURN(boost::json::value value, ParseOneJsonValue(text));
  T out{};
  PARVEL_RETURN_IF_ERROR(ReadJson(value, out, unknown));
  return out;
}

// Reads a described record from a strictly decoded value under the strict
// regime: ErrJSONUnknownMember, ErrJSONType.
template <HasMemberTable T>
Status ReadStrictJson(const boost::json::value& in, T& out) {
  static constexpr auto kTable = T::JsonMembers();
  return kTable.Read(in, out, JsonReadRules::Strict());
}

// DecodeStrictJSON(bytes, refusal), then ReadStrictJson into a new record.
template <HasMemberTable T>
Result<T> FromStrictJson(std::string_view bytes, const Error& refusal) {
  PARVEL_ASSIGN_OR_RETURN(boost::json::value value, DecodeStrictJSON(bytes, refusal));
  T out{};
  PARVEL_RETURN_IF_ERROR(ReadStrictJson(value, out));
  return out;
}

namespace json_detail {

// A record that is not described but writes itself.
template <typename V>
concept WritesItself = requires(JsonWriter& w, const V& v) {
  WriteJson(w, v);
};

template <typename V>
void WriteValue(JsonWriter& w, const V& v) {
  if constexpr (std::is_same_v<V, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<V, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<V>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<V>) {
    w.Double(v);
  } else if constexpr (IsOptional<V>::value) {
    if (v) {
      WriteValue(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<V>::value) {
    w.BeginArray();
    for (const auto& item : v) WriteValue(w, item);
    w.EndArray();
  } else if constexpr (IsStringMap<V>::value) {
    w.BeginObject();
    for (const auto& [key, item] : v) {
      w.Key(key);
      WriteValue(w, item);
    }
    w.EndObject();
  } else if constexpr (HasMemberTable<V>) {
    base::WriteJson(w, v);
  } else {
    static_assert(WritesItself<V>, "no JSON form for this member type");
    WriteJson(w, v);
  }
}

// An element of a list or map.
template <typename V>
Status ReadElement(const boost::json::value& in, V& out, const JsonReadRules& rules) {
  if constexpr (std::is_same_v<V, std::string>) {
    if (in.is_null()) return rules.TypeError(JsonKindName<V>(), in);
  }
  return ReadValue(in, out, rules);
}

template <typename V>
Status ReadValue(const boost::json::value& in, V& out, const JsonReadRules& rules) {
  if constexpr (kIsScalar<V>) {
    if (in.is_null() || JsonValueTo(in, out)) return Ok();
    return rules.TypeError(JsonKindName<V>(), in);
  } else if constexpr (IsOptional<V>::value) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    typename V::value_type value{};
    PARVEL_RETURN_IF_ERROR(ReadValue(in, value, rules));
    out = std::move(value);
    return Ok();
  } else if constexpr (IsVector<V>::value) {
    if (in.is_null()) {
      out.clear();
      return Ok();
    }
    const boost::json::array* array = in.if_array();
    if (array == nullptr) return rules.TypeError("array", in);
    V list(array->size());
    for (size_t i = 0; i < list.size(); ++i) {
      PARVEL_RETURN_IF_ERROR(ReadElement((*array)[i], list[i], rules));
    }
    out = std::move(list);
    return Ok();
  } else if constexpr (IsStringMap<V>::value) {
    if (in.is_null()) {
      out.clear();
      return Ok();
    }
    const boost::json::object* object = in.if_object();
    if (object == nullptr) return rules.TypeError("object", in);
    V map;
    for (const auto& item : *object) {
      typename V::mapped_type value{};
      PARVEL_RETURN_IF_ERROR(ReadElement(item.value(), value, rules));
      map.insert_or_assign(std::string(item.key()), std::move(value));
    }
    out = std::move(map);
    return Ok();
  } else {
    static_assert(HasMemberTable<V>, "no JSON form to read this member type");
    static constexpr auto kTable = V::JsonMembers();
    return kTable.Read(in, out, rules);
  }
}

template <typename V>
bool EmptyValue(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || kIsContainer<V>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == V{};
  } else {
    static_assert(IsOptional<V>::value);
    if constexpr (kIsContainer<typename V::value_type>) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  }
}

}  // namespace json_detail
}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_RECORD_H_
