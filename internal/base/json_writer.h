// A JSON writer that produces exact bytes: members in the order written,
// compact or indented, and strings escaped the way Go's encoding/json does
// (<, >, & as \u003c, \u003e, \u0026; U+2028 and U+2029 escaped; invalid
// UTF-8 replaced by U+FFFD), so that protocol JSON is byte-identical to what
// peers expect. Not thread-safe; one writer builds one document.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("status"); w.String("stored");
//   w.EndObject();
//   std::string out = std::move(w).Take();
#ifndef PARVEL_INTERNAL_BASE_JSON_WRITER_H_
#define PARVEL_INTERNAL_BASE_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parvel::base {

// Appends s as a quoted JSON string. With escape_html false, <, > and & stay
// as they are (Go's SetEscapeHTML(false)).
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = true);
// The number of bytes AppendJsonString appends for s.
size_t JsonStringLength(std::string_view s, bool escape_html = true);
// The length of the start of s that AppendJsonString copies as it is.
size_t JsonPlainLength(std::string_view s, bool escape_html = true);

class JsonWriter {
 public:
  // indent empty: compact output; otherwise each level is indented by it,
  // as Go's json.MarshalIndent(v, "", indent) does.
  explicit JsonWriter(std::string indent = {}) : indent_(std::move(indent)) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // ShortestDouble's text (shortest that reads back the same, plain from
  // 1e-6 to below 1e21, as Go writes it); null for infinity and NaN.
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // A value that is already JSON text, inserted as is.
  JsonWriter& Raw(std::string_view json);

  // Room for a document of n bytes, so that writing it copies nothing.
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void BeforeValue();
  void NewLine();

  struct Level {
    bool is_object;
    bool empty = true;
  };
  std::string indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_JSON_WRITER_H_
