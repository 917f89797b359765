// The strict regime: one of the two JSON reading regimes (the other is
// json_read.h, Go's member rules).
//
// Use it for what the control plane and the cloud services answer (pairing
// replies, upload acknowledgements), for the claims of signed tokens, and for
// the identity records the service stores (binding, environment, login,
// organization switch): inputs where another reader of the same bytes must
// not find another value. DecodeStrictJSON accepts a document only when all
// of these hold:
//   - the bytes are valid UTF-8 and every \u escape is well formed, with
//     surrogates only as a high/low pair (ValidJSONUnicode);
//   - no object repeats a member name, compared after lower-casing, so that
//     {"a":1,"A":2} cannot smuggle a second value past a case-insensitive
//     reader;
//   - no value is nested deeper than kStrictJSONMaxDepth (the top-level
//     value is at depth 0);
//   - exactly one value, with only white space after it.
// A violation of these rules fails with the caller's refusal error, so each
// record family keeps its own error value; a plain syntax error fails with a
// "json: ..." error of its own.
//
// A record is then read from the decoded value: member names match the
// record's names without regard to letter case, a member the record does not
// know fails with ErrJSONUnknownMember, absent and null members leave the
// field as it was, a value of the wrong type fails with ErrJSONType. Describe
// the record by a member table and read it with base::ReadStrictJson or
// base::FromStrictJson (record.h); JSONRecord reads a one-off list of names:
//
//   PARVEL_ASSIGN_OR_RETURN(auto doc, base::DecodeStrictJSON(bytes, ErrMine));
//   PARVEL_ASSIGN_OR_RETURN(auto rec, base::JSONRecord::Read(doc, {"id", "n"}));
//   PARVEL_RETURN_IF_ERROR(rec.String("id", out.id));
//
// All functions are pure and thread-safe.
#ifndef PARVEL_INTERNAL_BASE_STRICT_JSON_H_
#define PARVEL_INTERNAL_BASE_STRICT_JSON_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_rules.h"

namespace parvel::base {

inline constexpr int kStrictJSONMaxDepth = 64;

// True when bytes are valid UTF-8 and every \u escape has four hexadecimal
// digits, a high surrogate is followed at once by a \u low surrogate, and no
// low surrogate stands alone. A backslash that ends the text fails.
bool ValidJSONUnicode(std::string_view bytes);

// The strict decode described above; refusal is returned for every rule
// broken.
Result<boost::json::value> DecodeStrictJSON(std::string_view bytes, const Error& refusal);

// True when v is an object whose distinct member names are exactly names,
// spelled exactly so, none of them holding null.
bool HasExactMembers(const boost::json::value& v, std::span<const std::string_view> names);
inline bool HasExactMembers(const boost::json::value& v,
                            std::initializer_list<std::string_view> names) {
  return HasExactMembers(v, std::span<const std::string_view>(names.begin(), names.size()));
}

// The member of v (an object) whose name matches name as this regime
// matches names, or nullptr.
const boost::json::value* FindJSONMember(const boost::json::value& v, std::string_view name);

class JSONRecord {
 public:
  // v must be an object, or null (then every member is absent). names must
  // outlive the record.
  static Result<JSONRecord> Read(const boost::json::value& v,
                                 std::span<const std::string_view> names);
  static Result<JSONRecord> Read(const boost::json::value& v,
                                 std::initializer_list<std::string_view> names) {
    return Read(v, std::span<const std::string_view>(names.begin(), names.size()));
  }

  // The member matched to name (one of the record's names), or nullptr.
  const boost::json::value* Get(std::string_view name) const;

  Status String(std::string_view name, std::string& out) const;
  Status Int64(std::string_view name, int64_t& out) const;
  Status Uint64(std::string_view name, uint64_t& out) const;
  Status Bool(std::string_view name, bool& out) const;

 private:
  template <typename T>
  Status Scalar(std::string_view name, T& out) const;

  std::vector<std::pair<std::string_view, const boost::json::value*>> members_;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_STRICT_JSON_H_
