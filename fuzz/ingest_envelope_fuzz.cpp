// The stored ingest envelope, read back by the upload side. The first byte
// picks the reader: the identity alone (UnmarshalJSON), the envelope
// (readStoredEnvelope) or a whole stored item of one kind
// (decodeIngestItem). An identity or envelope read writes back to bytes that
// read to the same value; an item accepted gives a body of one record whose
// values keep the upload's rules and whose JSON reads.
#include <google/protobuf/stubs/logging.h>

#include <string>

#include "fuzz/replay.h"
#include "internal/base/json_read.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/sync/ingest_batch.h"
#include "internal/sync/transport.h"

namespace {

using namespace parvel;

void Identity(std::string_view text) {
  auto first = otelreceiver::UnmarshalJSON(text);
  if (!first) return;
  const std::string written = base::ToJson(*first);
  auto second = otelreceiver::UnmarshalJSON(written);
  PARVEL_FUZZ_CHECK(second.has_value());
  PARVEL_FUZZ_CHECK(second->OrgID == first->OrgID && second->MemberID == first->MemberID &&
                    second->DeviceID == first->DeviceID);
}

void Envelope(std::string_view text) {
  auto first = sync::readStoredEnvelope(text);
  if (!first) return;
  const std::string written = otelreceiver::MarshalEnvelope(*first);
  auto second = sync::readStoredEnvelope(written);
  PARVEL_FUZZ_CHECK(second.has_value());
  PARVEL_FUZZ_CHECK(otelreceiver::MarshalEnvelope(*second) == written);
}

void Item(std::string_view kind, std::string_view payload) {
  storage::OutboxItem item;
  item.event_id = "ingest-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  if (kind == sync::kPromptItemKind) {
    item.event_id = std::string(sync::kPromptEventPrefix) + "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  }
  item.batch_seq = 7;
  item.kind = std::string(kind);
  item.destination = "ingest/0f8fad5b-d9cb-469f-a165-70867728950e";
  item.payload = std::string(payload);
  auto batch = sync::decodeIngestItem("1.0.5", item);
  if (!batch) return;
  PARVEL_FUZZ_CHECK(batch->Records.size() == 1);
  PARVEL_FUZZ_CHECK(batch->BatchSeq == 7 && sync::validBatchID(batch->BatchID));
  PARVEL_FUZZ_CHECK(batch->Identity.Valid());
  PARVEL_FUZZ_CHECK("otel." + batch->Records[0].Signal == kind ||
                    (kind == sync::kPromptItemKind && batch->Records[0].Signal == "prompts"));
  PARVEL_FUZZ_CHECK(base::ParseOneJsonValue(base::ToJson(*batch)).has_value());
}

template <const std::string_view& kind>
void ItemOf(std::string_view payload) {
  Item(kind, payload);
}
constexpr std::string_view kLogs = "otel.logs", kTraces = "otel.traces", kMetrics = "otel.metrics";

constexpr fuzz::Reader kReaders[] = {Identity,         Envelope,
                                     ItemOf<kLogs>,    ItemOf<kTraces>,
                                     ItemOf<kMetrics>, ItemOf<sync::kPromptItemKind>};

}  // namespace

// Protobuf would log every stored request with invalid UTF-8.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

// Byte 0 modulo 6: identity, envelope, or a stored item of kind
// "otel.logs", "otel.traces", "otel.metrics" or "prompt.content".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunPicked(data, size, kReaders);
  return 0;
}
