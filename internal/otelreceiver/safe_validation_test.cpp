/*
 * Table-driven tests for the filtered-OTLP gate. Each signal has a valid builder (ValidLogs,
 * ValidTraces, ValidMetrics), and each Mutation edits a fresh copy of it before ExpectVerdicts
 * runs validateFilteredOTLP and compares the verdict. Rejected cases must carry the fixed privacy
 * text and be identified as ErrRawOTLPPrivacy, so every rule is shown to fail through the same
 * error. Separate tests cover the safe-fact encoded size limit and how unknown signals and
 * mismatched request types are reported.
 */
#include "internal/otelreceiver/safe_validation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/safe_facts.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the message builders

// One table row: a label printed with failures, an edit applied to the base request, and the
// expected verdict.
template <typename Request>
struct Mutation {
  const char* name;
  std::function<void(Request&)> change;
  bool valid;
};

template <typename Request>
void ExpectVerdicts(std::string_view signal, Request (*base)(),
                    const std::vector<Mutation<Request>>& cases) {
  // A new base request is built per case, so no edit carries over into the next row.
  for (const auto& c : cases) {
    Request req = base();
    c.change(req);
    auto st = validateFilteredOTLP(signal, req);
    if (c.valid) {
      // The streamed error text is evaluated only when the expectation fails, which is exactly
      // when st holds an error.
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // An unexpected pass stops the remaining rows, because the error checks below would
      // otherwise read an error that is not there.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), "privacy validation failed: forbidden_attribute") << c.name;
      EXPECT_TRUE(base::Is(st.error(), ErrRawOTLPPrivacy)) << c.name;
    }
  }
}

// These accessors edit the first log record and the first resource entry of the base logs request.
auto* RecordAttrs(ExportLogsServiceRequest& r) { return Record(r).mutable_attributes(); }
auto* ResourceAttrs(ExportLogsServiceRequest& r) {
  return r.mutable_resource_logs(0)->mutable_resource()->mutable_attributes();
}

void AddFacts(ExportLogsServiceRequest& r,
              const std::vector<std::pair<std::string, std::string>>& facts) {
  // Each fact name is prefixed with "parvel.safe." and added as a string attribute on the record.
  for (const auto& [k, v] : facts) AddString(RecordAttrs(r), "parvel.safe." + k, v);
}

// The smallest accepted shell record, with version, family, operation and status. Cases remove or
// replace one entry at a time.
const std::vector<std::pair<std::string, std::string>> kShellFacts = {
    {"version", "1"}, {"family", "shell"}, {"operation", "execute"}, {"status", "succeeded"}};

std::vector<std::pair<std::string, std::string>> PRFacts() {
  // A pull-request record whose pr_number agrees with the number at the end of pr_url. The rows
  // "number differs" and "repository without url" depend on that agreement.
  return {{"version", "1"},
          {"family", "vcs"},
          {"operation", "create_pull_request"},
          {"status", "succeeded"},
          {"repository", "o/r"},
          {"pr_number", "42"},
          {"pr_url", "https://github.com/o/r/pull/42"}};
}


// Twenty-five distinct counts besides the record's own, enough to make its
// list long.
template <typename List>
void AddCounts(List* attributes) {
  for (const char* key :
       {"output_tokens", "cache_read_tokens", "cache_creation_tokens",
        "input_token_count", "output_token_count", "tool_token_count", "cached_token_count",
        "cache_write_token_count", "reasoning_token_count", "gen_ai.usage.input_tokens",
        "gen_ai.usage.output_tokens", "gen_ai.usage.cache_read.input_tokens",
        "gen_ai.usage.cache_creation.input_tokens", "gen_ai.usage.reasoning.output_tokens",
        "gen_ai.usage.reasoning_tokens", "cost_usd_micros", "copilot_chat.copilot_usage_nano_aiu",
        "prompt_length", "response_length", "tool_input_size_bytes", "tool_result_size_bytes",
        "event.sequence", "http.response.status_code", "status_code", "attempt"}) {
    // Every key gets the same int value, so any rejection comes from the key, not the value.
    AddInt(attributes, key, 1);
  }
}

TEST(ValidateFilteredLogs, Table) {
  using R = ExportLogsServiceRequest;
  // facts turns a list into a mutation. with appends a pair, and without drops every pair with the
  // given key, so a with after a without replaces a fact.
  auto facts = [](std::vector<std::pair<std::string, std::string>> f) {
    return [f](R& r) { AddFacts(r, f); };
  };
  auto with = [](std::vector<std::pair<std::string, std::string>> f, std::string k, std::string v) {
    f.emplace_back(std::move(k), std::move(v));
    return f;
  };
  auto without = [](std::vector<std::pair<std::string, std::string>> f, std::string k) {
    std::erase_if(f, [&](const auto& p) { return p.first == k; });
    return f;
  };
  ExpectVerdicts<R>(
      "logs", ValidLogs,
      {
          {"valid", [](R&) {}, true},
          {"no resource entry", [](R& r) { r.clear_resource_logs(); }, false},
          {"entry without resource", [](R& r) { r.mutable_resource_logs(0)->clear_resource(); },
           false},
          {"resource without product", [](R& r) { ResourceAttrs(r)->RemoveLast(); }, false},
          {"product github_copilot",
           [](R& r) {
             // The rows assume the builder puts "service.name" at resource index 0 and the product
             // last, at index 1.
             ResourceAttrs(r)->Mutable(1)->mutable_value()->set_string_value("github_copilot");
           },
           false},
          {"product copilot",
           [](R& r) { ResourceAttrs(r)->Mutable(1)->mutable_value()->set_string_value("copilot"); },
           true},
          {"product on a record",
           [](R& r) { AddString(RecordAttrs(r), "parvel.safe.product", "codex"); }, false},
          {"unrecognised service name is a token",
           [](R& r) { ResourceAttrs(r)->Mutable(0)->mutable_value()->set_string_value("my-svc"); },
           true},
          {"recognised service name in any spelling",
           [](R& r) {
             // Surrounding spaces and capitals still make a recognised name, while a tab makes the
             // name unsafe.
             ResourceAttrs(r)->Mutable(0)->mutable_value()->set_string_value(" Codex Desktop ");
           },
           true},
          {"service name with a tab",
           [](R& r) { ResourceAttrs(r)->Mutable(0)->mutable_value()->set_string_value("codex\t"); },
           false},
          {"duplicate key", [](R& r) { AddString(RecordAttrs(r), "session.id", "s-2"); }, false},
          // Long lists are checked for repeats another way than short ones.
          {"long list", [](R& r) { AddCounts(RecordAttrs(r)); }, true},
          {"duplicate key in a long list",
           [](R& r) {
             // The 25 counts push the list past the pairwise limit. The repeated "attempt" must
             // then be found by the sorted path.
             AddCounts(RecordAttrs(r));
             AddInt(RecordAttrs(r), "attempt", 2);
           },
           false},
          {"Email", [](R& r) { AddString(RecordAttrs(r), "Email", "a@b"); }, false},
          {"email", [](R& r) { AddString(RecordAttrs(r), "email", "a@b"); }, false},
          {"attribute without value", [](R& r) { Add(RecordAttrs(r), "model"); }, false},
          {"severity 24", [](R& r) { Record(r).set_severity_number(logs::SeverityNumber(24)); },
           true},
          {"severity 25", [](R& r) { Record(r).set_severity_number(logs::SeverityNumber(25)); },
           false},
          {"severity text warn", [](R& r) { Record(r).set_severity_text("warn"); }, false},
          {"severity text FATAL", [](R& r) { Record(r).set_severity_text("FATAL"); }, true},
          {"flags 255", [](R& r) { Record(r).set_flags(255); }, true},
          {"flags 256", [](R& r) { Record(r).set_flags(256); }, false},
          {"time 2^63", [](R& r) { Record(r).set_time_unix_nano(uint64_t{1} << 63); }, false},
          {"observed 2^63 - 1",
           [](R& r) { Record(r).set_observed_time_unix_nano((uint64_t{1} << 63) - 1); }, true},
          {"trace id 16 bytes", [](R& r) { Record(r).set_trace_id(std::string(16, 'x')); }, true},
          {"trace id 8 bytes", [](R& r) { Record(r).set_trace_id(std::string(8, 'x')); }, false},
          {"span id 16 bytes", [](R& r) { Record(r).set_span_id(std::string(16, 'x')); }, false},
          {"empty string body", [](R& r) { Record(r).mutable_body()->set_string_value(""); }, true},
          {"text body", [](R& r) { Record(r).mutable_body()->set_string_value("hi"); }, false},
          {"int body", [](R& r) { Record(r).mutable_body()->set_int_value(0); }, false},
          {"empty body", [](R& r) { Record(r).mutable_body(); }, false},
          {"scope attributes",
           [](R& r) {
             // Logs scopes may carry safe attributes, while the traces table rejects the same
             // edit.
             AddString(r.mutable_resource_logs(0)
                           ->mutable_scope_logs(0)
                           ->mutable_scope()
                           ->mutable_attributes(),
                       "model", "m");
           },
           true},
          {"scope name with a space",
           [](R& r) {
             // A scope name must be a safe token, so a space fails it.
             r.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_scope()->set_name("a b");
           },
           false},
          {"shape: event name", [](R& r) { Record(r).set_event_name("x"); }, false},
          {"shell facts", facts(kShellFacts), true},
          {"facts without version", facts(without(kShellFacts, "version")), false},
          {"version 2", facts(with(without(kShellFacts, "version"), "version", "2")), false},
          {"operation of another family",
           facts(with(without(kShellFacts, "operation"), "operation", "read")), false},
          {"unknown family",
           facts({{"version", "1"}, {"family", "git"}, {"operation", "x"}, {"status", "unknown"}}),
           false},
          {"status done", facts(with(without(kShellFacts, "status"), "status", "done")), false},
          {"shell intent", facts(with(kShellFacts, "intent", "pkg_install")), true},
          {"unknown intent", facts(with(kShellFacts, "intent", "deploy")), false},
          {"vcs intent", facts(with(PRFacts(), "intent", "pkg_install")), false},
          {"evidence", facts(with(kShellFacts, "evidence", "process_exit_zero")), true},
          {"unknown evidence", facts(with(kShellFacts, "evidence", "guess")), false},
          {"exit code -1", facts(with(kShellFacts, "exit_code", "-1")), true},
          {"exit code +1", facts(with(kShellFacts, "exit_code", "+1")), false},
          {"exit code 01", facts(with(kShellFacts, "exit_code", "01")), false},
          {"exit code -0", facts(with(kShellFacts, "exit_code", "-0")), false},
          {"exit code 2^31", facts(with(kShellFacts, "exit_code", "2147483648")), false},
          {"duration 2^32 - 1", facts(with(kShellFacts, "duration_ms", "4294967295")), true},
          {"duration 2^32", facts(with(kShellFacts, "duration_ms", "4294967296")), false},
          {"item count 0", facts(with(kShellFacts, "item_count", "0")), true},
          {"unknown fact key", facts(with(kShellFacts, "secret", "x")), false},
          {"fact with a line feed", facts(with(kShellFacts, "language", "go\n")), false},
          {"token fact", facts(with(kShellFacts, "package_name", "@scope/pkg")), true},
          {"token fact pattern", facts(with(kShellFacts, "resource_type", "Repo")), false},
          {"fact as an int",
           [=](R& r) {
             // The version fact is given as an int instead of a string, which the fact wire check
             // must refuse.
             AddFacts(r, without(kShellFacts, "version"));
             AddInt(RecordAttrs(r), "parvel.safe.version", 1);
           },
           false},
          {"pull request", facts(PRFacts()), true},
          {"pull request with title and commit",
           facts(with(with(with(PRFacts(), "title", "Fix <b> & co"), "commit_sha", "abc1234"),
                      "confirmed", "1")),
           true},
          {"title with surrounding space", facts(with(PRFacts(), "title", " Fix")), false},
          {"confirmed 2", facts(with(PRFacts(), "confirmed", "2")), false},
          {"commit sha upper case", facts(with(PRFacts(), "commit_sha", "ABC1234")), false},
          {"url with a query",
           facts(
               with(without(PRFacts(), "pr_url"), "pr_url", "https://github.com/o/r/pull/42?x=1")),
           false},
          {"number differs", facts(with(without(PRFacts(), "pr_number"), "pr_number", "43")),
           false},
          {"repository missing", facts(without(PRFacts(), "repository")), false},
          {"number missing", facts(without(PRFacts(), "pr_number")), false},
          {"repository without url", facts(without(without(PRFacts(), "pr_url"), "pr_number")),
           true},
          {"pr number 0",
           facts(with(without(without(PRFacts(), "pr_url"), "pr_number"), "pr_number", "0")),
           false},
          {"repository on a shell fact", facts(with(kShellFacts, "repository", "o/r")), false},
      });
}

// The computed encoded size of a fact list must equal the protobuf size, and the record check must
// refuse lists past 4,096 bytes.
TEST(ValidateSafeToolWire, EncodedSizeBound) {
  common::KeyValueList list;
  for (const auto& [k, v] : PRFacts()) AddString(list.mutable_values(), "parvel.safe." + k, v);
  // A 300-byte title keeps the list within the limit, so the first checks pass.
  AddString(list.mutable_values(), "parvel.safe.title", std::string(300, 't'));
  auto facts = [&] {
    std::vector<const common::KeyValue*> p;
    for (const auto& kv : list.values()) p.push_back(&kv);
    return p;
  };
  EXPECT_EQ(encodedKeyValueListSize(facts()), list.ByteSizeLong());
  EXPECT_TRUE(validateSafeToolWire(facts()));
  // Past 4,096 bytes (a title can be long only in bytes of 128 or more).
  list.mutable_values()->rbegin()->mutable_value()->set_string_value(std::string(4000, 't'));
  EXPECT_EQ(encodedKeyValueListSize(facts()), list.ByteSizeLong());
  EXPECT_GT(list.ByteSizeLong(), 4096u);
  EXPECT_FALSE(validateSafeToolWire(facts()));
  // An empty fact list counts as no record and passes.
  EXPECT_TRUE(validateSafeToolWire({}));
}

TEST(ValidateFilteredTraces, Table) {
  using R = ExportTraceServiceRequest;
  // Edits target the first span of the first scope of the first resource entry.
  auto span = [](R& r) -> trace::Span& {
    return *r.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0);
  };
  ExpectVerdicts<R>(
      "traces", ValidTraces,
      {
          {"valid", [](R&) {}, true},
          {"empty name", [&](R& r) { span(r).set_name(""); }, false},
          {"trace state", [&](R& r) { span(r).set_trace_state("a=b"); }, false},
          {"status message", [&](R& r) { span(r).mutable_status()->set_message("x"); }, false},
          {"empty status", [&](R& r) { span(r).mutable_status(); }, true},
          {"status code 2",
           [&](R& r) { span(r).mutable_status()->set_code(trace::Status::STATUS_CODE_ERROR); },
           true},
          {"status code 3",
           [&](R& r) { span(r).mutable_status()->set_code(trace::Status::StatusCode(3)); }, false},
          {"kind 5", [&](R& r) { span(r).set_kind(trace::Span::SpanKind(5)); }, true},
          {"kind 6", [&](R& r) { span(r).set_kind(trace::Span::SpanKind(6)); }, false},
          {"end before start", [&](R& r) { span(r).set_end_time_unix_nano(9); }, false},
          {"end 2^63", [&](R& r) { span(r).set_end_time_unix_nano(uint64_t{1} << 63); }, false},
          {"8-byte trace id", [&](R& r) { span(r).set_trace_id(std::string(8, 'x')); }, false},
          {"no span id", [&](R& r) { span(r).clear_span_id(); }, false},
          {"parent span id", [&](R& r) { span(r).set_parent_span_id(std::string(8, 'p')); }, true},
          {"4-byte parent", [&](R& r) { span(r).set_parent_span_id("pppp"); }, false},
          {"scope version",
           [](R& r) {
             // Trace scopes may carry a version token, while the metrics table forbids one.
             r.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_scope()->set_version(
                 "1.0");
           },
           true},
          {"scope attributes",
           [](R& r) {
             // Trace scopes must have no attributes, even ones that logs scopes accept.
             AddString(r.mutable_resource_spans(0)
                           ->mutable_scope_spans(0)
                           ->mutable_scope()
                           ->mutable_attributes(),
                       "model", "m");
           },
           false},
          {"shape: events", [&](R& r) { span(r).add_events(); }, false},
      });
}

TEST(ValidateFilteredMetrics, Table) {
  using R = ExportMetricsServiceRequest;
  // The metrics base is assumed to hold a sum at index 0 and a histogram at index 1.
  auto metric = [](R& r, int i) -> metrics::Metric& {
    return *r.mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_metrics(i);
  };
  auto point = [&](R& r) -> metrics::HistogramDataPoint& {
    return *metric(r, 1).mutable_histogram()->mutable_data_points(0);
  };
  auto number = [&](R& r) -> metrics::NumberDataPoint& {
    return *metric(r, 0).mutable_sum()->mutable_data_points(0);
  };
  ExpectVerdicts<R>(
      "metrics", ValidMetrics,
      {
          {"valid", [](R&) {}, true},
          {"description", [&](R& r) { metric(r, 0).set_description("d"); }, false},
          {"unit of 32", [&](R& r) { metric(r, 0).set_unit(std::string(32, 'u')); }, true},
          {"unit of 33", [&](R& r) { metric(r, 0).set_unit(std::string(33, 'u')); }, false},
          {"no name", [&](R& r) { metric(r, 0).clear_name(); }, false},
          {"no data", [&](R& r) { metric(r, 0).clear_sum(); }, false},
          {"summary", [&](R& r) { metric(r, 0).mutable_summary(); }, false},
          {"sum temporality 0",
           [&](R& r) {
             metric(r, 0).mutable_sum()->set_aggregation_temporality(
                 metrics::AGGREGATION_TEMPORALITY_UNSPECIFIED);
           },
           false},
          {"gauge without points", [&](R& r) { metric(r, 0).mutable_gauge(); }, true},
          {"int 2^53 - 1", [&](R& r) { number(r).set_as_int(9007199254740991); }, true},
          {"int 2^53", [&](R& r) { number(r).set_as_int(9007199254740992); }, false},
          {"int -1", [&](R& r) { number(r).set_as_int(-1); }, false},
          {"double 2^53", [&](R& r) { number(r).set_as_double(9007199254740992.0); }, false},
          {"double NaN", [&](R& r) { number(r).set_as_double(std::nan("")); }, false},
          {"no value", [&](R& r) { number(r).clear_value(); }, false},
          {"point attributes",
           [&](R& r) { AddString(number(r).mutable_attributes(), "model", "m"); }, true},
          {"point time 2^63", [&](R& r) { number(r).set_start_time_unix_nano(uint64_t{1} << 63); },
           false},
          {"scope version",
           [](R& r) {
             // Metrics scopes may carry a name but never a version.
             r.mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_scope()->set_version(
                 "1");
           },
           false},
          {"scope name",
           [](R& r) {
             r.mutable_resource_metrics(0)->mutable_scope_metrics(0)->mutable_scope()->set_name(
                 "codex");
           },
           true},
          {"counts as many as bounds", [&](R& r) { point(r).add_explicit_bounds(2); }, false},
          {"bounds not increasing",
           [&](R& r) {
             // One bound and one count are added together, keeping counts one more than bounds, so
             // only the ordering can fail.
             point(r).add_explicit_bounds(1.5);
             point(r).add_bucket_counts(0);
           },
           false},
          {"counts do not add up", [&](R& r) { point(r).set_count(4); }, false},
          {"counts overflow",
           [&](R& r) {
             point(r).set_bucket_counts(0, UINT64_MAX);
             point(r).set_count(1);  // UINT64_MAX + 2 wraps to 1
           },
           false},
          {"max below min", [&](R& r) { point(r).set_max(0.5); }, false},
          {"no sum", [&](R& r) { point(r).clear_sum(); }, false},
          {"negative min", [&](R& r) { point(r).set_min(-1); }, false},
          {"infinite max", [&](R& r) { point(r).set_max(INFINITY); }, false},
          {"histogram temporality 0",
           [&](R& r) {
             metric(r, 1).mutable_histogram()->set_aggregation_temporality(
                 metrics::AGGREGATION_TEMPORALITY_UNSPECIFIED);
           },
           false},
      });
}

// "spans" is not a signal. A logs request under "traces" is reported as invalid, not as a privacy
// failure. The same request under "logs" passes.
TEST(ValidateFilteredOTLP, SignalAndType) {
  ExportLogsServiceRequest req = ValidLogs();
  auto st = validateFilteredOTLP("spans", req);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRawOTLPSignal));
  EXPECT_EQ(st.error().Text(), "raw OTLP signal is unsupported");
  st = validateFilteredOTLP("traces", req);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRawOTLPInvalid));
  EXPECT_FALSE(base::Is(st.error(), ErrRawOTLPPrivacy));
  EXPECT_EQ(st.error().Text(), "raw OTLP payload is invalid");
  EXPECT_TRUE(validateFilteredOTLP("logs", req));
}

}  // namespace
}  // namespace parvel::otelreceiver
