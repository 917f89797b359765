// Prompt extraction: the prompt and answer texts that the assistants put in
// their telemetry, found in one export request as received (before the
// privacy filter strips them), for the prompt queue (prompt_queue.h).
//
// Each assistant reports prompts its own way, so the rules are per product:
// Claude Code and Codex in log records named by their event, Copilot in the
// spans of a completed agent turn, whose messages are JSON texts. Every rule
// that does not hold makes one record count for nothing; extraction never
// fails. Texts leave here valid UTF-8 and at most kPromptTextLimit bytes.
//
// Pure functions; thread-safe.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PROMPT_EXTRACTION_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PROMPT_EXTRACTION_H_

#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/record.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/resource/v1/resource.pb.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"

namespace parvel::otelreceiver {

// The longest input or output text kept, in bytes.
inline constexpr size_t kPromptTextLimit = 16384;
// The longest message text decoded as JSON.
inline constexpr size_t kPromptMessageJSONLimit = 1 << 20;
// The deepest a value of a decoded message text may lie below its top value.
inline constexpr int kPromptJSONMaxDepth = 32;

// The payload of a prompt item: always all eight members, in this order.
struct PromptContent {
  // The compact prompt policy that covered the capture, its project and
  // revision; empty and 0 for a prompt kept only locally.
  std::string Authorization;
  std::string ProjectID;
  int64_t Revision = 0;
  std::string Product;     // "codex", "claude_code" or "copilot"
  int64_t CapturedAt = 0;  // Unix milliseconds
  std::string Input;
  std::string Output;
  bool Truncated = false;  // input or output was cut

  bool operator==(const PromptContent&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    using R = PromptContent;
    return base::MemberTable(Member("authorization", &R::Authorization),
                             Member("projectId", &R::ProjectID), Member("revision", &R::Revision),
                             Member("product", &R::Product), Member("capturedAt", &R::CapturedAt),
                             Member("input", &R::Input), Member("output", &R::Output),
                             Member("truncated", &R::Truncated));
  }
};

// The prompts and answers of message (a logs or trace export request as
// received) of product ("codex", "claude_code", "copilot"), in message
// order, with Product, CapturedAt, Input, Output and Truncated filled. A
// limit above zero stops the scan once the list holds that many.
std::vector<PromptContent> extractPromptContent(std::string_view product,
                                                const google::protobuf::Message& message,
                                                size_t limit);

// A span that closes a Copilot chat turn.
bool completedCopilotTurn(const opentelemetry::proto::resource::v1::Resource& resource,
                          const opentelemetry::proto::common::v1::InstrumentationScope& scope,
                          const opentelemetry::proto::trace::v1::Span& span);

// The text parts of the last message of role in value (a JSON text or an
// OTLP array of messages), concatenated; empty when there is none.
std::string lastMessageText(const opentelemetry::proto::common::v1::AnyValue& value,
                            std::string_view role);

// The first JSON value of text repeats no member name within an object
// (names compared in lower case), nests no value more than
// kPromptJSONMaxDepth below the top and is well formed. What follows the
// first value is not looked at.
bool uniquePromptJSON(std::string_view text);

// text when it is valid UTF-8 of at most kPromptTextLimit bytes; a longer
// one cut to its longest valid prefix within the limit (truncated set);
// empty when it is not valid UTF-8.
std::string boundedPromptText(std::string_view text, bool* truncated);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PROMPT_EXTRACTION_H_
