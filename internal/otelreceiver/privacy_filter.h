// The OTLP privacy filter: the first of the two barriers between what an
// assistant sends and what the service stores. Each operation writes a
// filtered copy in one pass (the request itself stays as received, for the
// prompt queue): it keeps only allow-listed attributes with plain values,
// adds the derived safe tool facts to log records and spans, and copies
// nothing the safe shape leaves out (scrubUnsupportedOTLP) nor bodies,
// event names, severity texts, schema URLs, scope names and versions,
// metric descriptions and units, the trace and span ids of log records and
// exemplars, span events, links and trace states.
//
// What passes is a superset of what is stored: local-only attributes (such
// as "email" or "parvel.connector.id") survive for the connector evidence;
// the raw sink strips them and re-validates before anything is stored.
//
// Never fails: what a rule cannot judge is dropped silently. Stateless and
// safe for any number of callers.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PRIVACY_FILTER_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PRIVACY_FILTER_H_

#include <string>
#include <string_view>

#include "internal/otelreceiver/sinks.h"

namespace parvel::otelreceiver {

class OTLPPrivacyFilter final : public RawPrivacyFilter {
 public:
  base::Status Logs(std::string_view connector_id, const LogsRequest& request,
                    LogsRequest& filtered) override;
  base::Status Metrics(std::string_view connector_id, const MetricsRequest& request,
                       MetricsRequest& filtered) override;
  base::Status Traces(std::string_view connector_id, const TracesRequest& request,
                      TracesRequest& filtered) override;
};

// The longest string a generic value, a tool correlation id or a metric
// name may be.
inline constexpr size_t kMaxPrivacyAttributeStringBytes = 256;

// Appends to out the attributes that pass, in input order, each with its key
// as received and its plain value. A key is first looked up trimmed and
// lower-cased; a telemetry-safe or correlation key must then be spelled
// exactly.
void filterAttributes(const Attributes& attributes, Attributes* out);

// Value rules.
bool safeToolCorrelationID(const opentelemetry::proto::common::v1::AnyValue& value);
bool safePrivacyValue(const opentelemetry::proto::common::v1::AnyValue& value);
bool safeMetricName(std::string_view name);

// The common "gen_ai.operation.name" of a Copilot span ("chat",
// "execute_tool" or "invoke_agent"), or "" when there is none, another
// value or two different ones.
std::string canonicalSpanOperationName(const Attributes& attributes);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PRIVACY_FILTER_H_
