/*
 * Pulls user prompt and assistant response text out of OTLP requests, one product at a time.
 * extractPromptContent reads Copilot only from trace spans that completedCopilotTurn accepts, and
 * every other product only from log records. Each record goes through readPromptRecord, which
 * indexes the attributes, checks the event name and product rules, and bounds the text. Copilot
 * messages arrive as JSON text or as OTLP values; lastMessageText picks the last message of a role
 * and joins its text parts. JSON text is first checked by uniquePromptJSON for repeated member
 * names and depth, using a handler built fresh for each parse.
 */
#include "internal/otelreceiver/prompt_extraction.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/base/json_rules.h"
#include "internal/base/time_text.h"
#include "internal/identity/text_rules.h"
#include "internal/otelreceiver/routing.h"

namespace parvel::otelreceiver {
namespace {

namespace json = boost::json;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

// A prompt or response equal to one of these markers counts as empty. A redacted record then
// yields nothing unless its other side has text.
constexpr std::string_view kRedacted[] = {"<REDACTED>", "[REDACTED]"};

// The attributes of one record by key; none when a key occurs twice.
using AttributeIndex = std::map<std::string_view, const common::AnyValue*>;

// emplace fails on a key already present, so a record with any repeated key is dropped whole
// rather than resolved in favour of one value. The keys are views into attributes, so the index
// must not outlive them.
std::optional<AttributeIndex> IndexAttributes(const Attributes& attributes) {
  AttributeIndex index;
  for (const common::KeyValue& kv : attributes) {
    if (!index.emplace(kv.key(), &kv.value()).second) return std::nullopt;
  }
  return index;
}

// The attribute's string value; none when it is absent or not a string.
std::optional<std::string_view> StringAttribute(const AttributeIndex& index, std::string_view key) {
  auto it = index.find(key);
  if (it == index.end() || it->second->value_case() != common::AnyValue::kStringValue) {
    return std::nullopt;
  }
  return it->second->string_value();
}

std::string_view StringOrEmpty(const AttributeIndex& index, std::string_view key) {
  return StringAttribute(index, key).value_or(std::string_view());
}

// Accepts a span named "invoke_agent" only when it has no agent name or abort reason, a "builtin"
// agent type, an int turn_count above 0, and exactly one finish reason equal to "stop".
bool copilotSDKTurnAttributes(const AttributeIndex& index) {
  if (index.contains("gen_ai.agent.name") || index.contains("github.copilot.abort_reason")) {
    return false;
  }
  // An absent or non-string attribute yields an empty optional, which never equals "builtin".
  if (StringAttribute(index, "github.copilot.agent.type") != "builtin") return false;
  auto turns = index.find("github.copilot.turn_count");
  if (turns == index.end() || turns->second->value_case() != common::AnyValue::kIntValue ||
      turns->second->int_value() <= 0) {
    return false;
  }
  auto reasons = index.find("gen_ai.response.finish_reasons");
  if (reasons == index.end() || reasons->second->value_case() != common::AnyValue::kArrayValue) {
    return false;
  }
  const auto& values = reasons->second->array_value().values();
  return values.size() == 1 && values[0].value_case() == common::AnyValue::kStringValue &&
         values[0].string_value() == "stop";
}

// An OTLP value as a JSON value; none for what has no JSON form (numbers,
// booleans, bytes, an absent value, a key-value list with a missing entry or
// a key given twice).
std::optional<json::value> promptValue(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return json::value(v.string_value());
    case common::AnyValue::kArrayValue: {
      json::array list;
      for (const common::AnyValue& element : v.array_value().values()) {
        std::optional<json::value> converted = promptValue(element);
        list.push_back(converted ? std::move(*converted) : json::value(nullptr));
      }
      return json::value(std::move(list));
    }
    case common::AnyValue::kKvlistValue: {
      json::object object;
      for (const common::KeyValue& kv : v.kvlist_value().values()) {
        if (!kv.has_value() || object.contains(kv.key())) return std::nullopt;
        std::optional<json::value> converted = promptValue(kv.value());
        object.emplace(kv.key(), converted ? std::move(*converted) : json::value(nullptr));
      }
      return json::value(std::move(object));
    }
    default:
      return std::nullopt;
  }
}

// The uniqueness and depth check runs before the parse, so text with repeated member names is
// refused instead of being resolved by the parser.
std::optional<json::value> decodePromptMessages(std::string_view text) {
  if (!uniquePromptJSON(text)) return std::nullopt;
  auto value = base::ParseOneJsonValue(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Checks without building anything: names per object, depth, syntax.
class UniqueNamesHandler {
 public:
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // The depth check runs before the push, so a container may open at depth kPromptJSONMaxDepth.
  // Anything inside it then sits one level deeper and is refused.
  bool on_object_begin(json::error_code& ec) {
    if (!Scalar(ec)) return false;
    names_.emplace_back(std::set<std::string>());
    return true;
  }
  bool on_object_end(size_t, json::error_code&) {
    names_.pop_back();
    return true;
  }
  bool on_array_begin(json::error_code& ec) {
    if (!Scalar(ec)) return false;
    names_.emplace_back(std::nullopt);
    return true;
  }
  bool on_array_end(size_t, json::error_code&) {
    names_.pop_back();
    return true;
  }
  // A key may arrive in several parts, so they are collected in key_ until on_key delivers the
  // last part.
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code& ec) {
    key_.append(s.data(), s.size());
    // Keys occur only inside objects, so back() holds a set here. Names are compared after
    // FoldJSONName, so two names that fold alike count as a repeat.
    const bool fresh = names_.back()->insert(base::FoldJSONName(key_)).second;
    key_.clear();
    return fresh ? true : Refuse(ec);
  }
  // String and number parts check depth too, so a scalar too deep is refused on its first part.
  bool on_string_part(json::string_view, size_t, json::error_code& ec) { return Scalar(ec); }
  bool on_string(json::string_view, size_t, json::error_code& ec) { return Scalar(ec); }
  bool on_number_part(json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_int64(int64_t, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_uint64(uint64_t, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return Scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return Scalar(ec); }
  bool on_null(json::error_code& ec) { return Scalar(ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool Refuse(json::error_code& ec) {
    // Any error code stops the parser, and uniquePromptJSON then reports false.
    ec = json::error::exception;
    return false;
  }
  // A value (or a part of one) lies as deep as the containers open around
  // it; the top value lies at depth 0.
  bool Scalar(json::error_code& ec) {
    // With names_.size() containers open, a value sits at that depth. It is refused once the depth
    // exceeds kPromptJSONMaxDepth.
    return names_.size() > static_cast<size_t>(kPromptJSONMaxDepth) ? Refuse(ec) : true;
  }

  // The member names of each open container; arrays hold none.
  std::vector<std::optional<std::set<std::string>>> names_;
  std::string key_;
};

struct Bounded {
  std::string text;
  bool truncated = false;
};

// Reads one log record or span; none when it counts for nothing.
std::optional<PromptContent> readPromptRecord(std::string_view product,
                                              const Attributes& attributes, std::string_view event,
                                              uint64_t time_ns) {
  std::optional<AttributeIndex> indexed = IndexAttributes(attributes);
  if (!indexed) return std::nullopt;
  const AttributeIndex& index = *indexed;

  std::string_view name = event;
  if (auto attribute = StringAttribute(index, "event.name"); attribute && !attribute->empty()) {
    const bool codex_prefixed =
        product == "codex" && *attribute == "codex.user_prompt" && event.starts_with("event ");
    // Two disagreeing names drop the record. The only exception is a Codex record whose event
    // starts with "event " while its attribute is "codex.user_prompt".
    if (!event.empty() && event != *attribute && !codex_prefixed) return std::nullopt;
    name = *attribute;
  }

  PromptContent content;
  content.Product = std::string(product);
  content.CapturedAt = static_cast<int64_t>(time_ns / 1000000);
  std::string input;
  std::string output;
  if (product == "codex") {
    if (name != "codex.user_prompt") return std::nullopt;
    // A Codex record with no timestamp falls back to "event.timestamp" parsed as RFC 3339 and
    // floored to milliseconds. If that fails to parse, the record is dropped.
    if (time_ns == 0) {
      auto at = base::ParseRFC3339(StringOrEmpty(index, "event.timestamp"));
      if (!at) return std::nullopt;
      content.CapturedAt =
          std::chrono::floor<std::chrono::milliseconds>(at->time_since_epoch()).count();
    }
    input = StringOrEmpty(index, "prompt");
  } else if (product == "copilot") {
    // Copilot text counts only for an "invoke_agent" operation from the "github" provider that is
    // not a child chat session.
    if (StringAttribute(index, "gen_ai.operation.name") != "invoke_agent" ||
        StringAttribute(index, "gen_ai.provider.name") != "github" ||
        index.contains("copilot_chat.parent_chat_session_id")) {
      return std::nullopt;
    }
    // Names other than "invoke_agent" (in practice the Chat span) require the Copilot Chat agent
    // name. "invoke_agent" itself must pass the SDK turn check.
    if (name != "invoke_agent") {
      if (StringAttribute(index, "gen_ai.agent.name") != "GitHub Copilot Chat") return std::nullopt;
    } else if (!copilotSDKTurnAttributes(index)) {
      return std::nullopt;
    }
    // A missing key maps to this unset value, which lastMessageText turns into "".
    static const common::AnyValue kAbsent;
    const auto message = [&](std::string_view key) -> const common::AnyValue& {
      auto it = index.find(key);
      return it == index.end() ? kAbsent : *it->second;
    };
    input = lastMessageText(message("gen_ai.input.messages"), "user");
    output = lastMessageText(message("gen_ai.output.messages"), "assistant");
  } else if (product == "claude_code") {
    // Claude Code records carry either the prompt or the response, under a plain or a
    // "claude_code."-prefixed event name.
    if (name == "user_prompt" || name == "claude_code.user_prompt") {
      input = StringOrEmpty(index, "prompt");
    } else if (name == "assistant_response" || name == "claude_code.assistant_response") {
      output = StringOrEmpty(index, "response");
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }

  for (std::string_view marker : kRedacted) {
    if (input == marker) input.clear();
    if (output == marker) output.clear();
  }
  bool cut_input = false;
  bool cut_output = false;
  // Invalid UTF-8 becomes "" here, so such text counts as empty below. Truncated is set when
  // either side was cut.
  content.Input = boundedPromptText(input, &cut_input);
  content.Output = boundedPromptText(output, &cut_output);
  content.Truncated = cut_input || cut_output;
  // A record needs a positive time and some text on at least one side.
  if (content.CapturedAt <= 0 || (content.Input.empty() && content.Output.empty())) {
    return std::nullopt;
  }
  return content;
}

}  // namespace

// write_some with more set to false treats the text as complete. done() is true only when a whole
// value was parsed without the handler refusing anything.
bool uniquePromptJSON(std::string_view text) {
  json::basic_parser<UniqueNamesHandler> parser(json::parse_options{});
  json::error_code ec;
  // Stops at the end of the first value; what follows is left unread.
  parser.write_some(false, text.data(), text.size(), ec);
  return !ec && parser.done();
}

// Invalid UTF-8 gives "" with truncated false. Text within kPromptTextLimit bytes is returned
// whole.
std::string boundedPromptText(std::string_view text, bool* truncated) {
  *truncated = false;
  if (!identity::ValidUTF8(text)) return {};
  if (text.size() <= kPromptTextLimit) return std::string(text);
  // The text is valid: stepping back over continuation bytes finds the
  // start of the character that straddles the limit.
  size_t end = kPromptTextLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  *truncated = true;
  return std::string(text.substr(0, end));
}

// JSON text longer than kPromptMessageJSONLimit bytes gives "" without being parsed. The messages
// must form an array, and the search runs from the end for the first object whose "role" equals
// role.
std::string lastMessageText(const common::AnyValue& value, std::string_view role) {
  std::optional<json::value> decoded;
  if (value.value_case() == common::AnyValue::kStringValue) {
    if (value.string_value().size() > kPromptMessageJSONLimit) return {};
    decoded = decodePromptMessages(value.string_value());
  } else {
    decoded = promptValue(value);
  }
  if (!decoded || !decoded->is_array()) return {};
  const json::array& messages = decoded->as_array();
  const json::object* message = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json::object* candidate = it->if_object();
    if (candidate == nullptr) continue;
    const json::value* r = candidate->if_contains("role");
    if (r != nullptr && r->is_string() && r->as_string() == role) {
      message = candidate;
      break;
    }
  }
  if (message == nullptr) return {};
  const json::value* parts = message->if_contains("parts");
  if (parts == nullptr || !parts->is_array()) return {};
  std::string text;
  // Parts that are not objects, or whose type is not "text", are skipped. A text part whose
  // content is not a string voids the whole result. Texts are joined with no separator: "a", an
  // image and "b" give "ab".
  for (const json::value& part : parts->as_array()) {
    const json::object* p = part.if_object();
    if (p == nullptr) continue;
    const json::value* type = p->if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "text") continue;
    const json::value* content = p->if_contains("content");
    if (content == nullptr || !content->is_string()) return {};
    text.append(content->as_string().data(), content->as_string().size());
  }
  return text;
}

// Both shapes need an internal span with a start time and an end no earlier than the start. A
// plain "invoke_agent" span also needs an UNSET status, the "github.copilot" scope and exactly one
// "service.name" resource attribute, equal to "github-copilot". A "service.name" with any other
// value refuses the span.
bool completedCopilotTurn(const opentelemetry::proto::resource::v1::Resource& resource,
                          const common::InstrumentationScope& scope, const trace::Span& span) {
  if (span.kind() != trace::Span::SPAN_KIND_INTERNAL || span.start_time_unix_nano() == 0 ||
      span.end_time_unix_nano() < span.start_time_unix_nano()) {
    return false;
  }
  const trace::Status::StatusCode status = span.status().code();
  if (span.name() == "invoke_agent") {
    if (status != trace::Status::STATUS_CODE_UNSET || scope.name() != "github.copilot")
      return false;
    int services = 0;
    for (const common::KeyValue& kv : resource.attributes()) {
      if (kv.key() != "service.name") continue;
      if (kv.value().value_case() != common::AnyValue::kStringValue ||
          kv.value().string_value() != "github-copilot") {
        return false;
      }
      ++services;
    }
    return services == 1;
  }
  // The Chat shape must be a root span with an OK status.
  return span.name() == "invoke_agent GitHub Copilot Chat" && span.parent_span_id().empty() &&
         status == trace::Status::STATUS_CODE_OK;
}

// A limit of 0 means no limit. Otherwise the check before each record stops the walk once limit
// results are found. Copilot is read only from traces, using the span start as the capture time.
// Every other product is read only from logs. Other message types give an empty result.
std::vector<PromptContent> extractPromptContent(std::string_view product,
                                                const google::protobuf::Message& message,
                                                size_t limit) {
  std::vector<PromptContent> found;
  const auto full = [&] { return limit > 0 && found.size() >= limit; };
  const auto add = [&](std::optional<PromptContent> content) {
    if (content) found.push_back(std::move(*content));
  };
  if (const auto* traces = dynamic_cast<const TracesRequest*>(&message)) {
    if (product != "copilot") return found;
    for (const trace::ResourceSpans& rs : traces->resource_spans()) {
      for (const trace::ScopeSpans& ss : rs.scope_spans()) {
        for (const trace::Span& span : ss.spans()) {
          if (full()) return found;
          if (!completedCopilotTurn(rs.resource(), ss.scope(), span)) continue;
          add(readPromptRecord(product, span.attributes(), span.name(),
                               span.start_time_unix_nano()));
        }
      }
    }
  } else if (const auto* logs = dynamic_cast<const LogsRequest*>(&message)) {
    if (product == "copilot") return found;
    for (const auto& rl : logs->resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& record : sl.log_records()) {
          if (full()) return found;
          add(readPromptRecord(product, record.attributes(), record.event_name(),
                               record.time_unix_nano()));
        }
      }
    }
  }
  return found;
}

}  // namespace parvel::otelreceiver
