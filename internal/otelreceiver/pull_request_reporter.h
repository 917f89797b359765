// The pull-request outcome reporter: turns a pull request that an assistant
// reported over IPC ("outcome.pr.record") into one privacy-safe log record
// that reads as that assistant's successful create-pull-request tool result,
// and stores it through the raw sink like any telemetry, so that it is
// uploaded and counted with the same safe facts.
//
// Only a canonical pull-request address on the GitHub web host is accepted.
// The answer is a success only when the record was stored: a record the
// sink drops (the binding not usable at the write) answers
// ErrPullRequestOutcomeUnavailable, as a refused admission does.
//
// Thread-safe: any number of calls may run at once.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PULL_REQUEST_REPORTER_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PULL_REQUEST_REPORTER_H_

#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/contracts/contracts.h"
#include "internal/identity/device_authorization.h"
#include "internal/otelreceiver/routing.h"
#include "internal/otelreceiver/safe_facts.h"
#include "internal/otelreceiver/sinks.h"

namespace parvel::otelreceiver {

// The service and event names a connector's tool results carry.
struct PullRequestReporterIdentity {
  std::string_view service_name;
  std::string_view event_name;
};

// "codex" and "claude_code"; none for any other connector.
std::optional<PullRequestReporterIdentity> pullRequestReporterIdentity(
    std::string_view connector_id);

// The synthetic record of a pull request reported by a connector at time.
LogsRequest pullRequestOutcomeRecord(const PullRequestReporterIdentity& identity,
                                     const PullRequestURL& pull_request, base::Time time);

class PullRequestReporter {
 public:
  // sink may be none: every report is then unavailable.
  explicit PullRequestReporter(std::shared_ptr<RawSink> sink) : sink_(std::move(sink)) {}

  // ctx: the caller's context, admitted or not; the sink's device
  // authorization admits it (re-entering an admission ctx already holds).
  // ErrPullRequestOutcomeUnavailable when not admitted or not stored;
  // ErrPullRequestOutcomeInvalid for another connector or an address that
  // is not already canonical; the sink's errors unchanged.
  base::Result<contracts::PullRequestOutcome> ReportPullRequest(
      const identity::TelemetryContext& ctx, const contracts::PullRequestOutcomeRequest& request);

 private:
  std::shared_ptr<RawSink> sink_;
};

std::unique_ptr<PullRequestReporter> NewPullRequestReporter(std::shared_ptr<RawSink> sink);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PULL_REQUEST_REPORTER_H_
