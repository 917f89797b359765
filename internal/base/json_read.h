// Go's member rules: one of the two JSON reading regimes (the other is
// strict_json.h).
//
// Use it for what the service's local clients send and what the contract
// layer stores: the native IPC envelope, contract requests and their
// payloads, frames, settings and the other contract records. Those peers
// were shaped by Go's encoding/json, so it reads the way Go does: exactly one
// value per input (white space around it), a member name matches a key
// exactly or, failing that, without regard to letter case (JsonKeyFoldEqual),
// a later duplicate wins, a JSON null leaves the destination as it was, a
// value of the wrong JSON type fails, integers must be written as integers,
// and unknown members are refused or ignored as the caller chooses.
//
// A record is best described once by a member table and read with
// base::ReadJson or base::FromJson (record.h). ReadJsonObject takes a member
// list for a one-off reader:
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_rules.h"

namespace parvel::base {

inline const Error ErrTrailingJSON("trailing JSON");
// The text is not JSON (the parser's reason is in the error's text).
inline const Error ErrJSONSyntax("json: syntax error");
// A number that no double holds (1e400), read into a number or raw member.
inline const Error ErrJSONNumberRange("json: number out of range");

// Parses one JSON value that white space may surround. Any other data after
// the value fails with ErrTrailingJSON; an empty input or a syntax error
// fails with the parser's own message. Invalid UTF-8 inside strings fails.
// Numbers read to the nearest double (see json_value_builder.h).
Result<boost::json::value> ParseOneJsonValue(std::string_view text);

// Parses one document after another as ParseOneJsonValue does, reusing its
// memory, for loops over many small documents: the parser, its stack and an
// arena for the values are kept, so a document costs few allocations. The
// value of a Parse stays valid until the next Parse. Not thread-safe.
class JsonValueParser {
 public:
  JsonValueParser();
  ~JsonValueParser();
  JsonValueParser(const JsonValueParser&) = delete;
  JsonValueParser& operator=(const JsonValueParser&) = delete;

  Result<const boost::json::value*> Parse(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
JsonMemberReader JsonDouble(double& out);      // any number a double holds
// Keeps the value as JSON text (compact; numbers as the parser read them).
// A value holding a number beyond the double range (1e400, which the
// parser reads as infinity) fails with ErrJSONNumberRange, as no JSON text
// could carry it on; every raw member follows this one rule.
JsonMemberReader JsonRaw(std::string& out);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_READ_H_
