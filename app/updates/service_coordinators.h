// The two exchanges with the running service around an app update:
// ServiceVersionCoordinator asks an older service to prepare its restart
// ("agent.prepare_restart") before its launch agent is registered again;
// ServiceUpgradeCoordinator asks the new service to run its one-time data
// migration ("upgrade.run") and keeps the outcome.
//
// Both live on the main thread and reach the service only through the
// request function they are given, which completes there. Neither throws
// or logs: every failure is an outcome.
#ifndef PARVEL_APP_UPDATES_SERVICE_COORDINATORS_H_
#define PARVEL_APP_UPDATES_SERVICE_COORDINATORS_H_

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "internal/base/record.h"

namespace parvel::app::updates {

using ServiceReply =
    std::expected<service_client::ServiceResponse, service_client::ServiceClientError>;
// Sends a request and calls its completion once, on the main thread.
using RequestFunction = std::function<void(const service_client::ServiceRequest& request,
                                           std::function<void(ServiceReply)> completion)>;

// Whether text is a product version: three parts of digits without
// leading zeros, each within 64 bits.
bool IsStrictVersion(std::string_view text);

enum class ServiceRestartState { kIdle, kPreparing, kReady, kFailed };

class ServiceVersionCoordinator {
 public:
  ServiceVersionCoordinator(std::string current_version, RequestFunction request)
      : current_version_(std::move(current_version)), request_(std::move(request)) {}

  // Asks the running service to prepare its restart for bundled_version;
  // done gets the new state. A call while one waits answers kPreparing at
  // once and sends nothing. The coordinator must outlive the call.
  void PrepareRestart(const std::string& bundled_version,
                      std::function<void(ServiceRestartState)> done);

  // The running service's version from a "status.get" exchange; nullopt
  // for any failure or a version outside the rule.
  static void InstalledServiceVersion(const RequestFunction& request,
                                      std::function<void(std::optional<std::string>)> done);
  // Reads the installed version and prepares its restart: true exactly
  // when the restart is ready.
  static void PrepareInstalledApplicationUpdate(const std::string& bundled_version,
                                                RequestFunction request,
                                                std::function<void(bool)> done);

  ServiceRestartState State() const { return state_; }

 private:
  ServiceRestartState Finish(ServiceRestartState state);

  ServiceRestartState state_ = ServiceRestartState::kIdle;
  std::string current_version_;
  RequestFunction request_;
  bool in_flight_ = false;
};

inline constexpr std::string_view kCopilotSettingsMigrationID = "native-0049-copilot-settings-v1";

struct ServiceUpgradeStatus {
  std::optional<std::string> migration_id;
  std::optional<std::string> source_version;
  std::optional<std::string> target_version;
  std::string state;
  std::optional<std::string> result;
  std::optional<std::string> reason;
  std::optional<std::string> recovery;

  bool operator==(const ServiceUpgradeStatus&) const = default;

  static ServiceUpgradeStatus Initial() {
    ServiceUpgradeStatus s;
    s.state = "idle";
    return s;
  }
  static ServiceUpgradeStatus Failure() {
    ServiceUpgradeStatus s;
    s.state = "failed";
    s.reason = "state_unavailable";
    s.recovery = "replace_application";
    return s;
  }

  static constexpr auto JsonMembers() {
    using base::Member;
    using S = ServiceUpgradeStatus;
    return base::MemberTable(Member("migration_id", &S::migration_id, base::kOmitEmpty),
                             Member("source_version", &S::source_version, base::kOmitEmpty),
                             Member("target_version", &S::target_version, base::kOmitEmpty),
                             Member("state", &S::state, base::kRequired),
                             Member("result", &S::result, base::kOmitEmpty),
                             Member("reason", &S::reason, base::kOmitEmpty),
                             Member("recovery", &S::recovery, base::kOmitEmpty));
  }
};

class ServiceUpgradeCoordinator {
 public:
  explicit ServiceUpgradeCoordinator(RequestFunction request) : request_(std::move(request)) {}

  // Asks the service to migrate from source_version to target_version
  // (again after a stored failure when retry_failed); the outcome is in
  // Status() when done runs. A call while one waits does nothing and never
  // calls its done. The coordinator must outlive the call.
  void Run(const std::string& source_version, const std::string& target_version, bool retry_failed,
           std::function<void()> done);

  const ServiceUpgradeStatus& Status() const { return status_; }
  const std::optional<std::string>& ServiceVersion() const { return service_version_; }
  bool IsInFlight() const { return in_flight_; }

  // Whether a service moving from source to target needs the migration:
  // a source from 0.0.33 to 0.0.66, a target above 0.0.66.
  static bool SupportsMigration(std::string_view source, std::string_view target);
  // The target a recorded migration resumes with: current, when both
  // targets are versions, current is not below recorded, and the source
  // needs the migration to either.
  static std::optional<std::string> ResumableTarget(std::string_view source,
                                                    std::string_view recorded_target,
                                                    std::string_view current_target);

 private:
  RequestFunction request_;
  ServiceUpgradeStatus status_ = ServiceUpgradeStatus::Initial();
  std::optional<std::string> service_version_;
  bool in_flight_ = false;
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_SERVICE_COORDINATORS_H_
