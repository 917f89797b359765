// parvel-otlp-safe: shows on the command line what the service would store
// and upload of one OTLP export request, and judges semantic versions.
//
//   parvel-otlp-safe SIGNAL [FILE]         SIGNAL: logs, traces or metrics
//   parvel-otlp-safe --filter CONNECTOR SIGNAL [FILE]
//   parvel-otlp-safe semver VALUE [MINIMUM]
//
// SIGNAL reads one protobuf export request from FILE, or from standard
// input when FILE is absent or "-", and writes its safe JSON (exactly the
// bytes of MarshalSafeOTLP) to standard output: exit 0. With --filter the
// request first goes the way the receiver sends it for CONNECTOR ("codex",
// "claude_code", "github_copilot"): the privacy filter, then the raw sink's
// preparation (product stamp, local attributes stripped); the JSON is then
// that of what the sink would store. A request the re-validation refuses
// writes nothing to standard output and "parvel-otlp-safe: <error>" to
// standard error: exit 1. An unknown signal or connector, unreadable input
// or bytes that are not such a request: exit 2.
//
// "semver VALUE" prints "valid" (exit 0) or "invalid" (exit 1);
// "semver VALUE MINIMUM" prints "true" (exit 0) or "false" (exit 1) as
// VALUE is at least MINIMUM.
#include <fcntl.h>
#include <google/protobuf/stubs/logging.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/otelreceiver/privacy_filter.h"
#include "internal/otelreceiver/raw_sink.h"
#include "internal/otelreceiver/safe_shape.h"
#include "internal/telemetry/semantic_version.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace {

namespace pb = google::protobuf;
using parvel::otelreceiver::MarshalSafeOTLP;

constexpr std::string_view kName = "parvel-otlp-safe";
constexpr int kRefused = 1;
constexpr int kUsage = 2;

int Fail(int status, std::string_view message) {
  std::cerr << kName << ": " << message << '\n';
  return status;
}

int Usage() {
  return Fail(kUsage,
              "usage: parvel-otlp-safe [--filter CONNECTOR] logs|traces|metrics [FILE] | "
              "semver VALUE [MINIMUM]");
}

std::unique_ptr<pb::Message> NewRequest(std::string_view signal) {
  if (signal == "logs") {
    return std::make_unique<opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest>();
  }
  if (signal == "traces") {
    return std::make_unique<
        opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest>();
  }
  if (signal == "metrics") {
    return std::make_unique<
        opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest>();
  }
  return nullptr;
}

// The whole input, or nothing when it cannot be read (a folder included).
std::optional<std::string> ReadInput(std::string_view path, std::string& error) {
  const bool stdin_input = path == "-";
  const std::string name = stdin_input ? "standard input" : std::string(path);
  int fd = stdin_input ? STDIN_FILENO : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = name + ": " + std::strerror(errno);
      bytes.clear();
      break;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (!stdin_input) close(fd);
  if (!error.empty()) return std::nullopt;
  return bytes;
}

int Semver(const std::vector<std::string_view>& args) {
  using namespace parvel::telemetry;
  bool yes;
  if (args.size() == 1) {
    yes = ValidSemanticVersion(args[0]);
    std::cout << (yes ? "valid" : "invalid") << '\n';
  } else {
    yes = SemanticVersionAtLeast(args[0], args[1]);
    std::cout << (yes ? "true" : "false") << '\n';
  }
  return yes ? 0 : kRefused;
}

// What the raw sink would store of request after the receiver filtered it
// for connector.
parvel::base::Result<parvel::otelreceiver::PreparedMessage> Filtered(std::string_view connector,
                                                                     std::string_view signal,
                                                                     const pb::Message& request) {
  using namespace parvel::otelreceiver;
  OTLPPrivacyFilter filter;
  std::unique_ptr<pb::Message> filtered(request.New());
  parvel::base::Status st = parvel::base::Ok();
  if (signal == "logs") {
    st = filter.Logs(connector, dynamic_cast<const LogsRequest&>(request),
                     dynamic_cast<LogsRequest&>(*filtered));
  } else if (signal == "traces") {
    st = filter.Traces(connector, dynamic_cast<const TracesRequest&>(request),
                       dynamic_cast<TracesRequest&>(*filtered));
  } else {
    st = filter.Metrics(connector, dynamic_cast<const MetricsRequest&>(request),
                        dynamic_cast<MetricsRequest&>(*filtered));
  }
  if (!st) return parvel::base::Fail(st.error());
  return prepareIngestPayload(connector, *filtered);
}

int Marshal(std::optional<std::string_view> connector, std::string_view signal,
            std::string_view path) {
  std::unique_ptr<pb::Message> request = NewRequest(signal);
  if (request == nullptr) return Fail(kUsage, "unknown signal \"" + std::string(signal) + "\"");
  if (connector && parvel::otelreceiver::productForConnector(*connector).empty()) {
    return Fail(kUsage, "unknown connector \"" + std::string(*connector) + "\"");
  }
  std::string error;
  std::optional<std::string> bytes = ReadInput(path, error);
  if (!bytes) return Fail(kUsage, error);
  if (!request->ParseFromString(*bytes)) {
    return Fail(kUsage, "input is not a protobuf " + request->GetDescriptor()->name());
  }
  parvel::otelreceiver::PreparedMessage stored;
  if (connector) {
    auto filtered = Filtered(*connector, signal, *request);
    if (!filtered) return Fail(kRefused, filtered.error().Text());
    stored = std::move(*filtered);
  }
  auto json = MarshalSafeOTLP(signal, stored ? *stored : *request);
  if (!json) return Fail(kRefused, json.error().Text());
  std::cout.write(json->data(), static_cast<std::streamsize>(json->size()));
  std::cout.flush();
  return std::cout ? 0 : Fail(kRefused, "writing standard output failed");
}

}  // namespace

int main(int argc, char** argv) {
  // The protobuf library's own log lines (such as its note on invalid UTF-8)
  // would add to the one line of a refusal.
  pb::SetLogHandler(nullptr);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (args[0] == "semver") {
    args.erase(args.begin());
    if (args.empty() || args.size() > 2) return Usage();
    return Semver(args);
  }
  std::optional<std::string_view> connector;
  if (args[0] == "--filter") {
    if (args.size() < 3) return Usage();
    connector = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() > 2) return Usage();
  return Marshal(connector, args[0], args.size() == 2 ? args[1] : "-");
}
