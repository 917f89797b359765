/*
 * Implements the two service coordinators on top of three reply checks. `Answers` matches protocol
 * version and request id. `RestartReady` accepts a string-only JSON object in the restart-ready
 * state. `Valid` accepts only consistent upgrade statuses. `PrepareRestart` sends
 * "agent.prepare_restart" and reports `kReady` only for a matching reply from the expected service
 * version when the bundled version is strictly newer. `PrepareInstalledApplicationUpdate` first
 * reads that version through "status.get". `Run` sends "upgrade.run" and stores either the checked
 * status or `ServiceUpgradeStatus::Failure()`. Each coordinator's `in_flight_` flag blocks
 * overlapping requests, and the completions capture `this`.
 */
#include "app/updates/service_coordinators.h"

#include <memory>

#include "app/service-client/service_client.h"
#include "internal/base/json_node.h"
#include "internal/base/json_writer.h"
#include "internal/upgrades/version.h"

namespace parvel::app::updates {
namespace {

using service_client::ServiceRequest;
using service_client::ServiceResponse;

// Every version test in this file goes through `ParseVersion`, so a text it refuses counts as no
// version in each comparison.
std::optional<upgrades::Version> StrictVersion(std::string_view text) {
  auto version = upgrades::ParseVersion(text);
  return version ? std::optional(*version) : std::nullopt;
}

// A reply of this very request in protocol version 1.
bool Answers(const ServiceResponse& response, const ServiceRequest& request) {
  return response.protocol_version == service_client::kProtocolVersion &&
         response.request_id == request.request_id;
}

// A JSON object of string values whose "state" is "restart_ready".
bool RestartReady(std::string_view payload) {
  auto node = base::ParseJsonNode(payload);
  const base::JsonNode::Object* object = node ? node->if_object() : nullptr;
  if (object == nullptr) return false;
  for (const auto& [key, value] : *object) {
    if (value.if_string() == nullptr) return false;
  }
  auto state = object->find("state");
  // `if_string()` cannot be null here because the loop above already refused every non-string
  // value.
  return state != object->end() && *state->second.if_string() == "restart_ready";
}

// The state decides which fields must be present. "idle" needs none; "running" needs all three
// version fields; "completed" also needs result "migrated" or "not_applicable"; "failed" needs
// reason and recovery and no result, whatever the versions. Any other state is invalid.
bool Valid(const ServiceUpgradeStatus& s) {
  const bool versions = s.migration_id && s.source_version && s.target_version;
  const bool no_versions = !s.migration_id && !s.source_version && !s.target_version;
  const bool no_failure = !s.reason && !s.recovery;
  if (s.state == "idle") return no_versions && !s.result && no_failure;
  if (s.state == "running") return versions && !s.result && no_failure;
  if (s.state == "completed") {
    return versions && (s.result == "migrated" || s.result == "not_applicable") && no_failure;
  }
  if (s.state == "failed") return !s.result && s.reason && s.recovery;
  return false;
}

}  // namespace

bool IsStrictVersion(std::string_view text) { return StrictVersion(text).has_value(); }

// Clearing `in_flight_` here lets the next `PrepareRestart` send again.
ServiceRestartState ServiceVersionCoordinator::Finish(ServiceRestartState state) {
  state_ = state;
  in_flight_ = false;
  return state;
}

void ServiceVersionCoordinator::PrepareRestart(const std::string& bundled_version,
                                               std::function<void(ServiceRestartState)> done) {
  // A call during a pending exchange gets the current state, `kPreparing`, synchronously and sends
  // nothing.
  if (in_flight_) return done(state_);
  in_flight_ = true;
  state_ = ServiceRestartState::kPreparing;
  base::JsonWriter w;
  w.BeginObject().Key("agent_version").String(bundled_version).EndObject();
  auto request = service_client::NewServiceRequest("agent.prepare_restart", std::move(w).Take());
  if (!request) return done(Finish(ServiceRestartState::kFailed));
  request_(*request,
           [this, request = *request, bundled_version, done = std::move(done)](ServiceReply reply) {
             auto ready = [&] {
               if (!reply || !Answers(*reply, request)) return false;
               // The reply must come from the version the coordinator was built with; a 1.0.5
               // coordinator answered by 1.0.4 fails.
               if (reply->service_version != current_version_) return false;
               const auto bundled = StrictVersion(bundled_version);
               const auto current = StrictVersion(current_version_);
               // Only a strictly newer bundle qualifies: 1.0.6 over 1.0.5 is ready, while 1.0.5
               // over 1.0.5 or a malformed "1.0.06" fails.
               if (!bundled || !current || !(*current < *bundled)) return false;
               return reply->payload && RestartReady(*reply->payload);
             };
             done(Finish(ready() ? ServiceRestartState::kReady : ServiceRestartState::kFailed));
           });
}

void ServiceVersionCoordinator::InstalledServiceVersion(
    const RequestFunction& request, std::function<void(std::optional<std::string>)> done) {
  auto status = service_client::NewServiceRequest("status.get", "{}");
  if (!status) return done(std::nullopt);
  // A reply carrying an error, from another request, or with a version outside the strict rule
  // yields nullopt.
  request(*status, [status = *status, done = std::move(done)](ServiceReply reply) {
    if (!reply || !Answers(*reply, status) || reply->error ||
        !IsStrictVersion(reply->service_version)) {
      return done(std::nullopt);
    }
    done(reply->service_version);
  });
}

void ServiceVersionCoordinator::PrepareInstalledApplicationUpdate(
    const std::string& bundled_version, RequestFunction request, std::function<void(bool)> done) {
  InstalledServiceVersion(request, [bundled_version, request,
                                    done = std::move(done)](std::optional<std::string> version) {
    if (!version) return done(false);
    // The shared coordinator is captured by its own completion, which keeps it alive until
    // `PrepareRestart` answers.
    auto coordinator = std::make_shared<ServiceVersionCoordinator>(*version, request);
    coordinator->PrepareRestart(bundled_version, [coordinator, done](ServiceRestartState state) {
      done(state == ServiceRestartState::kReady);
    });
  });
}

void ServiceUpgradeCoordinator::Run(const std::string& source_version,
                                    const std::string& target_version, bool retry_failed,
                                    std::function<void()> done) {
  // An overlapping call is dropped, and its `done` never runs.
  if (in_flight_) return;
  base::JsonWriter w;
  w.BeginObject()
      .Key("source_version")
      .String(source_version)
      .Key("target_version")
      .String(target_version)
      .Key("retry_failed")
      .Bool(retry_failed)
      .EndObject();
  auto request = service_client::NewServiceRequest("upgrade.run", std::move(w).Take());
  // When the request cannot be built, `done` runs at once with the failure status and `in_flight_`
  // stays false.
  if (!request) {
    status_ = ServiceUpgradeStatus::Failure();
    return done();
  }
  in_flight_ = true;
  request_(*request, [this, request = *request, done = std::move(done)](ServiceReply reply) {
    // Cleared before the checks, so `done` may start another `Run`.
    in_flight_ = false;
    if (!reply || !Answers(*reply, request) || reply->error || reply->service_version.empty() ||
        !reply->payload) {
      status_ = ServiceUpgradeStatus::Failure();
      return done();
    }
    // The service version is stored before the payload is checked, so it is kept even when the
    // status itself is replaced by `Failure()`.
    service_version_ = reply->service_version;
    auto status = base::FromJson<ServiceUpgradeStatus>(*reply->payload);
    status_ = status && Valid(*status) ? std::move(*status) : ServiceUpgradeStatus::Failure();
    done();
  });
}

bool ServiceUpgradeCoordinator::SupportsMigration(std::string_view source,
                                                  std::string_view target) {
  const auto from = StrictVersion(source);
  const auto to = StrictVersion(target);
  // Inclusive source range with a target above the end: 0.0.33→0.0.67 qualifies, 0.0.40→0.0.66
  // does not.
  constexpr upgrades::Version kFirst{0, 0, 33}, kLast{0, 0, 66};
  return from && to && kFirst <= *from && *from <= kLast && kLast < *to;
}

std::optional<std::string> ServiceUpgradeCoordinator::ResumableTarget(
    std::string_view source, std::string_view recorded_target, std::string_view current_target) {
  const auto recorded = StrictVersion(recorded_target);
  const auto current = StrictVersion(current_target);
  // The current target may equal or exceed the recorded one: 1.0.5 to 1.0.6 resumes as 1.0.6,
  // while 1.0.4 does not resume.
  if (!recorded || !current || *current < *recorded) return std::nullopt;
  if (!SupportsMigration(source, recorded_target) || !SupportsMigration(source, current_target)) {
    return std::nullopt;
  }
  return std::string(current_target);
}

}  // namespace parvel::app::updates
