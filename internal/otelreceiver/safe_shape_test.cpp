/*
 * Exercises the safe-shape operations on OTLP export requests built by the test helpers. The first
 * test checks that a generated request class and a dynamic message of the same type, which reach
 * the walks through reflection, get the same verdicts and the same bytes from strip, scrub and
 * validation. The rest each pin one behaviour: shape-table entries, what scrub removes, the
 * repeated-field limits, the local-attribute keys at every level, the exact JSON MarshalSafeOTLP
 * writes or refuses, and that SafeOTLPJSONLength equals the marshalled size. Each test builds its
 * own messages, so the tests share no state.
 */
#include "internal/otelreceiver/safe_shape.h"

#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/safe_validation.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the message builders

// Each of the three lists must already have an entry, because a mutable_*(0) call does not create
// one; every caller passes a request from ValidTraces.
trace::Span& FirstSpan(ExportTraceServiceRequest& r) {
  return *r.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0);
}

namespace pb = google::protobuf;

// The export requests' generated classes have walks of their own; a
// dynamic message of the same type takes the walks by reflection, which
// read the shape table. The two agree on messages with every field set.
TEST(SafeShapeWalks, GeneratedRequestsAgreeWithReflection) {
  // Declared outside the loops so it outlives every dynamic message it creates, including the
  // copies made inside same_verdict.
  pb::DynamicMessageFactory factory;
  const std::unique_ptr<pb::Message> requests[] = {std::make_unique<ExportLogsServiceRequest>(),
                                                   std::make_unique<ExportTraceServiceRequest>(),
                                                   std::make_unique<ExportMetricsServiceRequest>()};
  for (const auto& prototype : requests) {
    // Seven seeds give seven different fillings of each request type; SCOPED_TRACE names the type
    // and seed in any failure.
    for (int seed = 0; seed < 7; ++seed) {
      SCOPED_TRACE(prototype->GetDescriptor()->name() + " seed " + std::to_string(seed));
      std::unique_ptr<pb::Message> typed(prototype->New());
      FillEveryField(typed.get(), seed);
      std::unique_ptr<pb::Message> reflected(factory.GetPrototype(typed->GetDescriptor())->New());
      // The dynamic message gets its content through the wire form, and the deterministic-bytes
      // check confirms the two start equal before any walk runs.
      ASSERT_TRUE(reflected->ParseFromString(typed->SerializeAsString()));
      ASSERT_EQ(DeterministicBytes(*typed), DeterministicBytes(*reflected));

      // Every field is filled, so fields outside the shape are populated and both forms must be
      // refused.
      EXPECT_FALSE(validSafeShape(typed.get()));
      EXPECT_FALSE(validSafeShape(reflected.get()));
      // The cost walk reads key-values of the generated class only, and is
      // held to its rule instead: a refused cost anywhere refuses the whole.
      std::vector<pb::Message*> messages;
      CollectMessages(typed.get(), messages);
      // The filled request starts with no refused cost double, so each refusal below comes from
      // the one key-value just rewritten.
      EXPECT_TRUE(validCostDoubleTokens(*typed));
      for (pb::Message* m : messages) {
        auto* kv = dynamic_cast<common::KeyValue*>(m);
        // Replacing a nested value would free messages still listed; the
        // key-values inside it are sites of their own.
        if (kv == nullptr || kv->value().has_array_value() || kv->value().has_kvlist_value()) {
          continue;
        }
        // The key-value is saved whole, turned into a "cost_usd" double of 1e-9, which the cost
        // rule refuses, and restored afterwards so each site is judged on its own.
        const common::KeyValue kept = *kv;
        kv->set_key("cost_usd");
        kv->mutable_value()->set_double_value(1e-9);
        EXPECT_FALSE(validCostDoubleTokens(*typed)) << "a cost under " << kv->GetTypeName();
        kv->set_key(kept.key());
        // An originally absent value is cleared again rather than left as an empty AnyValue, so
        // has_value reads as it did before.
        if (kept.has_value()) {
          *kv->mutable_value() = kept.value();  // the value message stays where it is
        } else {
          kv->clear_value();
        }
      }
      // Strip, then scrub, on both forms; comparing bytes after each step shows the reflective
      // walk removes exactly what the generated walk removes.
      stripLocalAttributes(typed.get());
      stripLocalAttributes(reflected.get());
      EXPECT_EQ(DeterministicBytes(*typed), DeterministicBytes(*reflected));
      scrubUnsupportedOTLP(typed.get());
      scrubUnsupportedOTLP(reflected.get());
      EXPECT_EQ(DeterministicBytes(*typed), DeterministicBytes(*reflected));
      // Scrub does not shorten lists (see RepeatedLimits), so these passes also need every filled
      // list to be within its limit.
      EXPECT_TRUE(validSafeShape(typed.get()));
      EXPECT_TRUE(validSafeShape(reflected.get()));

      // One field or unknown field more anywhere: both judge it alike.
      messages.clear();
      CollectMessages(typed.get(), messages);
      // Parses a dynamic copy of the current typed request and compares the two verdicts; either
      // verdict is accepted as long as both forms agree.
      auto same_verdict = [&] {
        std::unique_ptr<pb::Message> copy(factory.GetPrototype(typed->GetDescriptor())->New());
        EXPECT_TRUE(copy->ParseFromString(typed->SerializeAsString()));
        return validSafeShape(typed.get()) == validSafeShape(copy.get());
      };
      for (pb::Message* m : messages) {
        const pb::Reflection* r = m->GetReflection();
        // Unknown field number 999 is added to this one message, judged, then removed, which
        // restores the scrubbed state.
        r->MutableUnknownFields(m)->AddVarint(999, 1);
        EXPECT_TRUE(same_verdict()) << m->GetDescriptor()->name() << " with an unknown field";
        r->MutableUnknownFields(m)->Clear();
        for (int i = 0; i < m->GetDescriptor()->field_count(); ++i) {
          const pb::FieldDescriptor* f = m->GetDescriptor()->field(i);
          const bool set = f->is_repeated() ? r->FieldSize(*m, f) > 0 : r->HasField(*m, f);
          const pb::OneofDescriptor* oneof = f->real_containing_oneof();
          // Only unset fields are tried. A field in a oneof that already has a member is skipped
          // as well, since setting it would clear that member and change two fields at once.
          if (set || (oneof != nullptr && r->HasOneof(*m, oneof))) continue;
          std::unique_ptr<pb::Message> one(m->New());
          FillEveryField(one.get(), seed, 1);
          r->MutableUnknownFields(one.get())->Clear();
          std::vector<const pb::FieldDescriptor*> only = {f};
          // SwapFields moves only f from a freshly filled message into m; the donor, now holding
          // m's empty f, is dropped at the end of the iteration.
          r->SwapFields(m, one.get(), only);
          EXPECT_TRUE(same_verdict()) << m->GetDescriptor()->name() << "." << f->name();
          // Clearing f brings m back to its scrubbed state before the next field is tried.
          r->ClearField(m, f);
        }
      }
    }
  }
}

// Each row names a type, a field and its expected rule; required marks a field kept in the JSON
// even at its default. FindFieldByName must find every name, since safeField is called with its
// result.
TEST(SafeField, Table) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    bool allowed;
    bool required;
  };
  const Case cases[] = {
      {trace::Span::descriptor(), "trace_id", true, true},
      {trace::Span::descriptor(), "parent_span_id", true, false},
      {trace::Span::descriptor(), "events", false, false},
      {logs::LogRecord::descriptor(), "event_name", false, false},
      {logs::LogRecord::descriptor(), "body", true, false},
      {metrics::Sum::descriptor(), "is_monotonic", true, true},
      {metrics::HistogramDataPoint::descriptor(), "min", true, true},
      {metrics::HistogramDataPoint::descriptor(), "exemplars", false, false},
      {common::AnyValue::descriptor(), "bytes_value", false, false},
      {trace::Span::Event::descriptor(), "name", false, false},  // a type outside the shape
  };
  for (const auto& c : cases) {
    SafeFieldRule rule = safeField(c.message, c.message->FindFieldByName(c.field));
    EXPECT_EQ(rule.allowed, c.allowed) << c.message->name() << "." << c.field;
    EXPECT_EQ(rule.required, c.required) << c.message->name() << "." << c.field;
  }
}

// Each addition is outside the shape: events, links, flags, a dropped count, an array value and a
// schema URL. Scrub clears all of them and keeps what the shape allows, such as the span name.
TEST(ScrubUnsupportedOTLP, SpanExtrasGoAndTheShapeHolds) {
  ExportTraceServiceRequest req = ValidTraces();
  trace::Span& span = FirstSpan(req);
  span.add_events()->set_name("e");
  span.add_links()->set_trace_id("x");
  span.set_flags(1);
  span.set_dropped_attributes_count(3);
  // mutable_array_value replaces whatever value the first attribute held; after scrub the
  // attribute survives with its AnyValue oneof unset, as checked below.
  span.mutable_attributes(0)->mutable_value()->mutable_array_value()->add_values();
  req.mutable_resource_spans(0)->set_schema_url("https://schema");
  EXPECT_FALSE(validSafeShape(&req));
  scrubUnsupportedOTLP(&req);
  EXPECT_TRUE(validSafeShape(&req));
  EXPECT_EQ(span.events_size(), 0);
  EXPECT_EQ(span.links_size(), 0);
  EXPECT_EQ(span.flags(), 0u);
  EXPECT_EQ(span.dropped_attributes_count(), 0u);
  EXPECT_EQ(span.attributes(0).value().value_case(), common::AnyValue::VALUE_NOT_SET);
  EXPECT_EQ(span.name(), "tool_call");
  EXPECT_EQ(req.resource_spans(0).schema_url(), "");
}

TEST(ScrubUnsupportedOTLP, UnknownFields) {
  ExportLogsServiceRequest req = ValidLogs();
  // Field 99 (varint 1) inside the log record: encoded, then read back.
  std::string bytes = req.SerializeAsString();
  logs::LogRecord record = req.resource_logs(0).scope_logs(0).log_records(0);
  std::string record_bytes = record.SerializeAsString() + "\x98\x06\x01";
  // ParseFromString replaces the record with its own encoding plus the appended field, which the
  // record's type does not declare, so that field lands among the unknown fields.
  ASSERT_TRUE(Record(req).ParseFromString(record_bytes));
  EXPECT_FALSE(validSafeShape(&req));
  scrubUnsupportedOTLP(&req);
  EXPECT_TRUE(validSafeShape(&req));
  // Comparing with the bytes taken before the field was added shows scrub removes that field and
  // nothing else.
  EXPECT_EQ(req.SerializeAsString(), bytes);
}

// The limits are exact: 128 attributes pass and 129 fail, 9,999 explicit bounds pass and 10,000
// fail, and bucket counts fall under the general limit, so 10,001 fail and 10,000 pass.
TEST(ValidSafeShape, RepeatedLimits) {
  ExportLogsServiceRequest req = ValidLogs();
  auto* attrs = req.mutable_resource_logs(0)->mutable_resource()->mutable_attributes();
  while (attrs->size() < 128) AddString(attrs, "k" + std::to_string(attrs->size()), "v");
  EXPECT_TRUE(validSafeShape(&req));
  // The 129th entry goes over the limit, and because scrub leaves it in place the request stays
  // refused.
  AddString(attrs, "one-more", "v");
  EXPECT_FALSE(validSafeShape(&req));
  scrubUnsupportedOTLP(&req);
  EXPECT_FALSE(validSafeShape(&req)) << "the scrub does not cut lists";

  ExportMetricsServiceRequest m = ValidMetrics();
  metrics::HistogramDataPoint* p = m.mutable_resource_metrics(0)
                                       ->mutable_scope_metrics(0)
                                       ->mutable_metrics(1)
                                       ->mutable_histogram()
                                       ->mutable_data_points(0);
  while (p->explicit_bounds_size() < 9999) p->add_explicit_bounds(1);
  EXPECT_TRUE(validSafeShape(&m));
  p->add_explicit_bounds(1);
  EXPECT_FALSE(validSafeShape(&m));
  // The bounds are cleared so the bucket-count check meets no other over-limit field.
  p->clear_explicit_bounds();
  while (p->bucket_counts_size() < 10001) p->add_bucket_counts(0);
  EXPECT_FALSE(validSafeShape(&m));
  p->mutable_bucket_counts()->RemoveLast();
  EXPECT_TRUE(validSafeShape(&m));

  // A null message and an empty message of a type outside the shape both fail; an empty export
  // request passes.
  EXPECT_FALSE(validSafeShape(nullptr));
  EXPECT_TRUE(validSafeShape(&ExportLogsServiceRequest::default_instance()));
  EXPECT_FALSE(validSafeShape(&trace::Span::Event::default_instance()));
}

TEST(StripLocalAttributes, EveryLevel) {
  ExportMetricsServiceRequest req = ValidMetrics();
  // Adds eight attributes at one level. The three local-only keys go and the rest stay in order,
  // including "Email", which differs from "email" only in letter case.
  auto local = [](auto* attrs) {
    AddString(attrs, "email", "a@b");
    AddString(attrs, "service.name", "codex_exec");
    AddString(attrs, "provider", "p");
    AddString(attrs, "session.id", "s");
    AddString(attrs, "parvel.connector.id", "codex");
    AddDouble(attrs, "cost_usd", 0.5);
    AddString(attrs, "parvel.safe.status", "succeeded");
    AddString(attrs, "Email", "kept: keys compare exactly");
  };
  auto* rm = req.mutable_resource_metrics(0);
  // The resource attributes from ValidMetrics are removed first, so the kept list is exactly what
  // local added.
  rm->mutable_resource()->clear_attributes();
  local(rm->mutable_resource()->mutable_attributes());
  local(rm->mutable_scope_metrics(0)->mutable_scope()->mutable_attributes());
  local(rm->mutable_scope_metrics(0)
            ->mutable_metrics(0)
            ->mutable_sum()
            ->mutable_data_points(0)
            ->mutable_attributes());
  local(rm->mutable_scope_metrics(0)
            ->mutable_metrics(1)
            ->mutable_histogram()
            ->mutable_data_points(0)
            ->mutable_attributes());
  stripLocalAttributes(&req);
  auto keys = [](const auto& attrs) {
    std::vector<std::string> k;
    for (const auto& kv : attrs) k.push_back(kv.key());
    return k;
  };
  const std::vector<std::string> kKept = {"service.name", "session.id", "cost_usd",
                                          "parvel.safe.status", "Email"};
  EXPECT_EQ(keys(rm->resource().attributes()), kKept);
  EXPECT_EQ(keys(rm->scope_metrics(0).scope().attributes()), kKept);
  EXPECT_EQ(keys(rm->scope_metrics(0).metrics(0).sum().data_points(0).attributes()), kKept);
  EXPECT_EQ(keys(rm->scope_metrics(0).metrics(1).histogram().data_points(0).attributes()), kKept);

  ExportTraceServiceRequest traces = ValidTraces();
  local(FirstSpan(traces).mutable_attributes());
  ExportLogsServiceRequest logs = ValidLogs();
  local(Record(logs).mutable_attributes());
  stripLocalAttributes(&traces);
  stripLocalAttributes(&logs);
  // Traces and logs keep the attributes their helpers set ahead of the added ones, and the
  // duplicate "session.id" stays: strip only removes entries and never reorders the others.
  EXPECT_EQ(keys(FirstSpan(traces).attributes()),
            (std::vector<std::string>{"tool_name", "service.name", "session.id", "cost_usd",
                                      "parvel.safe.status", "Email"}));
  EXPECT_EQ(keys(Record(logs).attributes()),
            (std::vector<std::string>{"session.id", "input_tokens", "service.name", "session.id",
                                      "cost_usd", "parvel.safe.status", "Email"}));
}

// The expected text shows required fields written at their default ("timeUnixNano":"0",
// "isMonotonic":false), a set oneof member at zero, a set but empty gauge as "dataPoints":[], the
// enum as a number, and members sorted bytewise, so "gauge" precedes "name" and "name" precedes
// "sum".
TEST(MarshalSafeOTLP, RequiredDefaultsAndPopulatedOneofs) {
  ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  CodexResource(rm->mutable_resource());
  auto* sm = rm->add_scope_metrics();
  auto* sum = sm->add_metrics();
  sum->set_name("n");
  sum->mutable_sum()->set_aggregation_temporality(metrics::AGGREGATION_TEMPORALITY_DELTA);
  sum->mutable_sum()->add_data_points()->set_as_double(0);  // a set oneof member at 0
  auto* gauge = sm->add_metrics();
  gauge->set_name("g");
  gauge->mutable_gauge();  // set but empty: a required empty list
  auto json = MarshalSafeOTLP("metrics", req);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(
      *json,
      R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex_exec"}},{"key":"parvel.safe.product","value":{"stringValue":"codex"}}]},"scopeMetrics":[{"metrics":[{"name":"n","sum":{"aggregationTemporality":1,"dataPoints":[{"asDouble":0,"timeUnixNano":"0"}],"isMonotonic":false}},{"gauge":{"dataPoints":[]},"name":"g"}]}]}]})");

  // A set but empty string body is kept, and the 16 trace-id bytes become 32 lowercase hexadecimal
  // digits.
  ExportLogsServiceRequest logs;
  auto* rl = logs.add_resource_logs();
  CodexResource(rl->mutable_resource());
  auto* record = rl->add_scope_logs()->add_log_records();
  record->mutable_body()->set_string_value("");
  record->set_trace_id(std::string("\x00\x01\xfe\xff", 4) + std::string(12, '\x10'));
  json = MarshalSafeOTLP("logs", logs);
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_EQ(
      *json,
      R"({"resourceLogs":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex_exec"}},{"key":"parvel.safe.product","value":{"stringValue":"codex"}}]},"scopeLogs":[{"logRecords":[{"body":{"stringValue":""},"traceId":"0001feff101010101010101010101010"}]}]}]})");
}

// A parsed copy marshalled three times gives the first bytes each time; an empty but set status is
// written as {}, the 0.1 cost as 0.1, and the text ends at its closing brace.
TEST(MarshalSafeOTLP, SameBytesEveryTime) {
  ExportTraceServiceRequest req = ValidTraces();
  FirstSpan(req).mutable_status();
  AddDouble(FirstSpan(req).mutable_attributes(), "cost_usd", 0.1);
  auto first = MarshalSafeOTLP("traces", req);
  ASSERT_TRUE(first) << first.error().Text();
  ExportTraceServiceRequest copy;
  ASSERT_TRUE(copy.ParseFromString(req.SerializeAsString()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(MarshalSafeOTLP("traces", copy).value(), *first);
  EXPECT_NE(first->find(R"("status":{})"), std::string::npos);
  EXPECT_NE(first->find(R"({"doubleValue":0.1})"), std::string::npos);
  EXPECT_EQ(first->back(), '}');
}

// A cost of 1e-7 fails with the privacy text. An unknown signal name, a logs request under
// "metrics" and a logs request with no resource entries each fail with their own error kind.
TEST(MarshalSafeOTLP, Refusals) {
  ExportLogsServiceRequest req = ValidLogs();
  AddDouble(Record(req).mutable_attributes(), "cost_usd", 1e-7);
  auto json = MarshalSafeOTLP("logs", req);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().Text(), "privacy validation failed: forbidden_attribute");

  req = ValidLogs();
  EXPECT_TRUE(base::Is(MarshalSafeOTLP("spans", req).error(), ErrRawOTLPSignal));
  EXPECT_TRUE(base::Is(MarshalSafeOTLP("metrics", req).error(), ErrRawOTLPInvalid));
  req.clear_resource_logs();
  EXPECT_TRUE(base::Is(MarshalSafeOTLP("logs", req).error(), ErrRawOTLPPrivacy));
}

// The length alone is what the sink bounds an item by: it must be the
// marshalled size exactly, and fail where marshalling fails.
TEST(SafeOTLPJSONLength, IsTheMarshalledSize) {
  // Small valid requests, with a trace id, a warn severity and an empty body added to the log,
  // plus one request carrying a refused cost.
  ExportLogsServiceRequest logs = ValidLogs();
  AddDouble(Record(logs).mutable_attributes(), "cost_usd", 0.125);
  Record(logs).set_trace_id(std::string(16, '\xab'));
  Record(logs).set_severity_number(logs::SEVERITY_NUMBER_WARN);
  Record(logs).mutable_body()->set_string_value("");
  ExportTraceServiceRequest traces = ValidTraces();
  FirstSpan(traces).mutable_status();
  ExportMetricsServiceRequest metrics = ValidMetrics();
  ExportLogsServiceRequest refused = ValidLogs();
  AddDouble(Record(refused).mutable_attributes(), "cost_usd", 1e-7);
  struct Case {
    const char* signal;
    const google::protobuf::Message* message;
    bool marshals;
  };
  // Every field of the shape set, at its default value where one is kept.
  ExportLogsServiceRequest full_logs = ValidLogs();
  Record(full_logs).set_observed_time_unix_nano(7);
  Record(full_logs).set_span_id(std::string(8, '\x01'));
  Record(full_logs).set_flags(1);
  Add(Record(full_logs).mutable_attributes(), "success")->mutable_value()->set_bool_value(false);
  Record(full_logs).mutable_body()->set_string_value("");
  full_logs.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_scope()->set_version("1.0");
  AddString(full_logs.mutable_resource_logs(0)
                ->mutable_scope_logs(0)
                ->mutable_scope()
                ->mutable_attributes(),
            "session.id", "s-2");
  // A second record with only flags, then a copy of the whole first resource with one more empty
  // scope entry, give lists of more than one item at several depths.
  full_logs.mutable_resource_logs(0)->mutable_scope_logs(0)->add_log_records()->set_flags(2);
  *full_logs.add_resource_logs() = full_logs.resource_logs(0);
  full_logs.mutable_resource_logs(1)->add_scope_logs();
  ExportTraceServiceRequest full_traces = ValidTraces();
  FirstSpan(full_traces).set_parent_span_id(std::string(8, '\x33'));
  FirstSpan(full_traces).set_kind(trace::Span::SPAN_KIND_CLIENT);
  FirstSpan(full_traces).mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
  AddDouble(FirstSpan(full_traces).mutable_attributes(), "cost_usd", 0.5);
  AddString(FirstSpan(full_traces).mutable_attributes(), "success", "true");
  // A second span with only its ids and a name.
  trace::Span* zero = full_traces.mutable_resource_spans(0)->mutable_scope_spans(0)->add_spans();
  zero->set_trace_id(std::string(16, '\x44'));
  zero->set_span_id(std::string(8, '\x55'));
  zero->set_name("unknown");
  full_traces.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_scope()->set_name("s");
  ExportMetricsServiceRequest full_metrics = ValidMetrics();
  auto* sm = full_metrics.mutable_resource_metrics(0)->mutable_scope_metrics(0);
  sm->mutable_scope();
  metrics::Metric* gauge = sm->add_metrics();
  gauge->set_name("load");
  metrics::NumberDataPoint* point = gauge->mutable_gauge()->add_data_points();
  point->set_as_double(2.5);
  point->set_start_time_unix_nano(3);
  point->set_time_unix_nano(4);
  AddString(point->mutable_attributes(), "session.id", "s-3");
  sm->mutable_metrics(0)->mutable_sum()->set_is_monotonic(true);
  sm->mutable_metrics(0)->mutable_sum()->add_data_points()->set_as_double(0);
  // Every count and bound of the histogram point is set to zero, so zero values are measured as
  // well.
  auto* histogram_point = sm->mutable_metrics(1)->mutable_histogram()->add_data_points();
  histogram_point->set_count(0);
  histogram_point->set_sum(0);
  histogram_point->set_min(0);
  histogram_point->set_max(0);
  histogram_point->add_bucket_counts(0);
  // For each case the length and the JSON succeed or fail together. On success the length equals
  // the byte size; on failure both carry the same error text. The last case marshals a logs
  // request under "metrics".
  for (const Case& c : {Case{"logs", &logs, true}, Case{"traces", &traces, true},
                        Case{"metrics", &metrics, true}, Case{"logs", &full_logs, true},
                        Case{"traces", &full_traces, true}, Case{"metrics", &full_metrics, true},
                        Case{"logs", &refused, false}, Case{"metrics", &logs, false}}) {
    auto json = MarshalSafeOTLP(c.signal, *c.message);
    auto length = SafeOTLPJSONLength(c.signal, *c.message);
    ASSERT_EQ(bool(json), c.marshals) << c.signal << (json ? "" : json.error().Text());
    ASSERT_EQ(bool(length), c.marshals) << c.signal;
    if (json) {
      EXPECT_EQ(*length, json->size()) << *json;
    } else {
      EXPECT_EQ(length.error().Text(), json.error().Text());
    }
  }
}

// The second look at cost doubles, on messages the value rules never saw.
TEST(ValidCostDoubleTokens, Table) {
  struct Case {
    const char* key;
    double value;
    bool want;
  };
  // Cost doubles are judged by their JSON text: 0.1 and 0.00001 pass, while 1e-7, 0.1234567891,
  // 1e21 and -1 fail; the same tiny value under another key passes.
  const Case cases[] = {
      {"cost_usd", 0.1, true},           {"cost_usd", 0.00001, true}, {"cost_usd", 1e-7, false},
      {"cost_usd", 0.1234567891, false}, {"cost_usd", 1e21, false},   {"ttft_ms", 1e-7, true},
      {"cost_usd", -1, false},
  };
  for (const auto& c : cases) {
    ExportLogsServiceRequest req = ValidLogs();
    AddDouble(Record(req).mutable_attributes(), c.key, c.value);
    EXPECT_EQ(validCostDoubleTokens(req), c.want) << c.key << " " << c.value;
  }
  // A cost held as a string is not judged here, whatever its text.
  ExportLogsServiceRequest req = ValidLogs();
  AddString(Record(req).mutable_attributes(), "cost_usd", "0.0000001");
  EXPECT_TRUE(validCostDoubleTokens(req)) << "only doubles are judged here";
}

}  // namespace
}  // namespace parvel::otelreceiver
