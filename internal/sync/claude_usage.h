// The Claude usage enrichment of Claude Code uploads: just before an
// "otel.logs" item leaves the device, each Claude Code "api_request" log
// record gains "reasoning_token_count", the share of its output tokens
// spent on thinking, as the usage source read it from Claude Code's own
// transcripts. A record whose transcript line has not been read yet holds
// its item back until the item is 5 s old; after that it goes as it is.
//
// Enrichment never fails an upload: a payload that does not read, a record
// that does not qualify and a re-encoding that is refused all leave the
// payload's bytes as they were.
//
// Pure functions over the caller's values; the source guards its own state.
#ifndef PARVEL_INTERNAL_SYNC_CLAUDE_USAGE_H_
#define PARVEL_INTERNAL_SYNC_CLAUDE_USAGE_H_

#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/time_text.h"
#include "internal/claudeusage/source.h"
#include "internal/storage/outbox.h"
#include "opentelemetry/proto/common/v1/common.pb.h"

namespace parvel::sync {

using claudeusage::ClaudeUsageSource;

using Attributes = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;

// The value of the one attribute named key (exactly): a string as it is, a
// non-negative integer in decimal. Empty for no such attribute, for two of
// them, and for any other value.
std::string attributeText(const Attributes& attributes, std::string_view key);

// An output token count as Claude Code writes it: decimal digits, perhaps
// followed by "." and one or more zeros ("120", "120.0").
std::optional<uint64_t> claudeOutputTokens(std::string_view text);

// Whether some key, trimmed of white space, is a reasoning key.
bool hasReasoning(const Attributes& attributes);

// The enrichment of one record payload of an item.
struct ClaudeUsageEnrichment {
  // False: the item waits for its transcript line; send nothing for now.
  bool ready = true;
  // The payload to send instead, when a record gained the attribute.
  std::optional<std::string> payload;
};

// Enriches payload, the safe OTLP JSON of one record of item with the given
// signal, asking source (may be null: nothing to do) at now. Only "logs"
// records of "otel.logs" items are looked at.
ClaudeUsageEnrichment enrichClaudeUsage(ClaudeUsageSource* source, const storage::OutboxItem& item,
                                        std::string_view signal, std::string_view payload,
                                        base::Time now);

}  // namespace parvel::sync

#endif  // PARVEL_INTERNAL_SYNC_CLAUDE_USAGE_H_
