#include "internal/otelreceiver/wire_objects.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace parvel::otelreceiver {
namespace {

namespace pb = google::protobuf;

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

// How one known field of a message decodes.
struct FieldPlan {
  bool known = false;
  WireType wire = kVarint;  // its own wire type; a repeated scalar takes the packed form too
  bool repeated = false;
  bool each_makes_one = false;  // a message, a repeated element, a string of a oneof
  int child = -1;               // a message field's plan
};

using MessagePlan = std::vector<FieldPlan>;  // by field number

WireType WireOf(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    case pb::FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

struct Plans {
  std::vector<MessagePlan> messages;
  std::unordered_map<const pb::Descriptor*, int> index;
};

// The plans of every message type the three export requests contain.
const Plans& AllPlans() {
  static const Plans* plans = [] {
    auto* p = new Plans;
    std::vector<const pb::Descriptor*> todo = {
        opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest::descriptor(),
        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest::descriptor(),
        opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest::descriptor()};
    std::vector<const pb::Descriptor*> order;
    while (!todo.empty()) {
      const pb::Descriptor* d = todo.back();
      todo.pop_back();
      if (!p->index.emplace(d, static_cast<int>(order.size())).second) continue;
      order.push_back(d);
      for (int i = 0; i < d->field_count(); ++i) {
        if (const pb::Descriptor* sub = d->field(i)->message_type()) todo.push_back(sub);
      }
    }
    for (const pb::Descriptor* d : order) {
      MessagePlan plan;
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);
        if (static_cast<size_t>(f->number()) >= plan.size()) plan.resize(f->number() + 1);
        FieldPlan& fp = plan[f->number()];
        fp.known = true;
        fp.wire = WireOf(f);
        fp.repeated = f->is_repeated();
        // A oneof makes its string anew each time it turns to it.
        fp.each_makes_one = f->is_repeated() || f->message_type() != nullptr ||
                            (f->real_containing_oneof() != nullptr &&
                             f->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING);
        if (f->message_type() != nullptr) fp.child = p->index.at(f->message_type());
      }
      p->messages.push_back(std::move(plan));
    }
    return p;
  }();
  return *plans;
}

// protobuf's own limit on nested messages and groups.
const int kMaxDepth = pb::io::CodedInputStream::GetDefaultRecursionLimit();

class Counter {
 public:
  Counter(const Plans& plans, size_t limit) : plans_(plans), limit_(limit) {}

  // Walks the fields from p to end as message plan (-1: an unknown group),
  // which ends at end, or, for a group, at the end tag of field number
  // group. The position after it; null when malformed or over the limit.
  const char* Fields(const char* p, const char* end, int plan, int depth, uint32_t group) {
    while (p < end) {
      uint64_t tag;
      p = Varint(p, end, &tag);
      if (p == nullptr || tag > UINT32_MAX) return nullptr;
      const auto number = static_cast<uint32_t>(tag >> 3);
      const auto wire = static_cast<WireType>(tag & 7);
      if (number == 0) return nullptr;
      if (wire == kEndGroup) return group == number ? p : nullptr;
      const FieldPlan field = Plan(plan, number);
      if (field.known && wire == field.wire) {
        if (field.each_makes_one && !Add(1)) return nullptr;
        if (field.child < 0) {
          p = Skip(p, end, wire);
        } else {
          const char* value_end;
          p = Length(p, end, &value_end);
          if (p == nullptr || depth + 1 > kMaxDepth ||
              Fields(p, value_end, field.child, depth + 1, 0) != value_end) {
            return nullptr;
          }
          p = value_end;
        }
      } else if (field.known && field.repeated && wire == kLengthDelimited) {
        // A packed run of scalars: one element per varint or per fixed width.
        const char* run_end;
        p = Length(p, end, &run_end);
        if (p == nullptr || !Add(PackedElements(p, run_end, field.wire))) return nullptr;
        p = run_end;
      } else {
        // A field the message does not know, or in a wire type it does not
        // take: kept as an unknown field.
        if (wire == 6 || wire == 7 || !Add(1)) return nullptr;
        if (wire == kStartGroup) {
          if (depth + 1 > kMaxDepth) return nullptr;
          p = Fields(p, end, -1, depth + 1, number);
        } else {
          p = Skip(p, end, wire);
        }
      }
      if (p == nullptr) return nullptr;
    }
    // Only a message ends where its bytes end; a group needs its end tag.
    return group == 0 ? p : nullptr;
  }

  size_t count() const { return count_; }
  bool over() const { return count_ > limit_; }

 private:
  FieldPlan Plan(int plan, uint32_t number) const {
    if (plan < 0) return {};
    const MessagePlan& fields = plans_.messages[plan];
    return number < fields.size() ? fields[number] : FieldPlan{};
  }

  bool Add(size_t n) {
    count_ += n;
    return count_ <= limit_;
  }

  // A varint of at most 10 bytes.
  static const char* Varint(const char* p, const char* end, uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < 10 && p < end; ++i) {
      const auto byte = static_cast<uint8_t>(*p++);
      v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) {
        *value = v;
        return p;
      }
    }
    return nullptr;
  }

  // The length of a length-delimited value: the position of its first byte,
  // its end in *value_end.
  static const char* Length(const char* p, const char* end, const char** value_end) {
    uint64_t length;
    p = Varint(p, end, &length);
    if (p == nullptr || length > static_cast<uint64_t>(end - p)) return nullptr;
    *value_end = p + length;
    return p;
  }

  // Past a value of a wire type other than a group's.
  static const char* Skip(const char* p, const char* end, WireType wire) {
    uint64_t ignored;
    const char* value_end;
    switch (wire) {
      case kVarint:
        return Varint(p, end, &ignored);
      case kFixed64:
        return end - p >= 8 ? p + 8 : nullptr;
      case kFixed32:
        return end - p >= 4 ? p + 4 : nullptr;
      case kLengthDelimited:
        return Length(p, end, &value_end) != nullptr ? value_end : nullptr;
      default:
        return nullptr;
    }
  }

  // Elements of a packed run, a cut-short last one included (the decoder
  // refuses those).
  static size_t PackedElements(const char* p, const char* end, WireType wire) {
    const auto bytes = static_cast<size_t>(end - p);
    if (wire == kFixed64) return (bytes + 7) / 8;
    if (wire == kFixed32) return (bytes + 3) / 4;
    size_t n = 0;
    for (; p < end; ++p) n += static_cast<uint8_t>(*p) < 0x80;
    return n + (bytes > 0 && static_cast<uint8_t>(end[-1]) >= 0x80);
  }

  const Plans& plans_;
  const size_t limit_;
  size_t count_ = 0;
};

}  // namespace

std::optional<size_t> countDecodedObjects(const pb::Descriptor& type, std::string_view body,
                                          size_t limit) {
  const Plans& plans = AllPlans();
  const auto it = plans.index.find(&type);
  if (it == plans.index.end()) return std::nullopt;
  Counter counter(plans, limit);
  const char* end = body.data() + body.size();
  if (counter.Fields(body.data(), end, it->second, 0, 0) == end) return counter.count();
  if (counter.over()) return limit + 1;
  return std::nullopt;
}

bool decodeBounded(std::string_view body, pb::Message& message) {
  const auto objects = countDecodedObjects(*message.GetDescriptor(), body, kMaxDecodedObjects);
  if (!objects || *objects > kMaxDecodedObjects) return false;
  return message.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

}  // namespace parvel::otelreceiver
