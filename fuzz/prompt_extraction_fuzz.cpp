// Prompt extraction over whatever random bytes decode to: the first byte
// picks the signal (logs or traces) and the product, the rest is read as
// that signal's export request. The promises checked: no crash; every
// extracted text is valid UTF-8 within the text limit, with the product it
// was asked for; the limit on the number of prompts holds; the checks of a
// prompt's JSON and text never crash on the raw bytes either.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "internal/base/utf8.h"
#include "internal/otelreceiver/prompt_extraction.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace {

using namespace parvel::otelreceiver;

constexpr std::string_view kProducts[] = {"codex", "claude_code", "copilot"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view product = kProducts[(data[0] >> 1) % 3];

  bool truncated = false;
  const std::string bounded = boundedPromptText(body, &truncated);
  PARVEL_FUZZ_CHECK(bounded.size() <= kPromptTextLimit);
  PARVEL_FUZZ_CHECK(body.starts_with(bounded));
  (void)uniquePromptJSON(body);

  std::unique_ptr<google::protobuf::Message> request;
  if (data[0] & 1) {
    request = std::make_unique<opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>();
  } else {
    request = std::make_unique<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>();
  }
  if (!request->ParseFromArray(body.data(), static_cast<int>(body.size()))) return 0;
  constexpr size_t kLimit = 4;
  const auto prompts = extractPromptContent(product, *request, kLimit);
  PARVEL_FUZZ_CHECK(prompts.size() <= kLimit);
  for (const auto& p : prompts) {
    PARVEL_FUZZ_CHECK(p.Product == product);
    PARVEL_FUZZ_CHECK(p.Input.size() <= kPromptTextLimit && p.Output.size() <= kPromptTextLimit);
    PARVEL_FUZZ_CHECK(parvel::base::ValidUtf8(p.Input) && parvel::base::ValidUtf8(p.Output));
  }
  return 0;
}
