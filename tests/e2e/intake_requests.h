// OTLP requests to the service's receiver as the end-to-end tests send
// them: one marked Codex export on a connection of its own.
#ifndef PARVEL_TESTS_E2E_INTAKE_REQUESTS_H_
#define PARVEL_TESTS_E2E_INTAKE_REQUESTS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"

namespace parvel::e2e {

// A Codex export whose one record carries time as its time stamp, which the
// service stores unchanged: the request's mark in the outbox.
inline std::string MarkedLogs(uint64_t time) {
  auto request = otelreceiver::testing::CodexCommitRecord();
  request.mutable_resource_logs(0)->mutable_scope_logs(0)->mutable_log_records(0)->set_time_unix_nano(
      time);
  return request.SerializeAsString();
}

inline std::string LogsRequest(const std::string& bearer, const std::string& body) {
  return "POST /v1/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-protobuf\r\nAuthorization: Bearer " +
         bearer + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own; the reply's status, or 0 when
// there was none within limit.
inline int Post(int port, const std::string& bearer, const std::string& body,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  httpserver::RawClient client(static_cast<uint16_t>(port));
  if (!client.connected() || !client.Send(LogsRequest(bearer, body))) return 0;
  return httpserver::ParseReply(client.ReadReply(limit)).status;
}

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_INTAKE_REQUESTS_H_
