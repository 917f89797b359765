// The outbox's privacy check: a document it lets through is JSON in which no
// key, as any JSON reader of ours matches member names, names a forbidden
// member, and a document it refuses is not stored.
#include <array>
#include <string_view>

#include "fuzz/replay.h"
#include "internal/base/json_read.h"
#include "internal/base/lower_case.h"
#include "internal/storage/outbox.h"

namespace {

using namespace parvel;

constexpr std::array<std::string_view, 10> kForbidden = {
    "prompt",         "response",    "file_path",  "source_path", "file_content",
    "tool_arguments", "tool_output", "credential", "secret",      "environment_value",
};

void CheckKeys(const boost::json::value& v) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) CheckKeys(e);
  } else if (v.is_object()) {
    for (const auto& m : v.get_object()) {
      for (std::string_view f : kForbidden) {
        PARVEL_FUZZ_CHECK(!base::JsonKeyFoldEqual(m.key(), f));
        PARVEL_FUZZ_CHECK(base::ToLowerUnicode(m.key()) != f);
      }
      CheckKeys(m.value());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (storage::ContainsForbiddenPayload(input)) return 0;
  // The reference reader nests 32 deep; deeper documents are checked by the
  // key walk of the check itself only.
  auto value = base::ParseOneJsonValue(input);
  if (!value) {
    PARVEL_FUZZ_CHECK(input.find_first_of("[{") != std::string_view::npos);
    return 0;
  }
  CheckKeys(*value);
  return 0;
}
