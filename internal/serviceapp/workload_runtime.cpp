// The workload call of the memory hook handling.
#include <fmt/format.h>

#include "internal/base/time_text.h"
#include "internal/serviceapp/memory.h"

namespace parvel::serviceapp {
namespace {

// The LastFailure text for every failure except an HTTP failure, which names its status instead.
constexpr std::string_view kWorkloadUnavailable = "workload_unavailable";

}  // namespace

workloadRuntime::workloadRuntime(identity::DeviceAuthorization* owner,
                                 platform::SecureStore* secrets, DeviceIDReader read_device_id,
                                 std::shared_ptr<identity::PairingHTTPClient> client,
                                 identity::Clock now)
    : owner_(owner),
      secrets_(secrets),
      read_device_id_(std::move(read_device_id)),
      client_(std::move(client)),
      now_(now ? std::move(now) : identity::Clock([] { return base::Now(); })) {}

// Lists the workloads through the paired device's identity and key. The attached diagnostic's
// stage and code name the step that last started, and every return goes through finish.
identity::Workloads workloadRuntime::call(const base::Context& ctx, std::string_view workload_id) {
  const base::Time start = now_();
  identity::WorkloadDiagnostic diagnostic;
  diagnostic.At = base::FormatRecordTime(start);
  auto set_stage = [&](std::string_view stage, std::string_view code) {
    diagnostic.Stage = std::string(stage);
    diagnostic.Code = std::string(code);
  };
  // Set before the first check, so a missing owner or client reports stage runtime.
  set_stage("runtime", "runtime_unavailable");
  // Fills in the elapsed milliseconds and the workload count at return time; failures carry no
  // workloads, so their count is 0.
  auto finish = [&](identity::Workloads result) {
    diagnostic.ElapsedMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::TimeBetween(start, now_()))
            .count();
    diagnostic.WorkloadCount = static_cast<int64_t>(result.Workloads.size());
    result.Diagnostic = diagnostic;
    return result;
  };
  auto failed = [&](std::string_view status, std::string last_failure) {
    identity::Workloads result;
    result.Status = std::string(status);
    result.LastFailure = std::move(last_failure);
    return finish(std::move(result));
  };

  if (owner_ == nullptr || !client_)
    return failed("unavailable", std::string(kWorkloadUnavailable));
  const std::optional<identity::DeviceRequest> request = owner_->Request();
  if (!request) {
    set_stage("identity", "authorization_unavailable");
    return failed("unauthorized", std::string(kWorkloadUnavailable));
  }
  diagnostic.InstallationID = request->Binding.InstallationID;
  // The request context for the call; failing to get it is reported as unauthorized, the same as a
  // missing request.
  auto send = owner_->RuntimeContext(ctx, *request);
  if (!send) {
    set_stage("identity", "request_context_unavailable");
    return failed("unauthorized", std::string(kWorkloadUnavailable));
  }
  auto key = loadRuntimeDeviceKey(ctx, secrets_, read_device_id_, request->Binding);
  if (!key) {
    set_stage("key", "device_key_unavailable");
    return failed("unavailable", std::string(kWorkloadUnavailable));
  }

  // Set before the call, so an error that is neither a response error nor an HTTP failure reports
  // transport/request_failed.
  set_stage("transport", "request_failed");
  auto listed = client_->Workloads(send->context, request->Binding, *key, workload_id);
  // Wiped right after the one call that uses it and before the result is checked, so this happens
  // on failure and success alike.
  key->Wipe();
  if (!listed) {
    const base::Error& err = listed.error();
    std::string last_failure(kWorkloadUnavailable);
    if (base::Is(err, identity::ErrWorkloadResponse)) {
      set_stage("response", err.Code());
      // A response error came from a 200 reply whose body did not fit, and its own code becomes
      // the diagnostic code.
      diagnostic.HTTPStatus = 200;
    } else if (const identity::RuntimeFailure* failure = identity::AsRuntimeFailure(err);
               failure != nullptr && failure->HTTPStatus >= 1) {
      set_stage("http", "http_failure");
      diagnostic.HTTPStatus = failure->HTTPStatus;
      last_failure = fmt::format("workload_http_{}", failure->HTTPStatus);
    }
    return failed("unavailable", std::move(last_failure));
  }

  diagnostic.HTTPStatus = 200;
  // Authorization is read again after the call. If the login generation or installation changed
  // meanwhile, the list belongs to the old identity and is dropped as unauthorized.
  const std::optional<identity::DeviceRequest> after = owner_->Request();
  if (!after || after->LoginGeneration != request->LoginGeneration ||
      after->Binding.InstallationID != request->Binding.InstallationID) {
    set_stage("identity", "identity_changed");
    return failed("unauthorized", std::string(kWorkloadUnavailable));
  }
  set_stage("complete", "ok");
  return finish(std::move(*listed));
}

std::vector<memorybridge::Space> workloadSpaces(const identity::Workloads& list) {
  std::vector<memorybridge::Space> spaces;
  // A list that is not ready yields no spaces, even when it holds workloads.
  if (list.Status != "ready") return spaces;
  for (const identity::Workload& w : list.Workloads) {
    if (w.Selectable && w.Lifecycle == "active") {
      // Each space id is the workload id prefixed with "project:", with kind "project".
      spaces.push_back({"project:" + w.ID, w.Name, "project", ""});
    }
  }
  return spaces;
}

}  // namespace parvel::serviceapp
