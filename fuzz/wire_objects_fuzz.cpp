// The count of the objects a body would decode into, taken over its wire
// form before the receiver decodes it: the first byte picks the signal, the
// rest is the body. The promises checked: no crash, however deep the
// nesting; a body the count calls malformed is one protobuf refuses to
// decode; for a body protobuf decodes, the count is at least
// the objects the decoded message holds; counting stops just past its
// limit; and the receiver's bounded decoding takes exactly the bodies that
// protobuf decodes and the count keeps within the bound.
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/otelreceiver/routing.h"
#include "internal/otelreceiver/wire_objects.h"
#include "internal/otelreceiver/wire_objects_testing.h"

#include "fuzz/replay.h"

namespace pb = google::protobuf;
using namespace parvel::otelreceiver;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pb::SetLogHandler(nullptr);  // invalid UTF-8 would log on every input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const pb::Descriptor* const kRequests[] = {
      LogsRequest::descriptor(), TracesRequest::descriptor(), MetricsRequest::descriptor()};
  const pb::Descriptor& type = *kRequests[data[0] % 3];
  const std::unique_ptr<pb::Message> message(
      pb::MessageFactory::generated_factory()->GetPrototype(&type)->New());
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto count = countDecodedObjects(type, body, SIZE_MAX);
  const bool decoded = message->ParseFromArray(body.data(), static_cast<int>(body.size()));
  if (!count) PARVEL_FUZZ_CHECK(!decoded);
  if (decoded) PARVEL_FUZZ_CHECK(*count >= testing::DecodedObjects(*message));
  if (count && *count > 0) {
    PARVEL_FUZZ_CHECK(countDecodedObjects(type, body, *count) == *count);
    PARVEL_FUZZ_CHECK(countDecodedObjects(type, body, *count - 1) == *count);
  }

  const std::unique_ptr<pb::Message> bounded(message->New());
  PARVEL_FUZZ_CHECK(decodeBounded(body, *bounded) == (decoded && *count <= kMaxDecodedObjects));
  return 0;
}
