// The outbox's privacy check: no stored document may carry a key that names
// prompt text, file contents, tool input or output, or secrets.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

#include "internal/base/lower_case.h"
#include "internal/storage/outbox.h"

namespace parvel::storage {

namespace {

constexpr std::array<std::string_view, 10> kForbiddenKeys = {
    "prompt", "response", "file_path", "source_path", "file_content",
    "tool_arguments", "tool_output", "credential", "secret", "environment_value",
};

// Deep enough for any document the service builds; deeper input is refused.
constexpr size_t kMaxDepth = 10000;

bool IsForbiddenKey(std::string_view key) {
  std::string lowered = base::ToLowerUnicode(key);
  for (std::string_view forbidden : kForbiddenKeys) {
    if (lowered == forbidden) return true;
  }
  return false;
}

// Sees every key of the document as the parser reads it, so a key repeated
// inside one object is checked in each of its places (a decoded tree would
// keep only one of them, while the stored bytes keep all).
struct KeyChecker {
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  std::string key;
  bool forbidden = false;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t, boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t, boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code& ec) {
    key.append(s.data(), s.size());
    if (IsForbiddenKey(key)) {
      forbidden = true;
      ec = boost::json::error::extra_data;  // stops the parse
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

}  // namespace

bool ContainsForbiddenPayload(std::string_view payload) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<KeyChecker> parser(options);
  boost::json::error_code ec;
  size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (ec || parser.handler().forbidden) return true;  // not JSON, or a forbidden key
  return used != payload.size() || !parser.done();
}

}  // namespace parvel::storage
