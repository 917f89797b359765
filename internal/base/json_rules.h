// What the two JSON readers share: how a member name is matched to a
// record's key, how a value is converted to a member's type, and what a
// failure of either is called. json_read.h (Go's member rules) and
// strict_json.h (the exact regime) are built on it, and so is the member
// table of record.h. Code outside internal/base reads JSON through those
// three headers, not through this one.
//
// Thread-compatible; nothing here keeps state.
#ifndef PARVEL_INTERNAL_BASE_JSON_RULES_H_
#define PARVEL_INTERNAL_BASE_JSON_RULES_H_

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/base/error.h"

namespace parvel::base {

// The strict regime's two refusals of a record's content.
inline const Error ErrJSONUnknownMember("json: unknown member");
inline const Error ErrJSONType("json: value of the wrong type");

enum class UnknownMembers { kRefuse, kIgnore };

// True when text holds only JSON white space.
bool IsJsonWhitespace(std::string_view text);
// text without JSON white space at either end.
std::string_view TrimJsonWhitespace(std::string_view text);

// True when key matches name (an ASCII member name) the way Go matches a
// member name that is not spelled exactly: ASCII letters without regard to
// case, and the two non-ASCII letters that fold into ASCII ones, the Kelvin
// sign and the long s.
bool JsonKeyFoldEqual(std::string_view key, std::string_view name);

// name with every code point lower-cased: the strict regime compares member
// names in this form.
std::string FoldJSONName(std::string_view name);

// The conversion of one JSON value to a member's type: true when v is a
// string (std::string), a boolean (bool), an integer written as one that is
// in T's range (integral T; 1.0 and 1e2 are not integers), or any finite
// number (double; 1e400 is not). null converts to nothing.
bool JsonValueTo(const boost::json::value& v, std::string& out);
bool JsonValueTo(const boost::json::value& v, bool& out);
bool JsonValueTo(const boost::json::value& v, double& out);
bool JsonValueTo(const boost::json::value& v, int64_t& out);
bool JsonValueTo(const boost::json::value& v, uint64_t& out);
template <typename T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int64_t> &&
         !std::is_same_v<T, uint64_t>) bool JsonValueTo(const boost::json::value& v, T& out) {
  std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t> wide = 0;
  if (!JsonValueTo(v, wide) || !std::in_range<T>(wide)) return false;
  out = static_cast<T>(wide);
  return true;
}

// The name of T's kind in a Go-style type error ("string", "unsigned
// 32-bit integer", ...).
template <typename T>
constexpr std::string_view JsonKindName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_floating_point_v<T>) return "number";
  if constexpr (std::is_same_v<T, int64_t>) return "integer";
  if constexpr (std::is_same_v<T, uint64_t>) return "unsigned integer";
  if constexpr (std::is_same_v<T, uint32_t>) return "unsigned 32-bit integer";
  if constexpr (std::is_same_v<T, int32_t>) return "32-bit integer";
  return "integer of a narrower type";
}

// The rules a record's members are read by: one of the two regimes.
//
// Go's member rules (json_read.h): a key matches a member name exactly or,
// failing that, as JsonKeyFoldEqual says; a key that matches no member is
// refused or skipped, as the caller chose; failures read "json: cannot read
// <kind> into <type>" and "json: unknown field \"<key>\"".
//
// The strict regime (strict_json.h): keys and names compare in their
// FoldJSONName forms (the strict decoder has already refused an object that
// repeats a name in that form); a key that matches no member is always
// refused; failures are ErrJSONUnknownMember and ErrJSONType.
class JsonReadRules {
 public:
  static constexpr JsonReadRules Go(UnknownMembers unknown) {
    return JsonReadRules(false, unknown);
  }
  static constexpr JsonReadRules Strict() { return JsonReadRules(true, UnknownMembers::kRefuse); }

  bool strict() const { return strict_; }

  // The index of the name that key matches among count names, name(i)
  // giving the i-th; count when none matches.
  template <typename NameAt>
  size_t Match(std::string_view key, size_t count, NameAt name) const {
    if (strict_) {
      const std::string folded = FoldJSONName(key);
      for (size_t i = 0; i < count; ++i) {
        if (FoldedNameEqual(folded, name(i))) return i;
      }
      return count;
    }
    for (size_t i = 0; i < count; ++i) {
      if (name(i) == key) return i;
    }
    for (size_t i = 0; i < count; ++i) {
      if (JsonKeyFoldEqual(key, name(i))) return i;
    }
    return count;
  }

  // For a key that matches no member: Ok when such keys are skipped,
  // otherwise the refusal.
  Status Unknown(std::string_view key) const;
  // The failure of a value of the wrong JSON type; want names the kind
  // expected.
  Status TypeError(std::string_view want, const boost::json::value& got) const;

 private:
  constexpr JsonReadRules(bool strict, UnknownMembers unknown)
      : strict_(strict), unknown_(unknown) {}
  // True when name in its folded form is folded_key.
  static bool FoldedNameEqual(std::string_view folded_key, std::string_view name);

  bool strict_;
  UnknownMembers unknown_;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_RULES_H_
