// The re-validation of a filtered OTLP message: the last gate before an
// OTLP message is stored or uploaded. It trusts nothing the filter did: it
// checks the safe shape again, that the message is the signal's export
// request, and every timestamp, identifier, enumeration, number and
// attribute it lets through. One offending value refuses the whole message.
//
// Pure checks over a message owned by the caller; safe for any number of
// callers.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_SAFE_VALIDATION_H_
#define PARVEL_INTERNAL_OTELRECEIVER_SAFE_VALIDATION_H_

#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string_view>

#include "internal/base/error.h"
#include "internal/telemetry/safe_attributes.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace parvel::otelreceiver {

// Errors of the raw OTLP road, compared by identity.
inline const base::Error ErrRawOTLPSignal("raw OTLP signal is unsupported");
inline const base::Error ErrRawOTLPInvalid("raw OTLP payload is invalid");
inline const base::Error ErrRawOTLPPrivacy("privacy validation failed");

// A value that failed a privacy check: reads "privacy validation failed:
// forbidden_attribute" and Is ErrRawOTLPPrivacy.
base::Error PrivacyError();

// Signal "logs", "traces" or "metrics" (else ErrRawOTLPSignal) and the
// matching export request (else ErrRawOTLPInvalid), in the safe shape and
// passing the signal's checks (else PrivacyError()).
base::Status validateFilteredOTLP(std::string_view signal,
                                  const google::protobuf::Message& message);

using Attributes = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;

bool validateFilteredLogs(
    const opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest&);
bool validateFilteredTraces(
    const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest&);
bool validateFilteredMetrics(
    const opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest&);
// An absent scope (null) passes.
bool validScope(const opentelemetry::proto::common::v1::InstrumentationScope* scope,
                std::string_view signal);
bool validateMetricPoints(const opentelemetry::proto::metrics::v1::Metric& metric);
bool validateNumberPoint(const opentelemetry::proto::metrics::v1::NumberDataPoint& point);

// Every attribute must be telemetry-safe with a valid value, a recognised
// "service.name", a safe fact or (in resource mode only, and required there)
// "parvel.safe.product"; no key twice; the facts must form a valid record.
bool validateAttributes(const Attributes& attributes, bool resource);

// An OTLP value as the telemetry-safe rules see it; null is absent.
telemetry::AttributeValue AttributeValueOf(const opentelemetry::proto::common::v1::AnyValue* value);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_SAFE_VALIDATION_H_
