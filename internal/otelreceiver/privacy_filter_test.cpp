/*
 * Tests the OTLP privacy filter in two ways: against a reference that does each step in place, and
 * against hand-built cases. The reference copies the request, runs filterAttributes and the field
 * clears on each resource, scope and record, appends the derived safe tool facts, and ends with
 * scrubUnsupportedOTLP. The main test fills every field from a seed and adds telltale attributes
 * to every attribute list. It then requires the one-pass filter to give the same deterministic
 * bytes for each connector. The other tests pin down which keys and values survive, the kept shape
 * of logs, spans and metrics, and that the input request is left unchanged.
 */
#include "internal/otelreceiver/privacy_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/otelreceiver/safe_tool_outcome.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the message builders

// The keys that survive filterAttributes, in order.
std::vector<std::string> Kept(const Attributes& attributes) {
  Attributes kept;
  // The result goes into a fresh list, so the returned keys show both which attributes pass and
  // their order.
  filterAttributes(attributes, &kept);
  std::vector<std::string> keys;
  for (const auto& kv : kept) keys.push_back(kv.key());
  return keys;
}

// --- The filter step by step, as a reference -------------------------------
//
// A deep copy, then each step in place, then the cut to the safe shape: the
// filter's single pass must give the same bytes.

namespace pb = google::protobuf;

// Swap leaves the filtered list where the original was and moves the original into kept, which is
// destroyed on return.
void FilterInPlace(Attributes* attributes) {
  Attributes kept;
  filterAttributes(*attributes, &kept);
  attributes->Swap(&kept);
}

// The connector is ignored. Facts are added after the filtered attributes, so they always come
// last, as the logs test expects.
void AppendFactsOf(std::string_view connector, Attributes* attributes,
                   const std::vector<SafeFact>& facts) {
  (void)connector;
  for (const SafeFact& fact : facts) AddString(attributes, fact.key, fact.value);
}

// Resource attributes are filtered the same way as any other list. The resource's schema URL is
// always dropped.
template <typename Element>
void ReferenceResource(Element& element) {
  if (element.has_resource()) FilterInPlace(element.mutable_resource()->mutable_attributes());
  element.clear_schema_url();
}

// Scope name and version are always cleared. Scope attributes are filtered first and then, when
// keep_attributes is false (spans and metrics), removed entirely, so only log scopes keep
// attributes such as "model".
template <typename ScopeEntry>
void ReferenceScope(ScopeEntry& entry, bool keep_attributes) {
  if (entry.has_scope()) {
    entry.mutable_scope()->clear_name();
    entry.mutable_scope()->clear_version();
    FilterInPlace(entry.mutable_scope()->mutable_attributes());
    if (!keep_attributes) entry.mutable_scope()->clear_attributes();
  }
  entry.clear_schema_url();
}

ExportLogsServiceRequest ReferenceLogs(std::string_view connector,
                                       const ExportLogsServiceRequest& request) {
  ExportLogsServiceRequest out = request;
  for (auto& rl : *out.mutable_resource_logs()) {
    ReferenceResource(rl);
    for (auto& sl : *rl.mutable_scope_logs()) {
      ReferenceScope(sl, true);
      for (auto& r : *sl.mutable_log_records()) {
        // Facts must be derived from the attributes as received, before FilterInPlace. In the logs
        // test the " full_command" attribute that yields operation "push" is itself dropped by the
        // filter.
        auto facts = deriveSafeToolOutcome(connector, r.attributes());
        r.clear_body();
        FilterInPlace(r.mutable_attributes());
        AppendFactsOf(connector, r.mutable_attributes(), facts);
        r.clear_event_name();
        r.clear_severity_text();
        r.clear_trace_id();
        r.clear_span_id();
      }
    }
  }
  // The cut to the safe shape comes last. The logs test shows it also clearing what the steps
  // above leave, such as dropped_attributes_count.
  scrubUnsupportedOTLP(&out);
  return out;
}

ExportTraceServiceRequest ReferenceTraces(std::string_view connector,
                                          const ExportTraceServiceRequest& request) {
  ExportTraceServiceRequest out = request;
  for (auto& rs : *out.mutable_resource_spans()) {
    ReferenceResource(rs);
    for (auto& ss : *rs.mutable_scope_spans()) {
      ReferenceScope(ss, false);
      for (auto& span : *ss.mutable_spans()) {
        // Only Copilot spans keep a name, and it is rebuilt from the attributes. Any other
        // connector gets an empty name, so a span name typed by the user never passes.
        span.set_name(connector == "github_copilot" ? canonicalSpanOperationName(span.attributes())
                                                    : std::string());
        // As for logs, facts come from the raw span attributes before they are filtered.
        auto facts = deriveSafeToolOutcome(connector, span.attributes());
        FilterInPlace(span.mutable_attributes());
        AppendFactsOf(connector, span.mutable_attributes(), facts);
        span.clear_trace_state();
        span.clear_events();
        span.clear_links();
        // The status code is kept and only its free-text message is cleared.
        if (span.has_status()) span.mutable_status()->clear_message();
      }
    }
  }
  // The spans and metrics tests show that span and point flags come out as 0. Those fields are not
  // cleared above, so this cut is what clears them.
  scrubUnsupportedOTLP(&out);
  return out;
}

// The requires check lets the same template compile for point types that have no exemplars.
// Exemplars keep only their filtered attributes, never the trace or span id.
template <typename Point>
void ReferencePoint(Point& p) {
  FilterInPlace(p.mutable_attributes());
  if constexpr (requires { p.exemplars(); }) {
    for (auto& e : *p.mutable_exemplars()) {
      FilterInPlace(e.mutable_filtered_attributes());
      e.clear_trace_id();
      e.clear_span_id();
    }
  }
}

ExportMetricsServiceRequest ReferenceMetrics(const ExportMetricsServiceRequest& request) {
  ExportMetricsServiceRequest out = request;
  for (auto& rm : *out.mutable_resource_metrics()) {
    ReferenceResource(rm);
    for (auto& sm : *rm.mutable_scope_metrics()) {
      ReferenceScope(sm, false);
      // Metrics are copied into a new list and swapped in, so the order is kept and rejected
      // metrics disappear. A metric is rejected for an unsafe name or for any data other than
      // gauge, sum or histogram (exponential histogram, summary or none).
      pb::RepeatedPtrField<metrics::Metric> kept;
      for (const auto& m : sm.metrics()) {
        const auto data = m.data_case();
        if (safeMetricName(m.name()) &&
            (data == metrics::Metric::kGauge || data == metrics::Metric::kSum ||
             data == metrics::Metric::kHistogram)) {
          *kept.Add() = m;
        }
      }
      sm.mutable_metrics()->Swap(&kept);
      for (auto& m : *sm.mutable_metrics()) {
        m.clear_description();
        m.clear_unit();
        // Metadata is filtered here, yet the metrics test expects it empty even when it holds the
        // allowed key "model". The cut at the end removes what is left.
        FilterInPlace(m.mutable_metadata());
        if (m.has_gauge())
          for (auto& p : *m.mutable_gauge()->mutable_data_points()) ReferencePoint(p);
        if (m.has_sum())
          for (auto& p : *m.mutable_sum()->mutable_data_points()) ReferencePoint(p);
        if (m.has_histogram()) {
          for (auto& p : *m.mutable_histogram()->mutable_data_points()) ReferencePoint(p);
        }
      }
    }
  }
  scrubUnsupportedOTLP(&out);
  return out;
}

// Attributes that exercise every rule and a fact of each kind, added to
// every attribute list of a message.
void AddTelltaleAttributes(pb::Message* root, int seed) {
  std::vector<pb::Message*> all;
  CollectMessages(root, all);
  for (pb::Message* m : all) {
    const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName("attributes");
    // Messages without a repeated "attributes" field are skipped, including those where the name
    // is singular.
    if (f == nullptr || !f->is_repeated()) continue;
    auto add = [&](const std::string& key) {
      // Each call appends a new KeyValue to this message's list and returns its value to be set.
      auto* kv = static_cast<common::KeyValue*>(m->GetReflection()->AddMessage(m, f));
      kv->set_key(key);
      return kv->mutable_value();
    };
    add("tool_name")
        ->set_string_value(seed % 2 ? "Bash" : "mcp__codex_apps__github_create_pull_request");
    // The padded, mixed-case key checks that forbidden keys are matched after trimming and
    // lower-casing.
    add(" Full_Command ")->set_string_value("git commit -m x");
    add("output")->set_string_value("[main 1a2b3c4] x");
    add("result")->set_string_value(R"({"html_url":"https://github.com/o/r/pull/7","number":7})");
    add("success")->set_string_value("true");
    add("gen_ai.operation.name")->set_string_value(seed % 3 ? "chat" : "invoke_agent");
    add("parvel.safe.family")->set_string_value("web");
    add("service.name")->set_string_value("claude-code");
    add("gen_ai.tool.call.id")->set_string_value("call_1");
    add("input_tokens")->set_int_value(12);
    add("cost_usd")->set_double_value(0.25);
    add("email")->set_string_value("a@example.com");
    // A value set to an empty array fails the plain-value rule even under an allowed key.
    add("prompt.id")->mutable_array_value();
  }
}

TEST(PrivacyFilterTest, OnePassEqualsTheStepsInPlace) {
  OTLPPrivacyFilter filter;
  // Seven seeds cover every pair of the two seed-dependent values (seed % 2 and seed % 3).
  for (int seed = 0; seed < 7; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExportLogsServiceRequest logs;
    ExportTraceServiceRequest traces;
    ExportMetricsServiceRequest metrics;
    for (pb::Message* m : std::initializer_list<pb::Message*>{&logs, &traces, &metrics}) {
      FillEveryField(m, seed);
      AddTelltaleAttributes(m, seed);
    }
    // Logs and traces run for all three connectors because fact derivation and span naming depend
    // on the connector. Metrics run once, since the reference for them takes no connector.
    for (const char* connector : {"codex", "claude_code", "github_copilot"}) {
      ExportLogsServiceRequest logs_out;
      ASSERT_TRUE(filter.Logs(connector, logs, logs_out));
      // Comparing deterministic serialized bytes catches any field that is set differently,
      // including field order within repeated lists.
      EXPECT_EQ(DeterministicBytes(logs_out), DeterministicBytes(ReferenceLogs(connector, logs)));
      ExportTraceServiceRequest traces_out;
      ASSERT_TRUE(filter.Traces(connector, traces, traces_out));
      EXPECT_EQ(DeterministicBytes(traces_out),
                DeterministicBytes(ReferenceTraces(connector, traces)));
    }
    ExportMetricsServiceRequest metrics_out;
    ASSERT_TRUE(filter.Metrics("codex", metrics, metrics_out));
    EXPECT_EQ(DeterministicBytes(metrics_out), DeterministicBytes(ReferenceMetrics(metrics)));
  }
}

TEST(PrivacyFilterTest, Attributes) {
  Attributes in;
  auto add_string = [&](const std::string& key, const std::string& value) {
    AddString(&in, key, value);
  };
  // The expected list below shows the rules: "parvel.safe.*" keys never come from the sender,
  // "full_command" and "prompt" are forbidden in any spelling, and "service.name" must be spelled
  // exactly. "email" passes in any case.
  add_string(" Parvel.Safe.Family ", "vcs");   // never from the sender
  add_string("parvel.safe.product", "codex");  // nor this
  add_string(" FULL_COMMAND ", "rm -rf /");    // forbidden in any spelling
  add_string("prompt", "hello");               // forbidden
  add_string("service.name", "claude-code");   // recognised
  add_string("Service.name", "claude-code");   // a safe key must be exact
  add_string("email", "a@example.com");        // allowed, local only
  add_string("Email", "a@example.com");        // passes here; refused later
  // Of the three tool call ids only "call_1.a:b" passes. A leading dash and an empty value both
  // fail.
  add_string("gen_ai.tool.call.id", "call_1.a:b");
  add_string("gen_ai.tool.call.id", "-starts-with-dash");
  add_string("gen_ai.tool.call.id", "");
  add_string("tool_use_id", std::string(255, 'a'));
  add_string("call_id", std::string(256, 'a'));  // the token rule allows 255
  add_string("Tool_Use_Id", "t1");
  // Only the 256-byte provider passes, which matches kMaxPrivacyAttributeStringBytes. The longer
  // one, the tab, the array, the key-value list and the missing value all fail.
  add_string("provider", std::string(256, 'p'));
  add_string("provider", std::string(257, 'p'));
  add_string("provider", "a\tb");
  Add(&in, "provider")->mutable_value()->mutable_array_value();
  Add(&in, "provider")->mutable_value()->mutable_kvlist_value();
  Add(&in, "decision");  // no value
  AddInt(&in, "input_tokens", 12);
  AddInt(&in, "Input_Tokens", 12);
  AddDouble(&in, "ttft_ms", 1.5);  // telemetry-safe, not in the allowed set
  add_string("prompt.id", "p-1");
  add_string("unknown_key", "x");
  add_string("tool", "Bash");
  Add(&in, "approved")->mutable_value()->set_bool_value(true);
  // Only the first "input_tokens" (12) passes: "Input_Tokens" is not the exact spelling, and -1
  // fails the count rule.
  AddInt(&in, "input_tokens", -1);  // fails the count rule
  EXPECT_EQ(Kept(in), (std::vector<std::string>{
                          "service.name", "email", "Email", "gen_ai.tool.call.id", "tool_use_id",
                          "provider", "input_tokens", "ttft_ms", "prompt.id", "tool", "approved"}));
}

TEST(PrivacyFilterTest, ValueRules) {
  auto str = [](const std::string& s) {
    common::AnyValue v;
    v.set_string_value(s);
    return v;
  };
  common::AnyValue none, d, i, b, bytes;
  d.set_double_value(-1.5);
  i.set_int_value(-3);
  b.set_bool_value(false);
  bytes.set_bytes_value("x");
  // Plain values are doubles, ints and bools of any sign, and non-empty UTF-8 strings. A string
  // fails on any control byte (DEL 0x7f included) or any invalid UTF-8, wherever it occurs. An
  // unset value or a bytes value fails too.
  EXPECT_TRUE(safePrivacyValue(d));
  EXPECT_TRUE(safePrivacyValue(i));
  EXPECT_TRUE(safePrivacyValue(b));
  EXPECT_TRUE(safePrivacyValue(str("caf\xc3\xa9")));
  EXPECT_FALSE(safePrivacyValue(str("")));
  EXPECT_FALSE(safePrivacyValue(str("\x7f")));
  EXPECT_FALSE(safePrivacyValue(str("\xff")));
  // Past the first bytes too: a control, or bytes that are not UTF-8.
  EXPECT_TRUE(safePrivacyValue(str(std::string(20, 'a') + "caf\xc3\xa9")));
  EXPECT_FALSE(safePrivacyValue(str(std::string(20, 'a') + "\t")));
  EXPECT_FALSE(safePrivacyValue(str(std::string(20, 'a') + "\xc3\xa9\n")));
  EXPECT_FALSE(safePrivacyValue(str(std::string(20, 'a') + "\xc3")));
  EXPECT_FALSE(safePrivacyValue(none));
  EXPECT_FALSE(safePrivacyValue(bytes));

  // A correlation id may be up to 256 bytes of letters, digits and "-", ".", "_" and ":", but may
  // not start with "_" and may not be another value type.
  EXPECT_TRUE(safeToolCorrelationID(str("A9-._:x")));
  EXPECT_TRUE(safeToolCorrelationID(str(std::string(256, '1'))));
  EXPECT_FALSE(safeToolCorrelationID(str(std::string(257, '1'))));
  EXPECT_FALSE(safeToolCorrelationID(str("_x")));
  EXPECT_FALSE(safeToolCorrelationID(str("a b")));
  EXPECT_FALSE(safeToolCorrelationID(i));

  // Metric names may hold "/" and "-" but no space, and must be between 1 and 256 bytes long.
  EXPECT_TRUE(safeMetricName("claude_code.token.usage"));
  EXPECT_TRUE(safeMetricName("a/b-c"));
  EXPECT_FALSE(safeMetricName("a b"));
  EXPECT_FALSE(safeMetricName(""));
  EXPECT_FALSE(safeMetricName(std::string(257, 'm')));
}

TEST(PrivacyFilterTest, LogsLoseBodiesIdsAndNamesAndGainFacts) {
  ExportLogsServiceRequest in;
  auto* rl = in.add_resource_logs();
  AddString(rl->mutable_resource()->mutable_attributes(), "service.name", "codex_exec");
  // host.name is expected to be dropped from the resource while service.name is kept.
  AddString(rl->mutable_resource()->mutable_attributes(), "host.name", "laptop");
  rl->set_schema_url("https://schema");
  auto* sl = rl->add_scope_logs();
  sl->mutable_scope()->set_name("codex_otel");
  sl->mutable_scope()->set_version("0.1");
  AddString(sl->mutable_scope()->mutable_attributes(), "model", "gpt-5");
  // The scope keeps "model" but loses "prompt", along with its name, version and schema URL.
  AddString(sl->mutable_scope()->mutable_attributes(), "prompt", "secret");
  sl->set_schema_url("https://schema");
  auto* r = sl->add_log_records();
  r->set_time_unix_nano(5);
  r->set_observed_time_unix_nano(6);
  r->set_severity_number(logs::SEVERITY_NUMBER_WARN);
  r->set_severity_text("WARN");
  r->set_flags(1);
  r->mutable_body()->mutable_kvlist_value();
  r->set_event_name("codex.tool_result");
  // The body, event name, severity text, trace and span ids and dropped count are all absent from
  // want. Times, severity number and flags survive.
  r->set_trace_id(std::string(16, '\x01'));
  r->set_span_id(std::string(8, '\x02'));
  r->set_dropped_attributes_count(3);
  AddString(r->mutable_attributes(), "tool_name", "Bash");
  AddString(r->mutable_attributes(), " full_command", "git push");
  AddString(r->mutable_attributes(), "success", "true");
  // The sender's "parvel.safe.family" of "web" is expected to be replaced by the derived "vcs".
  // The derived facts follow in a fixed order after tool_name and success.
  AddString(r->mutable_attributes(), "parvel.safe.family", "web");
  // The serialized input is saved to prove that the filter writes only to the output.
  const std::string before = in.SerializeAsString();

  OTLPPrivacyFilter filter;
  auto out = std::make_unique<ExportLogsServiceRequest>();
  ASSERT_TRUE(filter.Logs("codex", in, *out));
  EXPECT_EQ(in.SerializeAsString(), before) << "the request itself is untouched";

  ExportLogsServiceRequest want;
  auto* wrl = want.add_resource_logs();
  AddString(wrl->mutable_resource()->mutable_attributes(), "service.name", "codex_exec");
  auto* wsl = wrl->add_scope_logs();
  AddString(wsl->mutable_scope()->mutable_attributes(), "model", "gpt-5");
  auto* wr = wsl->add_log_records();
  wr->set_time_unix_nano(5);
  wr->set_observed_time_unix_nano(6);
  wr->set_severity_number(logs::SEVERITY_NUMBER_WARN);
  wr->set_flags(1);
  for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"tool_name", "Bash"},
           {"success", "true"},
           {"parvel.safe.version", "1"},
           {"parvel.safe.family", "vcs"},
           {"parvel.safe.operation", "push"},
           {"parvel.safe.status", "succeeded"},
           {"parvel.safe.evidence", "status_attribute"}}) {
    AddString(wr->mutable_attributes(), k, v);
  }
  // DebugString comparison shows the whole message, so any extra or missing field fails with a
  // readable diff.
  EXPECT_EQ(out->DebugString(), want.DebugString());
  EXPECT_TRUE(validSafeShape(&*out));

  // Nothing to filter: an empty request, no error.
  ExportLogsServiceRequest empty;
  // An empty request is not an error and yields an empty output.
  ASSERT_TRUE(filter.Logs("codex", ExportLogsServiceRequest(), empty));
  EXPECT_EQ(empty.resource_logs_size(), 0);
}

TEST(PrivacyFilterTest, SpansAreRenamedOnlyForCopilot) {
  struct Case {
    const char* name;
    std::string connector;
    std::vector<std::string> operations;  // values of "gen_ai.operation.name"
    std::string want;
  };
  // A Copilot span is named only when every "gen_ai.operation.name" agrees on "chat",
  // "execute_tool" or "invoke_agent". Two different values, another text or none give "". Other
  // connectors always give "".
  const Case cases[] = {
      {"copilot chat", "github_copilot", {"chat"}, "chat"},
      {"copilot, the same twice",
       "github_copilot",
       {"invoke_agent", "invoke_agent"},
       "invoke_agent"},
      {"copilot, two different", "github_copilot", {"chat", "invoke_agent"}, ""},
      {"copilot, another text", "github_copilot", {"embeddings"}, ""},
      {"copilot, none", "github_copilot", {}, ""},
      {"codex", "codex", {"chat"}, ""},
      {"claude code", "claude_code", {"chat"}, ""},
  };
  OTLPPrivacyFilter filter;
  for (const Case& c : cases) {
    ExportTraceServiceRequest in;
    auto* rs = in.add_resource_spans();
    AddString(rs->mutable_resource()->mutable_attributes(), "service.name", "copilot-chat");
    auto* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name("copilot");
    AddString(ss->mutable_scope()->mutable_attributes(), "model", "gpt-5");
    auto* s = ss->add_spans();
    s->set_name("user typed this");
    s->set_trace_id(std::string(16, '\x11'));
    s->set_span_id(std::string(8, '\x22'));
    s->set_parent_span_id(std::string(8, '\x33'));
    s->set_trace_state("k=v");
    s->set_kind(trace::Span::SPAN_KIND_CLIENT);
    s->set_start_time_unix_nano(10);
    s->set_end_time_unix_nano(20);
    s->set_flags(0x100);
    s->add_events()->set_name("e");
    s->add_links()->set_trace_id(std::string(16, '\x44'));
    s->mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR);
    s->mutable_status()->set_message("stack trace");
    for (const std::string& op : c.operations) {
      AddString(s->mutable_attributes(), "gen_ai.operation.name", op);
    }
    auto out = std::make_unique<ExportTraceServiceRequest>();
    ASSERT_TRUE(filter.Traces(c.connector, in, *out)) << c.name;
    const trace::Span& got = out->resource_spans(0).scope_spans(0).spans(0);
    EXPECT_EQ(got.name(), c.want) << c.name;
    // Ids, parent, kind, times and status code survive for every connector.
    EXPECT_EQ(got.trace_id(), std::string(16, '\x11'));
    EXPECT_EQ(got.span_id(), std::string(8, '\x22'));
    EXPECT_EQ(got.parent_span_id(), std::string(8, '\x33'));
    EXPECT_EQ(got.kind(), trace::Span::SPAN_KIND_CLIENT);
    EXPECT_EQ(got.end_time_unix_nano(), 20u);
    // Trace state, flags, events, links and status message are always cleared.
    EXPECT_EQ(got.trace_state(), "");
    EXPECT_EQ(got.flags(), 0u);
    EXPECT_EQ(got.events_size(), 0);
    EXPECT_EQ(got.links_size(), 0);
    EXPECT_EQ(got.status().code(), trace::Status::STATUS_CODE_ERROR);
    EXPECT_EQ(got.status().message(), "");
    const auto& scope = out->resource_spans(0).scope_spans(0).scope();
    EXPECT_EQ(scope.name(), "");
    // The scope of a span keeps neither name nor attributes, even the "model" that log scopes
    // keep.
    EXPECT_EQ(scope.attributes_size(), 0) << "spans keep no scope attributes";
  }
}

TEST(PrivacyFilterTest, MetricsKeepSafeNamesAndSupportedData) {
  ExportMetricsServiceRequest in;
  auto* rm = in.add_resource_metrics();
  AddString(rm->mutable_resource()->mutable_attributes(), "service.name", "codex_exec");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("codex");
  sm->mutable_scope()->set_version("1.0");
  AddString(sm->mutable_scope()->mutable_attributes(), "model", "gpt-5");
  auto add = [&](const std::string& name) {
    auto* m = sm->add_metrics();
    m->set_name(name);
    m->set_description("about it");
    m->set_unit("ms");
    AddString(m->mutable_metadata(), "model", "gpt-5");
    return m;
  };
  auto* sum = add("codex.turn.tokens");
  auto* p = sum->mutable_sum()->add_data_points();
  p->set_as_int(7);
  p->set_flags(1);
  AddString(p->mutable_attributes(), "model", "gpt-5");
  AddString(p->mutable_attributes(), "user_prompt", "hi");
  auto* e = p->add_exemplars();
  e->set_span_id(std::string(8, '\x01'));
  // "with space" fails the name rule. "exponential", "summary" and "no_data" fail the data rule.
  // Only "codex.turn.tokens", "latency" and "ratio" remain, in input order.
  add("with space")->mutable_gauge()->add_data_points()->set_as_int(1);
  add("exponential")->mutable_exponential_histogram()->add_data_points();
  add("summary")->mutable_summary()->add_data_points();
  add("no_data");
  auto* h = add("latency");
  h->mutable_histogram()->add_data_points()->set_count(1);
  add("ratio")->mutable_gauge()->add_data_points()->set_as_double(0.5);

  OTLPPrivacyFilter filter;
  auto out = std::make_unique<ExportMetricsServiceRequest>();
  ASSERT_TRUE(filter.Metrics("codex", in, *out));
  const auto& scope_metrics = out->resource_metrics(0).scope_metrics(0);
  std::vector<std::string> names;
  for (const auto& m : scope_metrics.metrics()) {
    names.push_back(m.name());
    EXPECT_EQ(m.description(), "");
    EXPECT_EQ(m.unit(), "");
    EXPECT_EQ(m.metadata_size(), 0);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"codex.turn.tokens", "latency", "ratio"}));
  const auto& point = scope_metrics.metrics(0).sum().data_points(0);
  EXPECT_EQ(point.as_int(), 7);
  // Point flags are cleared and the exemplar is dropped. "user_prompt" is removed from the point
  // attributes while "model" stays.
  EXPECT_EQ(point.flags(), 0u);
  EXPECT_EQ(point.exemplars_size(), 0);
  ASSERT_EQ(point.attributes_size(), 1);
  EXPECT_EQ(point.attributes(0).key(), "model");
  // An empty DebugString means the scope is left with no name, version or attributes.
  EXPECT_EQ(scope_metrics.scope().DebugString(), "");
  EXPECT_TRUE(validSafeShape(&*out));
}

}  // namespace
}  // namespace parvel::otelreceiver
