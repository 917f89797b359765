/*
 * Tests PullRequestReporter through a real RawOTLPSink that writes to a scratch database's outbox.
 * A successful report must leave exactly one "otel.logs" item, shaped as a tool result of the
 * reporting assistant and carrying the repository and number parsed from the address. An unknown
 * connector or a non-canonical address must be refused as invalid, with nothing stored. Every case
 * where the sink does not store the record must come back as unavailable, never as success.
 */
#include "internal/otelreceiver/pull_request_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/identity/device_authorization_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/stored_items_testing.h"

namespace parvel::otelreceiver {
namespace {

using namespace testing;  // NOLINT: the stored-item readers
const base::Context kCtx = base::Context::Background();
constexpr char kURL[] = "https://github.com/o/r/pull/42";

// Flattens attributes to "key=value" in their stored order. Only string values are read, so a
// non-string value shows as empty text after "=".
std::vector<std::string> Strings(const Attributes& attributes) {
  std::vector<std::string> out;
  for (const auto& kv : attributes) out.push_back(kv.key() + "=" + kv.value().string_value());
  return out;
}

class PullRequestReporterTest : public ::testing::Test {
 protected:
  // A reporter over a real sink and outbox under authorization.
  PullRequestReporter& Reporter(identity::DeviceAuthorization* authorization) {
    // Each call replaces both the sink and the reporter. The sink gets no scope of its own, so
    // only a binding from authorization can give an item its identity.
    sink_ = NewRawOTLPSink(storage::Outbox(scratch_.db(), storage::Limits{}));
    sink_->SetAuthorization(authorization);
    reporter_ = NewPullRequestReporter(sink_);
    return *reporter_;
  }
  std::vector<StoredRow> Rows() { return StoredRows(*scratch_.db()); }

  ScratchDatabase scratch_;
  identity::DeviceEnv device_;
  // Declared before sink_ and reporter_, so it is destroyed after them and outlives the sink that
  // holds its pointer.
  std::unique_ptr<identity::DeviceAuthorization> authorization_;
  std::shared_ptr<RawOTLPSink> sink_;
  std::unique_ptr<PullRequestReporter> reporter_;
};

TEST_F(PullRequestReporterTest, StoresOneToolResultOfTheReportingAssistant) {
  authorization_ = device_.MakeConnected();
  PullRequestReporter& reporter = Reporter(authorization_.get());
  const struct {
    std::string connector, service, event, product;
  } cases[] = {
      {"codex", "codex", "codex.tool_result", "codex"},
      {"claude_code", "claude-code", "tool_result", "claude_code"},
  };
  // Both reports go to one sink, so rows accumulate: after the i-th report there are i + 1 rows,
  // and the newest one is rows[i].
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const base::Time before = base::Now();
    auto outcome = reporter.ReportPullRequest(kCtx, {c.connector, kURL});
    ASSERT_TRUE(outcome) << outcome.error().Text();
    EXPECT_EQ(outcome->repository, "o/r");
    EXPECT_EQ(outcome->pr_number, 42u);
    EXPECT_EQ(outcome->pr_url, kURL);

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), i + 1);
    EXPECT_EQ(rows[i].kind, "otel.logs");
    auto envelope = ReadEnvelope(rows[i].payload);
    ASSERT_TRUE(envelope);
    const auto stored = CarriedRequest<ExportLogsServiceRequest>(*envelope);
    ASSERT_EQ(stored.resource_logs_size(), 1);
    // The single product attribute comes after the resource's own service.name. For claude_code
    // the service name ("claude-code") and the product differ.
    EXPECT_EQ(Strings(stored.resource_logs(0).resource().attributes()),
              (std::vector<std::string>{"service.name=" + c.service,
                                        "parvel.safe.product=" + c.product}));
    ASSERT_EQ(stored.resource_logs(0).scope_logs_size(), 1);
    EXPECT_FALSE(stored.resource_logs(0).scope_logs(0).has_scope());
    ASSERT_EQ(stored.resource_logs(0).scope_logs(0).log_records_size(), 1);
    const auto& record = stored.resource_logs(0).scope_logs(0).log_records(0);
    EXPECT_EQ(
        Strings(record.attributes()),
        (std::vector<std::string>{
            "event.name=" + c.event, "tool_name=parvel_cli_pr_outcome", "parvel.safe.version=1",
            "parvel.safe.family=vcs", "parvel.safe.operation=create_pull_request",
            "parvel.safe.status=succeeded", "parvel.safe.evidence=pr_url",
            "parvel.safe.repository=o/r", "parvel.safe.pr_number=42",
            std::string("parvel.safe.pr_url=") + kURL, "parvel.safe.confirmed=1"}));
    // The record's time must fall between the clock read before the report and the one after it,
    // so it is stamped when the report is made.
    EXPECT_GE(record.time_unix_nano(), static_cast<uint64_t>(before.time_since_epoch().count()));
    EXPECT_LE(record.time_unix_nano(),
              static_cast<uint64_t>(base::Now().time_since_epoch().count()));
    // Fields the reporter leaves unset: no body, severity 0, no observed time and no trace id.
    EXPECT_FALSE(record.has_body());
    EXPECT_EQ(record.severity_number(), 0);
    EXPECT_EQ(record.observed_time_unix_nano(), 0u);
    EXPECT_EQ(record.trace_id(), "");
  }
}

TEST_F(PullRequestReporterTest, OnlyACanonicalAddressOfAKnownReporterIsTaken) {
  authorization_ = device_.MakeConnected();
  PullRequestReporter& reporter = Reporter(authorization_.get());
  // github_copilot has a product in the sink but is still refused here, and cursor has none. Each
  // codex case changes one part of the address: trailing slash, query, fragment, plain http,
  // upper-case scheme, leading zero, zero, user info, another host, an issues path, or a
  // 500-character repository.
  const contracts::PullRequestOutcomeRequest invalid[] = {
      {"github_copilot", kURL},
      {"cursor", kURL},
      {"codex", std::string(kURL) + "/"},
      {"codex", std::string(kURL) + "?tab=files"},
      {"codex", std::string(kURL) + "#top"},
      {"codex", "http://github.com/o/r/pull/42"},
      {"codex", "HTTPS://github.com/o/r/pull/42"},
      {"codex", "https://github.com/o/r/pull/042"},
      {"codex", "https://github.com/o/r/pull/0"},
      {"codex", "https://user@github.com/o/r/pull/42"},
      {"codex", "https://gitlab.com/o/r/pull/42"},
      {"codex", "https://github.com/o/r/issues/42"},
      {"codex", "https://github.com/o/" + std::string(500, 'r') + "/pull/42"},
  };
  for (const auto& request : invalid) {
    auto outcome = reporter.ReportPullRequest(kCtx, request);
    ASSERT_FALSE(outcome) << request.connector_id << " " << request.pr_url;
    EXPECT_TRUE(base::Is(outcome.error(), contracts::ErrPullRequestOutcomeInvalid))
        << request.pr_url << ": " << outcome.error().Text();
  }
  EXPECT_TRUE(Rows().empty());
}

TEST_F(PullRequestReporterTest, UnavailableUnlessTheRecordIsStored) {
  const contracts::PullRequestOutcomeRequest request{"codex", kURL};
  auto unavailable = [](const base::Result<contracts::PullRequestOutcome>& outcome) {
    return !outcome && base::Is(outcome.error(), contracts::ErrPullRequestOutcomeUnavailable);
  };
  // A reporter built with no sink at all is unavailable.
  EXPECT_TRUE(unavailable(PullRequestReporter(nullptr).ReportPullRequest(kCtx, request)));

  // Not paired.
  authorization_ = device_.Make();
  // An unpaired device is not admitted, so the sink drops the record and the reporter turns that
  // drop into unavailable.
  EXPECT_TRUE(unavailable(Reporter(authorization_.get()).ReportPullRequest(kCtx, request)));

  // Admitted by the caller (whose admission the reporter re-enters), then
  // the binding fails verification before the write: the sink drops the
  // record, and that is no success.
  identity::DeviceEnv connected_env;
  auto connected = connected_env.MakeConnected();
  PullRequestReporter& reporter = Reporter(connected.get());
  auto admission = connected->AdmitTelemetry(connected->CaptureTelemetry(kCtx));
  ASSERT_TRUE(admission.admitted);
  auto device_request = connected->Request();
  ASSERT_TRUE(device_request);
  // Failing the pending device request while the admission is held leaves the authorization in
  // "verification_failed". The sink then returns an undecided error instead of storing, and the
  // reporter maps that error to unavailable too.
  connected->Failed(base::Error("verification refused"), *device_request);
  ASSERT_EQ(connected->Status().State, "verification_failed");
  EXPECT_TRUE(unavailable(reporter.ReportPullRequest(admission.context, request)));
  // The admission is released only after the report, so the failure happens inside it; no row may
  // exist afterwards.
  admission.release.Release();
  EXPECT_TRUE(Rows().empty());
}

}  // namespace
}  // namespace parvel::otelreceiver
