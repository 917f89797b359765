// The upload body of one item (ingestBatch) and how a stored telemetry
// item becomes one: its stored envelope is read again under the strict
// rules, the stored protobuf decoded, checked against the safe OTLP shape
// once more and written as the OTLP JSON the ingest API receives. Nothing
// that fails these rules is sent; every failure is ErrIngestSchema, the
// cause not passed on.
//
// Pure functions; thread-safe.
#ifndef PARVEL_INTERNAL_SYNC_INGEST_BATCH_H_
#define PARVEL_INTERNAL_SYNC_INGEST_BATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/record.h"
#include "internal/otelreceiver/ingest_envelope.h"
#include "internal/otelreceiver/prompt_queue.h"
#include "internal/storage/outbox.h"

namespace parvel::sync {

// The largest batch sequence a body carries (2^53 - 1).
inline constexpr int64_t kMaxBatchSeq = 9007199254740991;

struct ingestRecord {
  std::string Signal;   // "logs", "traces", "metrics" or "prompts"
  std::string Payload;  // one JSON value, embedded as it is

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("signal", &ingestRecord::Signal),
                             Member("payload", &ingestRecord::Payload, base::kRawJson));
  }
};

// The body of one upload, written compact in this member order.
struct ingestBatch {
  std::string BatchID;
  int64_t BatchSeq = 0;
  uint32_t SchemaVersion = otelreceiver::kIngestSchemaVersion;
  std::string DaemonVersion;  // left out when empty
  otelreceiver::IngestScope Identity;
  std::vector<ingestRecord> Records;  // exactly one

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("batch_id", &ingestBatch::BatchID), Member("batch_seq", &ingestBatch::BatchSeq),
        Member("schema_version", &ingestBatch::SchemaVersion),
        Member("daemon_version", &ingestBatch::DaemonVersion, base::kOmitEmpty),
        Member("identity", &ingestBatch::Identity), Member("records", &ingestBatch::Records));
  }
};

// A UUID in either letter case.
bool validBatchID(std::string_view text);
// 1 to 64 of the characters A-Z, a-z, 0-9, ".", "+" and "-".
bool validDaemonVersion(std::string_view text);

// The envelope of a stored telemetry payload: exactly its six members, none
// null, no name twice in any letter case, exactly one value; the identity
// under the same rule. No value is checked here.
base::Result<otelreceiver::rawOTLPEnvelope> readStoredEnvelope(std::string_view payload);

// The safe OTLP JSON of a stored export request of signal ("logs",
// "traces", "metrics"), which must hold at least one resource entry.
base::Result<std::string> otlpJSON(std::string_view signal, std::string_view protobuf);

// The stored content of a prompt item: exactly its eight members, none
// null, no name twice in any letter case, exactly one value.
base::Result<otelreceiver::PromptContent> readStoredPrompt(std::string_view payload);

// The body of a stored prompt item: the event id without "prompt-" as its
// batch id, the identity named by the stored policy's claims and one
// "prompts" record holding the stored payload unchanged.
base::Result<ingestBatch> decodePromptItem(std::string_view daemon_version,
                                           const storage::OutboxItem& item);

// The body of a stored "otel.<signal>" item (a prompt item's through
// decodePromptItem): its envelope's batch id and
// identity, the item's batch sequence, daemon_version (valid or empty) and
// one record of the OTLP JSON.
base::Result<ingestBatch> decodeIngestItem(std::string_view daemon_version,
                                           const storage::OutboxItem& item);

}  // namespace parvel::sync

#endif  // PARVEL_INTERNAL_SYNC_INGEST_BATCH_H_
