// The native envelope codec: what decodes encodes, and the encoded form
// decodes to the same record and is the one byte form of it.
#include "fuzz/replay.h"
#include "internal/nativeipc/envelope.h"

namespace nativeipc = parvel::nativeipc;

namespace {

// Compares requests field by field: version, id, operation and payload must all match for a
// decoded record to count as the same.
bool SameRequest(const nativeipc::Request& a, const nativeipc::Request& b) {
  return a.protocol_version == b.protocol_version && a.request_id == b.request_id &&
         a.operation == b.operation && a.payload == b.payload;
}

bool SameResponse(const nativeipc::Response& a, const nativeipc::Response& b) {
  return a.protocol_version == b.protocol_version && a.request_id == b.request_id &&
         a.service_version == b.service_version && a.payload == b.payload && a.error == b.error;
}

}  // namespace

// Tries the same bytes as a request and as a response, each on its own, since one input may decode
// as either, both or neither.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // An accepted request must validate, encode, and decode to the same fields; encoding that copy
  // again must give the same bytes, so the encoded form is the one canonical form even when the
  // input was not.
  if (auto request = nativeipc::DecodeRequest(input)) {
    PARVEL_FUZZ_CHECK(request->Validate().has_value());
    auto encoded = nativeipc::EncodeRequest(*request);
    PARVEL_FUZZ_CHECK(encoded.has_value());
    auto again = nativeipc::DecodeRequest(*encoded);
    PARVEL_FUZZ_CHECK(again.has_value() && SameRequest(*request, *again));
    PARVEL_FUZZ_CHECK(nativeipc::EncodeRequest(*again).value() == *encoded);
  }

  // Same four checks for responses, whose equality also covers service_version and error.
  if (auto response = nativeipc::DecodeResponse(input)) {
    PARVEL_FUZZ_CHECK(response->Validate().has_value());
    auto encoded = nativeipc::EncodeResponse(*response);
    PARVEL_FUZZ_CHECK(encoded.has_value());
    auto again = nativeipc::DecodeResponse(*encoded);
    PARVEL_FUZZ_CHECK(again.has_value() && SameResponse(*response, *again));
    PARVEL_FUZZ_CHECK(nativeipc::EncodeResponse(*again).value() == *encoded);
  }

  // The character count never exceeds the byte count.
  PARVEL_FUZZ_CHECK(nativeipc::CharacterCount(input) <= input.size());
  return 0;
}
