// The receiver's privacy filter.
//
// In this build it keeps nothing: every request filters to an empty export
// request of its signal, which nothing stores. Never fails.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_PRIVACY_FILTER_H_
#define PARVEL_INTERNAL_OTELRECEIVER_PRIVACY_FILTER_H_

#include "internal/otelreceiver/sinks.h"

namespace parvel::otelreceiver {

class OTLPPrivacyFilter final : public RawPrivacyFilter {
 public:
  base::Result<LogsRequest> Logs(std::string_view, const LogsRequest&) override {
    return LogsRequest();
  }
  base::Result<TracesRequest> Traces(std::string_view, const TracesRequest&) override {
    return TracesRequest();
  }
  base::Result<MetricsRequest> Metrics(std::string_view, const MetricsRequest&) override {
    return MetricsRequest();
  }
};

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_PRIVACY_FILTER_H_
