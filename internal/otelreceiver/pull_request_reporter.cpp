/*
 * Builds and stores a synthetic create-pull-request log record on behalf of a connector.
 * ReportPullRequest admits the caller through the sink's authorization, maps the connector to its
 * service and event names, and accepts only a pull-request address that canonicalPullRequestURL
 * leaves unchanged. It then builds the record with pullRequestOutcomeRecord and hands it to the
 * sink's filtered accept under the admitted context. The outcome is returned only when the sink
 * reports the record stored.
 */
#include "internal/otelreceiver/pull_request_reporter.h"

#include <fmt/format.h>

#include <string>

namespace parvel::otelreceiver {
namespace {

// Appends and never replaces, so a repeated key would yield two attributes.
void AddString(Attributes* attributes, std::string_view key, std::string_view value) {
  auto* kv = attributes->Add();
  kv->set_key(std::string(key));
  kv->mutable_value()->set_string_value(std::string(value));
}

}  // namespace

std::optional<PullRequestReporterIdentity> pullRequestReporterIdentity(
    std::string_view connector_id) {
  // Each of the two connectors maps to the service name and tool-result event name that its own
  // records carry; any other connector gets none.
  if (connector_id == "codex") return PullRequestReporterIdentity{"codex", "codex.tool_result"};
  if (connector_id == "claude_code") {
    return PullRequestReporterIdentity{"claude-code", "tool_result"};
  }
  return std::nullopt;
}

LogsRequest pullRequestOutcomeRecord(const PullRequestReporterIdentity& identity,
                                     const PullRequestURL& pull_request, base::Time time) {
  LogsRequest request;
  auto* resource_logs = request.add_resource_logs();
  AddString(resource_logs->mutable_resource()->mutable_attributes(), "service.name",
            identity.service_name);
  auto* record = resource_logs->add_scope_logs()->add_log_records();
  record->set_time_unix_nano(static_cast<uint64_t>(time.time_since_epoch().count()));
  Attributes* attributes = record->mutable_attributes();
  AddString(attributes, "event.name", identity.event_name);
  AddString(attributes, "tool_name", "parvel_cli_pr_outcome");
  AddString(attributes, "parvel.safe.version", "1");
  AddString(attributes, "parvel.safe.family", "vcs");
  AddString(attributes, "parvel.safe.operation", "create_pull_request");
  AddString(attributes, "parvel.safe.status", "succeeded");
  AddString(attributes, "parvel.safe.evidence", "pr_url");
  AddString(attributes, "parvel.safe.repository", pull_request.repository);
  // Written as decimal text, e.g. 42 becomes "42", like every other attribute of the record.
  AddString(attributes, "parvel.safe.pr_number", fmt::format("{}", pull_request.number));
  AddString(attributes, "parvel.safe.pr_url", pull_request.url);
  AddString(attributes, "parvel.safe.confirmed", "1");
  return request;
}

base::Result<contracts::PullRequestOutcome> PullRequestReporter::ReportPullRequest(
    const identity::TelemetryContext& ctx, const contracts::PullRequestOutcomeRequest& request) {
  if (!sink_) return base::Fail(contracts::ErrPullRequestOutcomeUnavailable);
  // Held until the record is stored or refused, so a revocation waits.
  identity::TelemetryAdmission admission = identity::AdmitTelemetry(sink_->Authorization(), ctx);
  if (!admission.admitted) return base::Fail(contracts::ErrPullRequestOutcomeUnavailable);

  const auto identity = pullRequestReporterIdentity(request.connector_id);
  // An unknown connector is invalid, not unavailable, and this is checked only after admission
  // succeeded.
  if (!identity) return base::Fail(contracts::ErrPullRequestOutcomeInvalid);
  // Only an address already in its canonical form is taken.
  const auto pull_request = canonicalPullRequestURL(request.pr_url);
  // An address that canonicalizes to a different string is rejected rather than rewritten.
  if (!pull_request || pull_request->url != request.pr_url) {
    return base::Fail(contracts::ErrPullRequestOutcomeInvalid);
  }

  // Stamped with the wall clock at the moment of the report.
  const LogsRequest record = pullRequestOutcomeRecord(*identity, *pull_request, base::Now());
  auto accepted = sink_->AcceptFiltered(admission.context, request.connector_id, "logs", record);
  // An undecided telemetry state answers unavailable, like a refused admission; other sink errors
  // pass through unchanged below.
  if (!accepted && base::Is(accepted.error(), identity::ErrTelemetryUndecided)) {
    return base::Fail(contracts::ErrPullRequestOutcomeUnavailable);
  }
  if (!accepted) return base::Fail(accepted.error());
  // A dropped record is no recorded outcome.
  if (*accepted != Acceptance::kStored) {
    return base::Fail(contracts::ErrPullRequestOutcomeUnavailable);
  }
  // The number goes out unsigned, as the outcome contract holds it.
  return contracts::PullRequestOutcome{
      pull_request->repository, static_cast<uint64_t>(pull_request->number), pull_request->url};
}

std::unique_ptr<PullRequestReporter> NewPullRequestReporter(std::shared_ptr<RawSink> sink) {
  return std::make_unique<PullRequestReporter>(std::move(sink));
}

}  // namespace parvel::otelreceiver
