// The tray's readers of the tools replies: the first byte picks the status
// payload (with its connector snapshots), the configure preview (with its
// changes) or the apply response (with its results). A reply read writes as
// JSON that reads back to the same text, and what the view makes of it (the
// rows, the confirmation, the outcomes) is the same before and after.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/tools_records.h"
#include "fuzz/replay.h"
#include "internal/base/json_read.h"

namespace {

using namespace parvel;
using namespace parvel::app::screens;

// The reply read, and what its written form reads back to; nullopt when
// the reply is refused.
template <typename T>
std::optional<std::pair<T, T>> RoundTrip(base::Result<T> (*decode)(std::string_view),
                                         std::string_view text) {
  auto first = decode(text);
  if (!first) return std::nullopt;
  const std::string written = base::ToJson(*first);
  PARVEL_FUZZ_CHECK(base::ParseOneJsonValue(written).has_value());
  auto second = decode(written);
  PARVEL_FUZZ_CHECK(second.has_value());
  PARVEL_FUZZ_CHECK(base::ToJson(*second) == written);
  return std::pair(std::move(*first), std::move(*second));
}

void Status(std::string_view text) {
  auto read = RoundTrip(DecodeToolsStatusPayload, text);
  if (!read) return;
  const auto& [first, second] = *read;
  const std::vector<ToolsConnectorRow> rows = ToolsConnectorRow::Rows(first);
  PARVEL_FUZZ_CHECK(rows == ToolsConnectorRow::Rows(second));
  for (const ToolsConnectorRow& row : rows) {
    PARVEL_FUZZ_CHECK(!row.status.empty() && !row.system_image.empty());
  }
  const std::vector<std::string> ids{std::string(kCodexID), std::string(kCopilotID)};
  PARVEL_FUZZ_CHECK(first.ConfirmsConfiguration(ids) == second.ConfirmsConfiguration(ids));
}

void Preview(std::string_view text) {
  auto read = RoundTrip(DecodeConnectorPreview, text);
  if (read) PARVEL_FUZZ_CHECK(read->first == read->second);
}

void Apply(std::string_view text) {
  auto read = RoundTrip(DecodeConnectorApplyResponse, text);
  if (!read) return;
  PARVEL_FUZZ_CHECK(read->first == read->second);
  for (size_t i = 0; i < read->first.results.size(); ++i) {
    PARVEL_FUZZ_CHECK(read->first.results[i].Succeeded() == read->second.results[i].Succeeded());
  }
}

constexpr fuzz::Reader kReaders[] = {Status, Preview, Apply};

}  // namespace

// Byte 0 modulo 3: status payload, preview, apply response.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunPicked(data, size, kReaders);
  return 0;
}
