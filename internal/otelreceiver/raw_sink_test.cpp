/*
 * Tests RawOTLPSink over a scratch database's outbox, with a fixed clock and a prompt queue that
 * counts units. The cases cover storing under a device binding, telling the three kinds of drop
 * apart from errors, and the sink's own scope and destination. They also check the order of
 * refusals, payload preparation (product stamping, span names), and the worst-case upload-body
 * bound, which is built to land exactly on the limit and one byte past it.
 */
#include "internal/otelreceiver/raw_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/otelreceiver/stored_items_testing.h"
#include "internal/storage/database.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the message builders and stored-item readers
using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();
constexpr char kDevice[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A valid identity for sinks without an authorization. kDevice is already lower case, so it is
// also what the envelope holds after lower-casing.
const IngestScope kScope{"org_1", "auth0|u", kDevice};

// A logs request as the filter leaves it: no product yet, a local-only
// attribute still there.
ExportLogsServiceRequest FilteredLogs(const std::string& service = "codex_exec") {
  // The stored form of this request loses the resource's "parvel.connector.id" and the record's
  // "email" and gains a product attribute, as the first test's expected request spells out.
  ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  AddString(rl->mutable_resource()->mutable_attributes(), "service.name", service);
  AddString(rl->mutable_resource()->mutable_attributes(), "parvel.connector.id", "codex");
  auto* r = rl->add_scope_logs()->add_log_records();
  r->set_time_unix_nano(1);
  AddInt(r->mutable_attributes(), "input_tokens", 3);
  AddString(r->mutable_attributes(), "email", "a@example.com");
  return req;
}

// Counts the prompt queue's telemetry units.
class CountingActivity : public TelemetryActivity {
 public:
  void BeginTelemetry() override {
    ++begun;
    ++active;
  }
  void EndTelemetry() override {
    ++ended;
    --active;
  }
  // active must return to zero once every call has returned; begun and ended count the calls
  // separately.
  std::atomic<int> begun{0}, ended{0}, active{0};
};

class RawSinkTest : public ::testing::Test {
 protected:
  RawOTLPSink& Sink(std::optional<IngestScope> scope = kScope,
                    storage::Limits limits = storage::Limits{}) {
    // Each call replaces the sink. The clock is fixed at T0, so created_at and next_attempt_at can
    // be compared with an exact time.
    sink_ = NewRawOTLPSink(storage::Outbox(db_, limits), std::move(scope));
    sink_->SetClock([] { return identity::T0(); });
    sink_->SetPrompts(activity_);
    return *sink_;
  }
  std::vector<StoredRow> Rows() { return StoredRows(*db_); }

  ScratchDatabase scratch_;
  // A reference into scratch_, valid only because scratch_ is declared, and so initialised, first.
  const std::shared_ptr<storage::Database>& db_ = scratch_.db();
  identity::DeviceEnv device_;
  std::unique_ptr<identity::DeviceAuthorization> authorization_;
  std::unique_ptr<RawOTLPSink> sink_;
  std::shared_ptr<CountingActivity> activity_ = std::make_shared<CountingActivity>();
};

TEST_F(RawSinkTest, StoresOneItemUnderTheBinding) {
  authorization_ = device_.MakeConnected();
  // No scope of its own, so only the binding can supply the identity.
  RawOTLPSink& sink = Sink(std::nullopt);
  sink.SetAuthorization(authorization_.get());
  const ExportLogsServiceRequest request = FilteredLogs();
  for (int i = 0; i < 2; ++i) {
    // The same const request is accepted twice, so the sink must prepare a copy and never touch
    // the caller's message.
    auto accepted = sink.AcceptFiltered(kCtx, "codex", "logs", request);
    ASSERT_TRUE(accepted) << accepted.error().Text();
    EXPECT_EQ(*accepted, Acceptance::kStored);
  }
  EXPECT_EQ(request.DebugString(), FilteredLogs().DebugString()) << "the caller's copy stays";

  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> batches;
  for (size_t i = 0; i < rows.size(); ++i) {
    const StoredRow& row = rows[i];
    EXPECT_EQ(row.kind, "otel.logs");
    // The binding holds both identifiers in upper case.
    EXPECT_EQ(row.destination, "ingest/0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(row.priority, 10);
    EXPECT_EQ(row.attempt, 0);
    EXPECT_EQ(row.status, "pending");
    EXPECT_EQ(row.created_at, base::FormatOutboxTime(identity::T0()));
    EXPECT_EQ(row.next_attempt_at, row.created_at);
    // Although enqueue stores batch_seq 0, the rows carry 1 and 2: a count kept per device.
    EXPECT_EQ(row.batch_seq, static_cast<int64_t>(i + 1));
    auto envelope = ReadEnvelope(row.payload);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(row.event_id, "ingest-" + envelope->BatchID);
    // The batch id must be a lower-case version 4 UUID.
    EXPECT_TRUE(RE2::FullMatch(
        envelope->BatchID, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
        << envelope->BatchID;
    batches.insert(envelope->BatchID);
    EXPECT_EQ(envelope->SchemaVersion, 2u);
    // The identity comes from the binding, not from kScope, and the device id is stored
    // lower-cased.
    EXPECT_EQ(envelope->Identity.OrgID, "org_123");
    EXPECT_EQ(envelope->Identity.MemberID, "auth0|user");
    EXPECT_EQ(envelope->Identity.DeviceID, "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(envelope->Signal, "logs");
    EXPECT_EQ(envelope->ContentType, "application/x-protobuf");
    // Re-marshalling the envelope that was read back must reproduce the stored bytes exactly.
    EXPECT_EQ(MarshalEnvelope(*envelope), row.payload) << "the exact bytes";

    // The expected stored request: the connector attribute removed and the product appended last
    // among the resource's attributes.
    ExportLogsServiceRequest want = FilteredLogs();
    auto* attrs = want.mutable_resource_logs(0)->mutable_resource()->mutable_attributes();
    attrs->RemoveLast();  // "parvel.connector.id" is local
    AddString(attrs, "parvel.safe.product", "codex");
    want.mutable_resource_logs(0)
        ->mutable_scope_logs(0)
        ->mutable_log_records(0)
        ->mutable_attributes()
        ->RemoveLast();  // so is "email"
    EXPECT_EQ(CarriedRequest<ExportLogsServiceRequest>(*envelope).DebugString(),
              want.DebugString());
  }
  // Each item draws its own UUID.
  EXPECT_EQ(batches.size(), 2u);
  // The device's sequence is kept under the binding's own spelling.
  auto conn = db_->DB(kCtx);
  ASSERT_TRUE(conn);
  // One sequence row, under the binding's device id as given, rather than the lower-cased form
  // held in the envelope.
  auto seq = conn->Query("SELECT device_id FROM ingest_sequences");
  ASSERT_TRUE(seq);
  ASSERT_TRUE(seq->Step().value_or(false));
  EXPECT_EQ(seq->Text(0), identity::kDeviceID);
  // One unit per call, and each unit ended.
  EXPECT_EQ(activity_->begun.load(), 2);
  EXPECT_EQ(activity_->ended.load(), 2);
}

TEST_F(RawSinkTest, DropsAreToldApart) {
  // Not admitted: an unpaired device.
  authorization_ = device_.Make();
  RawOTLPSink& sink = Sink(std::nullopt);
  sink.SetAuthorization(authorization_.get());
  // An unpaired device is not admitted. This is a drop, and the authorization counts it as one
  // omission.
  auto accepted = sink.AcceptFiltered(kCtx, "codex", "logs", FilteredLogs());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, Acceptance::kNotAdmitted);
  EXPECT_EQ(authorization_->TelemetryOmissions(), 1u);

  // Admitted, then the authorization is undecided before the write (a
  // verification failure, retried): to be sent again.
  identity::DeviceEnv connected_env;
  auto connected = connected_env.MakeConnected();
  sink.SetAuthorization(connected.get());
  auto admission = connected->AdmitTelemetry(connected->CaptureTelemetry(kCtx));
  ASSERT_TRUE(admission.admitted);
  auto request = connected->Request();
  ASSERT_TRUE(request);
  connected->Failed(base::Error("verification refused"), *request);
  // The verification failure leaves the authorization undecided. The sink returns this as
  // ErrTelemetryUndecided, an error rather than a drop, so the caller can send the data again.
  accepted = sink.AcceptFiltered(admission.context, "codex", "logs", FilteredLogs());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), identity::ErrTelemetryUndecided));
  // ...and then the binding stops being usable: dropped.
  connected->MarkDeviceIdentityRepair();
  accepted = sink.AcceptFiltered(admission.context, "codex", "logs", FilteredLogs());
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(*accepted, Acceptance::kBindingNotUsable);
  // Released after the last accept, so both calls ran inside the held admission.
  admission.release.Release();

  // No device authorization, and an identity that is not valid: an empty
  // organization, or one of 51 characters.
  for (const std::string& org : {std::string(), std::string(51, 'o')}) {
    // Sink() rebuilds the sink each round with its own scope. With no authorization, enqueue
    // checks that scope and finds it invalid.
    RawOTLPSink& own = Sink(IngestScope{org, "u", kDevice});
    accepted = own.AcceptFiltered(kCtx, "codex", "logs", FilteredLogs());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, Acceptance::kIdentityInvalid);
  }
  // A request whose context has ended is not admitted either.
  auto [ended, cancel] = base::Context::WithCancel(kCtx);
  // Cancelled before the call, so admission fails on the ended context.
  cancel();
  accepted = Sink().AcceptFiltered(ended, "codex", "logs", FilteredLogs());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, Acceptance::kNotAdmitted);

  EXPECT_TRUE(Rows().empty());
  // Every unit begun in this test has ended, drops included.
  EXPECT_EQ(activity_->active.load(), 0);
}

TEST_F(RawSinkTest, OwnScopeAndTheIngestDestination) {
  RawOTLPSink& sink = Sink(std::nullopt);
  // The invalid scope is refused and the sink keeps its empty default, so the next accept is a
  // kIdentityInvalid drop.
  EXPECT_TRUE(base::Is(sink.SetScope(IngestScope{"", "u", kDevice}).error(), ErrRawOTLPInvalid));
  auto accepted = sink.AcceptFiltered(kCtx, "codex", "logs", FilteredLogs());
  ASSERT_TRUE(accepted);
  EXPECT_EQ(*accepted, Acceptance::kIdentityInvalid);

  // An upper-case device id is accepted; the envelope holds it lower-cased, which equals kDevice.
  ASSERT_TRUE(sink.SetScope(IngestScope{"org_1", "u", "0F8FAD5B-D9CB-469F-A165-70867728950E"}));
  accepted = sink.AcceptFiltered(kCtx, "claude_code", "logs", FilteredLogs("claude-code"));
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(*accepted, Acceptance::kStored);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // Without an authorization the destination is plain "ingest".
  EXPECT_EQ(rows[0].destination, "ingest");
  EXPECT_EQ(ReadEnvelope(rows[0].payload)->Identity.DeviceID, kDevice);

  sink.ClearScope();
  accepted = sink.AcceptFiltered(kCtx, "codex", "logs", FilteredLogs());
  // value_or(kStored) makes an error fail this check as well.
  EXPECT_EQ(accepted.value_or(Acceptance::kStored), Acceptance::kIdentityInvalid);
  EXPECT_EQ(Rows().size(), 1u);
}

TEST_F(RawSinkTest, Refusals) {
  ExportTraceServiceRequest nameless = ValidTraces();
  nameless.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0)->clear_name();
  ExportLogsServiceRequest email = FilteredLogs();
  AddString(email.mutable_resource_logs(0)->mutable_resource()->mutable_attributes(), "Email",
            "a@example.com");
  opentelemetry::proto::common::v1::KeyValue not_a_request;
  struct Case {
    const char* name;
    std::string connector, signal;
    const google::protobuf::Message* message;
    std::string error;
  };
  const ExportLogsServiceRequest no_resource;
  // The cases follow the sink's checks in order: empty connector; signal, checked before the
  // unknown connector "other" is looked up; the connector's product; message type; a signal that
  // disagrees with the message; re-validation.
  const Case cases[] = {
      {"empty connector", "", "logs", &email, "raw OTLP payload is invalid"},
      {"a signal other than three, before anything else", "other", "spans", &email,
       "raw OTLP signal is unsupported"},
      {"another connector", "cursor", "logs", &email, "raw OTLP payload is invalid"},
      {"not an export request", "codex", "logs", &not_a_request, "raw OTLP payload is invalid"},
      {"signal and request disagree", "codex", "traces", &email, "raw OTLP payload is invalid"},
      {"Email", "codex", "logs", &email, "privacy validation failed: forbidden_attribute"},
      // Refused by the re-validation before its empty encoding is seen.
      {"no resource entry", "codex", "logs", &no_resource,
       "privacy validation failed: forbidden_attribute"},
  };
  RawOTLPSink& sink = Sink();
  for (const Case& c : cases) {
    auto accepted = sink.AcceptFiltered(kCtx, c.connector, c.signal, *c.message);
    ASSERT_FALSE(accepted) << c.name;
    EXPECT_EQ(accepted.error().Text(), c.error) << c.name;
  }
  EXPECT_TRUE(Rows().empty());
  // Calls refused after their unit began still end it.
  EXPECT_EQ(activity_->begun.load(), activity_->ended.load());

  // No outbox.
  RawOTLPSink no_outbox(std::nullopt, kScope);
  auto accepted = no_outbox.AcceptFiltered(kCtx, "codex", "logs", FilteredLogs());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), ErrRawOTLPStore));
  EXPECT_EQ(accepted.error().Text(), "raw OTLP sink is unavailable");
  // The outbox's errors come back unchanged.
  accepted = Sink(kScope, storage::Limits{.hard_bytes = 10})
                 .AcceptFiltered(kCtx, "codex", "logs", FilteredLogs());
  ASSERT_FALSE(accepted);
  EXPECT_TRUE(base::Is(accepted.error(), storage::ErrHardLimit)) << accepted.error().Text();
}

TEST_F(RawSinkTest, PreparedPayloads) {
  // Copilot, three products on one resource, and an element without one.
  ExportLogsServiceRequest logs = FilteredLogs("copilot-chat");
  auto* attrs = logs.mutable_resource_logs(0)->mutable_resource()->mutable_attributes();
  AddString(attrs, "parvel.safe.product", "codex");
  // The resource goes from [service.name, connector, product=codex] to [product=codex, connector,
  // service.name], then gains two more products. Preparation keeps service.name only and ends with
  // the connector's single product, "copilot".
  attrs->SwapElements(0, 2);
  AddString(attrs, "parvel.safe.product", "claude_code");
  AddString(attrs, "parvel.safe.product", "copilot");
  // A second element with no resource still gets a resource holding only the product.
  logs.add_resource_logs()->add_scope_logs()->add_log_records();
  auto prepared = prepareIngestPayload("github_copilot", logs);
  ASSERT_TRUE(prepared);
  const auto& got = dynamic_cast<const ExportLogsServiceRequest&>(**prepared);
  std::vector<std::string> first;
  for (const auto& kv : got.resource_logs(0).resource().attributes()) {
    first.push_back(kv.key() + "=" + kv.value().string_value());
  }
  EXPECT_EQ(first,
            (std::vector<std::string>{"service.name=copilot-chat", "parvel.safe.product=copilot"}));
  ASSERT_EQ(got.resource_logs(1).resource().attributes_size(), 1);
  EXPECT_EQ(got.resource_logs(1).resource().attributes(0).key(), "parvel.safe.product");

  // Spans: a nameless one becomes "unknown", a named one keeps its name.
  ExportTraceServiceRequest traces = ValidTraces();
  auto* spans = traces.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans();
  *spans->Add() = spans->Get(0);
  // The first span has been copied, so clearing the original's name leaves one nameless span and
  // one named one.
  spans->Mutable(0)->clear_name();
  auto prepared_traces = prepareIngestPayload("codex", traces);
  ASSERT_TRUE(prepared_traces);
  const auto& t = dynamic_cast<const ExportTraceServiceRequest&>(**prepared_traces);
  EXPECT_EQ(t.resource_spans(0).scope_spans(0).spans(0).name(), "unknown");
  EXPECT_EQ(t.resource_spans(0).scope_spans(0).spans(1).name(), "tool_call");
  // The prepared traces pass the safe marshaller.
  EXPECT_TRUE(MarshalSafeOTLP("traces", t));

  // The connector id must match exactly; the hyphenated spelling has no product.
  EXPECT_FALSE(prepareIngestPayload("github-copilot", logs));
}

// The upload body around an item must stay within 8 MiB, counted from
// lengths alone: a wire form whose body would come to 8 MiB + 1 is refused
// although its envelope is far smaller.
TEST_F(RawSinkTest, WorstCaseUploadBodyBound) {
  // Small records (whose JSON is several times their protobuf, so the
  // envelope stays far below the bound), in scopes of at most 9,000, then
  // two records whose attribute values grow by extra characters together.
  auto build = [](int records, size_t extra) {
    ExportLogsServiceRequest req;
    auto* rl = req.add_resource_logs();
    AddString(rl->mutable_resource()->mutable_attributes(), "service.name", "codex_exec");
    logs::ScopeLogs* sl = nullptr;
    auto add = [&]() {
      // Records are spread over scopes of at most 9,000 records each.
      if (sl == nullptr || sl->log_records_size() == 9000) sl = rl->add_scope_logs();
      return sl->add_log_records();
    };
    for (int i = 0; i < records; ++i) {
      logs::LogRecord* r = add();
      r->set_time_unix_nano(1700000000000000000);
      r->set_observed_time_unix_nano(1700000000000000000);
      r->set_severity_number(logs::SEVERITY_NUMBER_INFO);
    }
    // The extra characters are split over two session.id values so neither passes 255 characters.
    // For example, extra 300 gives values of 255 and 47 characters.
    AddString(add()->mutable_attributes(), "session.id",
              std::string(1 + std::min<size_t>(extra, 254), 's'));
    AddString(add()->mutable_attributes(), "session.id",
              std::string(1 + (extra > 254 ? extra - 254 : 0), 's'));
    return req;
  };
  // The wire length the bound is tested against: the prepared copy as MarshalSafeOTLP writes it.
  auto wire_length = [](const ExportLogsServiceRequest& req) {
    auto prepared = prepareIngestPayload("codex", req);
    EXPECT_TRUE(prepared);
    auto wire = MarshalSafeOTLP("logs", **prepared);
    EXPECT_TRUE(wire) << wire.error().Text();
    return wire ? wire->size() : 0;
  };
  // The body with a "{}" payload; the placeholder's 2 bytes do not count.
  const size_t overhead =
      std::string(R"({"schema_version":2,"batch_id":"00000000-0000-4000-8000-000000000000",)"
                  R"("batch_seq":9007199254740991,"daemon_version":")" +
                  std::string(64, 'x') +
                  R"(","identity":{"org_id":"org_1","member_id":"auth0|u","device_id":")" +
                  kDevice + R"("},"records":[{"signal":"logs","payload":{}}]})")
          .size() -
      2;
  // The overhead above is WorstCaseBodyOverhead spelled out for kScope and a 36-character batch
  // id. Subtracting it leaves the largest wire length the sink must still accept.
  const size_t target = kMaxIngestPayloadBytes - overhead;
  // Whole records up to below the target, the two last ones sized to land
  // exactly on it.
  const size_t empty = wire_length(build(0, 0));
  // The cost of one small record, found as the difference from an empty request.
  const size_t one = wire_length(build(1, 0)) - empty;
  ASSERT_LT(one, 508u);
  // First estimate: as many whole records as fit below the target.
  int records = static_cast<int>((target - empty) / one);
  size_t base = 0;
  // Adjusts the count until the base length sits at most 400 bytes below the target, within ten
  // rounds. When over the target, it drops enough records plus one. When more than 400 under, it
  // adds records to land about 200 under.
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 10);
    base = wire_length(build(records, 0));
    if (base > target) {
      records -= static_cast<int>((base - target) / one) + 1;
    } else if (target - base > 400) {
      records += static_cast<int>((target - base - 200) / one);
    } else {
      break;
    }
  }
  // The remaining gap, at most 400, is filled one character at a time. For example, a gap of 310
  // gives values of 255 and 57 characters.
  const size_t extra = target - base;
  const ExportLogsServiceRequest exact = build(records, extra);
  // These two asserts pin that each extra character adds exactly one byte, so the requests land on
  // the target and one byte past it.
  ASSERT_EQ(wire_length(exact), target);
  const ExportLogsServiceRequest over = build(records, extra + 1);
  ASSERT_EQ(wire_length(over), target + 1);

  RawOTLPSink& sink = Sink();
  // Refused at one byte over the target, even though its envelope would be much smaller than the
  // limit.
  auto refused = sink.AcceptFiltered(kCtx, "codex", "logs", over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrRawOTLPInvalid));
  auto accepted = sink.AcceptFiltered(kCtx, "codex", "logs", exact);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ(*accepted, Acceptance::kStored);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  // The stored envelope holds protobuf bytes, far smaller than the JSON form the bound counts.
  EXPECT_LT(rows[0].payload.size(), kMaxIngestPayloadBytes / 2);
}

}  // namespace
}  // namespace parvel::otelreceiver
