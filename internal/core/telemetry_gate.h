// What the core needs of the device authorization's telemetry admission.
//
// A request's context travels as a RequestContext: the cancellation context
// plus the arrival stamp the gate put on it. The stamp is opaque here; the
// gate's realisation over the device authorization knows its type. Passing
// the admitted context on (to the pull-request reporter, to the snapshot
// report) lets a nested admission of the same request see that it already
// holds one and take nothing a second time, so a waiting revocation cannot
// deadlock against it.
#ifndef PARVEL_INTERNAL_CORE_TELEMETRY_GATE_H_
#define PARVEL_INTERNAL_CORE_TELEMETRY_GATE_H_

#include <functional>
#include <memory>
#include <utility>

#include "internal/base/context.h"

namespace parvel::core {

struct RequestContext {
  RequestContext() : ctx(base::Context::Background()) {}
  RequestContext(base::Context c) : ctx(std::move(c)) {}  // NOLINT: a plain context carries no stamp
  RequestContext(base::Context c, std::shared_ptr<void> s) : ctx(std::move(c)), stamp(std::move(s)) {}

  base::Context ctx;
  std::shared_ptr<void> stamp;  // the gate's arrival stamp, or none
};

// One telemetry admission. release must run exactly once when the work done
// under the admission ends; TelemetryAdmissionHold does that.
struct TelemetryAdmission {
  RequestContext context;
  std::function<void()> release;
  bool admitted = false;
};

// Releases an admission when it goes out of scope.
class TelemetryAdmissionHold {
 public:
  explicit TelemetryAdmissionHold(std::function<void()> release) : release_(std::move(release)) {}
  TelemetryAdmissionHold(const TelemetryAdmissionHold&) = delete;
  TelemetryAdmissionHold& operator=(const TelemetryAdmissionHold&) = delete;
  ~TelemetryAdmissionHold() {
    if (release_) release_();
  }

 private:
  std::function<void()> release_;
};

// Thread-safe; realised over the device authorization.
class TelemetryGate {
 public:
  virtual ~TelemetryGate() = default;
  // Stamps the context with the login generation and eligibility of this
  // moment, so a later admission for this request is judged against them.
  virtual RequestContext CaptureTelemetry(const RequestContext& ctx) const = 0;
  // Admits telemetry for the context, holding the admission lock for
  // reading until release.
  virtual TelemetryAdmission AdmitTelemetry(const RequestContext& ctx) = 0;
  // hook runs after every telemetry pause (sign-out, revocation, switch).
  virtual void OnTelemetryPause(std::function<void()> hook) = 0;
};

}  // namespace parvel::core

#endif  // PARVEL_INTERNAL_CORE_TELEMETRY_GATE_H_
