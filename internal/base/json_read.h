// Reading JSON the way the service's peers expect it to be read: exactly one
// value per input, and records filled member by member with the rules of
// Go's encoding/json (the clients and the stored records were shaped by it):
// a member name matches a key exactly or, failing that, without regard to
// letter case; a JSON null leaves the destination as it was; a value of the
// wrong JSON type fails; integers must be written as integers.
//
//   std::string id;
//   uint64_t version = 0;
//   auto value = ParseOneJsonValue(text);
//   if (!value) return ...;
//   Status st = ReadJsonObject(*value, {{"request_id", JsonString(id)},
//                                       {"version", JsonUint(version)}},
//                              UnknownMembers::kRefuse);
//
// Thread-compatible; nothing here keeps state.
#ifndef PARVEL_INTERNAL_BASE_JSON_READ_H_
#define PARVEL_INTERNAL_BASE_JSON_READ_H_

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_rules.h"

namespace parvel::base {

inline const Error ErrTrailingJSON("trailing JSON");

// Parses one JSON value that white space may surround. Any other data after
// the value fails with ErrTrailingJSON; an empty input or a syntax error
// fails with the parser's own message. Invalid UTF-8 inside strings fails.
Result<boost::json::value> ParseOneJsonValue(std::string_view text);

using JsonMemberReader = std::function<Status(const boost::json::value&)>;

// One member of a record: the key it is written under and how its value is
// read.
struct JsonMember {
  std::string_view key;
  JsonMemberReader read;
};

// Fills a record from an object. A JSON null is accepted and reads nothing;
// any other non-object fails. Keys are matched to members exactly first,
// then without regard to ASCII letter case (and the two non-ASCII letters
// that fold into ASCII ones, the Kelvin sign and the long s, as Go folds
// them). A key that matches no member fails with kRefuse and is skipped with
// kIgnore. Keys are taken in input order, so a later duplicate wins.
Status ReadJsonObject(const boost::json::value& value, std::initializer_list<JsonMember> members,
                      UnknownMembers unknown);
Status ReadJsonObject(const boost::json::value& value, const std::vector<JsonMember>& members,
                      UnknownMembers unknown);

// Member readers. Each accepts JSON null as "leave unchanged".
JsonMemberReader JsonString(std::string& out);
JsonMemberReader JsonBool(bool& out);
JsonMemberReader JsonUint(uint64_t& out);      // non-negative integer
JsonMemberReader JsonUint32(uint32_t& out);    // non-negative integer below 2^32
JsonMemberReader JsonInt(int64_t& out);        // integer in the signed 64-bit range
JsonMemberReader JsonDouble(double& out);      // any number
JsonMemberReader JsonStringList(std::optional<std::vector<std::string>>& out);
JsonMemberReader JsonStringMap(std::map<std::string, std::string>& out);
// Keeps the value as JSON text (compact; numbers as the parser read them).
JsonMemberReader JsonRaw(std::string& out);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_READ_H_
