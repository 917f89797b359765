/*
 * Adds a reasoning token count to API request log records waiting in the outbox. enrichClaudeUsage
 * reads the stored safe OTLP JSON back into an ExportLogsServiceRequest, asks the
 * ClaudeUsageSource for each qualifying record's count by request, session, output tokens and
 * time, and appends it as an attribute. Only when some record changed is the request re-encoded
 * with MarshalSafeOTLP into the result's payload; a failed lookup on a recent item clears ready
 * instead.
 */
#include "internal/sync/claude_usage.h"

#include <google/protobuf/util/json_util.h>

#include <charconv>

#include "internal/base/encoding.h"
#include "internal/base/json_node.h"
#include "internal/base/json_writer.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/safe_shape.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace parvel::sync {
namespace {

namespace pb = google::protobuf;
using opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using opentelemetry::proto::common::v1::AnyValue;
using opentelemetry::proto::logs::v1::LogRecord;

// Keys meaning a record already carries a reasoning count; hasReasoning compares them with trimmed
// keys, and the first is also the key this file adds.
constexpr std::string_view kReasoningKeys[] = {
    "reasoning_token_count",
    "gen_ai.usage.reasoning_tokens",
    "gen_ai.usage.reasoning.output_tokens",
};
// How long after an item's creation a failed lookup holds the item back rather than letting it go
// without the count.
constexpr auto kHoldBack = std::chrono::seconds(5);

// The field a JSON member names, by its JSON name or its own.
const pb::FieldDescriptor* FieldOf(const pb::Descriptor* d, std::string_view key) {
  // Linear scan accepting either spelling, so "traceId" and "trace_id" find the same field.
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->json_name() == key || f->name() == key) return f;
  }
  return nullptr;
}

// The safe JSON writes bytes (trace and span ids) as hexadecimal, where the
// protobuf JSON reader takes base64: turns every bytes value below node,
// a message of type d, into base64. False when one is not hexadecimal.
bool HexBytesToBase64(base::JsonNode& node, const pb::Descriptor* d) {
  base::JsonNode::Object* object = node.if_object();
  if (object == nullptr) return true;  // the reader refuses it
  for (auto& [key, value] : *object) {
    const pb::FieldDescriptor* f = FieldOf(d, key);
    if (f == nullptr) continue;  // the reader refuses it
    // Message fields recurse with their own descriptor; only string values of bytes fields are
    // rewritten, everything else is left for the protobuf reader to judge.
    const auto convert = [f](base::JsonNode& v) {
      if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
        return HexBytesToBase64(v, f->message_type());
      }
      if (f->type() != pb::FieldDescriptor::TYPE_BYTES || v.if_string() == nullptr) return true;
      auto bytes = base::HexDecode(*v.if_string());
      if (!bytes) return false;
      v = base::JsonNode::String(base::Base64Encode(*bytes));
      return true;
    };
    // A repeated field is converted item by item only when it holds an array.
    if (!f->is_repeated()) {
      if (!convert(value)) return false;
    } else if (base::JsonNode::Array* items = value.if_array()) {
      for (base::JsonNode& item : *items) {
        if (!convert(item)) return false;
      }
    }
  }
  return true;
}

// The logs export request of a safe OTLP JSON payload.
std::optional<ExportLogsServiceRequest> ReadLogs(std::string_view payload) {
  // Any failure in parsing, bytes conversion or the protobuf read yields nullopt, and the caller
  // then leaves the item as it was.
  auto node = base::ParseJsonNode(payload);
  if (!node || !HexBytesToBase64(*node, ExportLogsServiceRequest::descriptor())) {
    return std::nullopt;
  }
  base::JsonWriter w;
  base::WriteJsonNode(w, *node);
  ExportLogsServiceRequest request;
  if (!pb::util::JsonStringToMessage(w.str(), &request).ok()) return std::nullopt;
  return request;
}

bool IsClaudeCode(std::string_view service) {
  return service == "claude-code" || service == "claude-code-desktop";
}

}  // namespace

std::string attributeText(const Attributes& attributes, std::string_view key) {
  const AnyValue* found = nullptr;
  for (const auto& kv : attributes) {
    if (kv.key() != key) continue;
    // A key present twice is treated as absent, so an ambiguous attribute never drives a lookup.
    if (found != nullptr) return "";
    found = &kv.value();
  }
  if (found == nullptr) return "";
  switch (found->value_case()) {
    case AnyValue::kStringValue:
      return found->string_value();
    case AnyValue::kIntValue:
      // Integers are rendered in decimal only when non-negative: 42 gives "42", -1 gives ""; other
      // value kinds give "".
      return found->int_value() >= 0 ? std::to_string(found->int_value()) : "";
    default:
      return "";
  }
}

std::optional<uint64_t> claudeOutputTokens(std::string_view text) {
  std::string_view number = text;
  // A fraction is allowed only when it is all zeros: "120" and "120.00" give 120, while "120.5"
  // and "120." give nullopt.
  if (const size_t dot = text.find('.'); dot != std::string_view::npos) {
    const std::string_view fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) {
      return std::nullopt;
    }
    number = text.substr(0, dot);
  }
  uint64_t count = 0;
  const char* end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, count);
  // Also rejects an empty integer part (".0"), a sign, values beyond uint64_t and trailing
  // characters such as "12a".
  if (number.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return count;
}

bool hasReasoning(const Attributes& attributes) {
  for (const auto& kv : attributes) {
    const std::string_view key = identity::TrimSpace(kv.key());
    for (std::string_view reasoning : kReasoningKeys) {
      if (key == reasoning) return true;
    }
  }
  return false;
}

ClaudeUsageEnrichment enrichClaudeUsage(ClaudeUsageSource* source, const storage::OutboxItem& item,
                                        std::string_view signal, std::string_view payload,
                                        base::Time now) {
  ClaudeUsageEnrichment result;
  // A missing source, or anything but a logs signal for an otel.logs item, returns the default
  // result untouched.
  if (source == nullptr || item.kind != "otel.logs" || signal != "logs") return result;
  std::optional<ExportLogsServiceRequest> request = ReadLogs(payload);
  if (!request) return result;

  bool changed = false;
  for (auto& resource_logs : *request->mutable_resource_logs()) {
    const auto& resource = resource_logs.resource().attributes();
    if (!IsClaudeCode(attributeText(resource, "service.name"))) continue;
    for (auto& scope_logs : *resource_logs.mutable_scope_logs()) {
      for (LogRecord& record : *scope_logs.mutable_log_records()) {
        const auto& attributes = record.attributes();
        if (attributeText(attributes, "event.name") != "api_request" || hasReasoning(attributes)) {
          continue;
        }
        claudeusage::Query query;
        query.RequestID = attributeText(attributes, "request_id");
        const auto output = claudeOutputTokens(attributeText(attributes, "output_tokens"));
        const uint64_t time = record.time_unix_nano();
        // The upper bound keeps the later cast to int64_t non-negative; records failing any check
        // are skipped without touching ready.
        if (query.RequestID.empty() || !output || time == 0 || time >= (uint64_t{1} << 63)) {
          continue;
        }
        query.SessionID = attributeText(attributes, "session.id");
        // A record-level session.id wins; the resource's is the fallback.
        if (query.SessionID.empty()) query.SessionID = attributeText(resource, "session.id");
        query.OutputTokens = *output;
        query.At = base::Time(std::chrono::nanoseconds(static_cast<int64_t>(time)));

        const std::optional<uint64_t> thinking = source->Lookup(query);
        // A count above the output tokens is refused and handled like a failed lookup.
        if (thinking && *thinking <= *output) {
          auto* kv = record.add_attributes();
          kv->set_key("reasoning_token_count");
          kv->mutable_value()->set_string_value(std::to_string(*thinking));
          changed = true;
        } else if (!base::IsZero(item.created_at) &&
                   base::TimeBetween(item.created_at, now) < kHoldBack) {
          result.ready = false;
        }
      }
    }
  }
  if (!changed) return result;
  // A failed or empty encoding leaves the result's payload as it was, though ready may already be
  // cleared.
  auto encoded = otelreceiver::MarshalSafeOTLP("logs", *request);
  if (encoded && !encoded->empty()) result.payload = std::move(*encoded);
  return result;
}

}  // namespace parvel::sync
