// MarshalSafeOTLP over whatever random bytes decode to: the first byte
// picks the signal, the rest is read as that signal's export request. The
// promises checked: no crash; one message gives one byte sequence, whose
// length SafeOTLPJSONLength tells without writing it; bytes are
// given only for a message the re-validation accepts, as JSON whose members
// are sorted at every level; such a message is already in the shape and has
// no local-only attribute; after scrubUnsupportedOTLP any message is in the
// shape unless a repeated field is over its limit; and the walks of the
// generated request classes agree with the walks by reflection that a
// dynamic message of the same type takes. The privacy filter, which builds
// its copy in one pass, leaves the request as it was and gives a message in
// the shape (unless a list is over its limit) that the scrub leaves alone.
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/otelreceiver/safe_validation.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

#include "fuzz/replay.h"

namespace {

namespace pb = google::protobuf;
using namespace parvel::otelreceiver;

std::unique_ptr<pb::Message> NewRequest(int which) {
  switch (which) {
    case 0:
      return std::make_unique<
          opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>();
    case 1:
      return std::make_unique<
          opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>();
    default:
      return std::make_unique<
          opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>();
  }
}

// True when some repeated field, at any depth, holds more than its limit.
bool OverLimit(const pb::Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    bool message = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated()) {
      if (r->FieldSize(m, f) > safeRepeatedLimit(f)) return true;
      if (!message) continue;
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (OverLimit(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (message && OverLimit(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

// m as a dynamic message of its type, which the safe-shape walks read
// through reflection.
std::unique_ptr<pb::Message> Dynamic(const pb::Message& m) {
  static pb::DynamicMessageFactory factory;
  std::unique_ptr<pb::Message> d(factory.GetPrototype(m.GetDescriptor())->New());
  PARVEL_FUZZ_CHECK(d->ParseFromString(m.SerializeAsString()));
  return d;
}

std::string Bytes(const pb::Message& m) {
  std::string out;
  pb::io::StringOutputStream stream(&out);
  pb::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  coded.Trim();
  return out;
}

// The generated walks and the reflective ones, over the same message.
void CheckTypedWalks(const pb::Message& m) {
  std::unique_ptr<pb::Message> typed(m.New());
  typed->CopyFrom(m);
  std::unique_ptr<pb::Message> reflected = Dynamic(m);
  PARVEL_FUZZ_CHECK(validSafeShape(typed.get()) == validSafeShape(reflected.get()));
  stripLocalAttributes(typed.get());
  stripLocalAttributes(reflected.get());
  PARVEL_FUZZ_CHECK(Bytes(*typed) == Bytes(*reflected));
  scrubUnsupportedOTLP(typed.get());
  scrubUnsupportedOTLP(reflected.get());
  PARVEL_FUZZ_CHECK(Bytes(*typed) == Bytes(*reflected));
  PARVEL_FUZZ_CHECK(validSafeShape(typed.get()) == validSafeShape(reflected.get()));
}

// The filter of the request's signal, for each connector.
template <typename Request>
void CheckFilter(const Request& request,
                 parvel::base::Status (OTLPPrivacyFilter::*operation)(std::string_view,
                                                                      const Request&, Request&)) {
  const std::string before = Bytes(request);
  OTLPPrivacyFilter filter;
  for (std::string_view connector : {"codex", "claude_code", "github_copilot"}) {
    Request out;
    PARVEL_FUZZ_CHECK((filter.*operation)(connector, request, out).has_value());
    PARVEL_FUZZ_CHECK(validSafeShape(&out) || OverLimit(out));
    Request scrubbed = out;
    scrubUnsupportedOTLP(&scrubbed);
    PARVEL_FUZZ_CHECK(Bytes(scrubbed) == Bytes(out));
  }
  PARVEL_FUZZ_CHECK(Bytes(request) == before);
}

// Every object's member names strictly ascending, bytewise, at every depth.
bool SortedMembers(const boost::json::value& v) {
  if (const auto* o = v.if_object()) {
    std::string_view previous;
    bool first = true;
    for (const auto& member : *o) {
      if (!first && !(previous < std::string_view(member.key()))) return false;
      previous = member.key();
      first = false;
      if (!SortedMembers(member.value())) return false;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& element : *a) {
      if (!SortedMembers(element)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    pb::SetLogHandler(nullptr);  // invalid UTF-8 would log on every input
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  static constexpr std::string_view kSignals[] = {"logs", "traces", "metrics"};
  const int which = data[0] % 3;
  const std::string_view signal = kSignals[which];
  std::unique_ptr<pb::Message> message = NewRequest(which);
  if (!message->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;

  CheckTypedWalks(*message);
  if (const auto* logs = dynamic_cast<const LogsRequest*>(message.get())) {
    CheckFilter(*logs, &OTLPPrivacyFilter::Logs);
  } else if (const auto* traces = dynamic_cast<const TracesRequest*>(message.get())) {
    CheckFilter(*traces, &OTLPPrivacyFilter::Traces);
  } else if (const auto* metrics = dynamic_cast<const MetricsRequest*>(message.get())) {
    CheckFilter(*metrics, &OTLPPrivacyFilter::Metrics);
  }
  auto first = MarshalSafeOTLP(signal, *message);
  auto second = MarshalSafeOTLP(signal, *message);
  PARVEL_FUZZ_CHECK(first.has_value() == second.has_value());
  auto length = SafeOTLPJSONLength(signal, *message);
  PARVEL_FUZZ_CHECK(length.has_value() == first.has_value());
  if (first) {
    PARVEL_FUZZ_CHECK(*first == *second);
    PARVEL_FUZZ_CHECK(*length == first->size());
    PARVEL_FUZZ_CHECK(validateFilteredOTLP(signal, *message).has_value());
    boost::system::error_code ec;
    boost::json::value tree = boost::json::parse(*first, ec);
    PARVEL_FUZZ_CHECK(!ec);
    PARVEL_FUZZ_CHECK(SortedMembers(tree));
    // An accepted message is in the shape and holds nothing local-only.
    const std::string bytes = message->SerializeAsString();
    std::unique_ptr<pb::Message> copy(message->New());
    copy->CopyFrom(*message);
    scrubUnsupportedOTLP(copy.get());
    stripLocalAttributes(copy.get());
    PARVEL_FUZZ_CHECK(copy->SerializeAsString() == bytes);
  } else {
    PARVEL_FUZZ_CHECK(first.error().Text() == second.error().Text());
  }

  scrubUnsupportedOTLP(message.get());
  PARVEL_FUZZ_CHECK(validSafeShape(message.get()) || OverLimit(*message));
  stripLocalAttributes(message.get());
  auto after = MarshalSafeOTLP(signal, *message);
  if (after) PARVEL_FUZZ_CHECK(validateFilteredOTLP(signal, *message).has_value());
  return 0;
}
