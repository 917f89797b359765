// parvel-ipc-probe: asks the service one question over its socket, the way
// the app does, and prints the answer. For tests and CI; never installed.
//
//   parvel-ipc-probe [--socket PATH] [--timeout SECONDS] OPERATION [PAYLOAD_JSON]
//
// Sends OPERATION with PAYLOAD_JSON (default: none) under a fresh request id
// in a native request envelope, as the "request" data value of one message,
// to PATH (default: the service's own socket), and waits up to SECONDS
// (default 15) for the reply. Prints the response envelope as one line of
// JSON, its payload shown as the JSON value it carries rather than base64.
//
// Exit status: 0 a well-formed response with the request's id (an error
// response included); 3 "no reply" in time; 4 "connection closed" by the
// server; 1 any other failure (printed on standard error); 2 bad usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/json_read.h"
#include "internal/base/json_writer.h"
#include "internal/base/uuid.h"
#include "internal/nativeipc/envelope.h"
#include "internal/nativeipc/xpc_server.h"
#include "internal/platform/ipc.h"
#include "internal/platform/linux/unix_ipc.h"

namespace {

using namespace parvel;

constexpr const char* kUsage =
    "usage: parvel-ipc-probe [--socket PATH] [--timeout SECONDS] OPERATION [PAYLOAD_JSON]\n"
    "operations with their payloads, for example:\n"
    "  status.get\n"
    "  connector.refresh\n"
    "  connector.configure.preview '{\"connector_ids\":[\"codex\",\"claude_code\"]}'\n"
    "  connector.configure.apply '{\"preview_id\":\"<from the preview>\","
    "\"connector_ids\":[\"codex\"]}'\n"
    "  connector.configure.restore '{\"connector_id\":\"codex\",\"if_configured\":true}'\n"
    "  onboarding.start | onboarding.status | onboarding.sign_out\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoReply = 3;
constexpr int kExitClosed = 4;

int Fail(const std::string& what) {
  std::fprintf(stderr, "parvel-ipc-probe: %s\n", what.c_str());
  return kExitFailure;
}

// The JSON text without white space outside its strings, so that a payload
// keeps its exact member order and number text on one line.
std::string Compact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false, escaped = false;
  for (char ch : json) {
    if (in_string) {
      out += ch;
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
      out += ch;
    } else if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') {
      out += ch;
    }
  }
  return out;
}

// The response envelope as one line, in its wire order.
base::Result<std::string> Render(const nativeipc::Response& response) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("protocol_version").Uint(response.protocol_version);
  w.Key("request_id").String(response.request_id);
  if (!response.service_version.empty()) w.Key("agent_version").String(response.service_version);
  if (!response.payload.empty()) {
    if (auto parsed = base::ParseOneJsonValue(response.payload); !parsed) {
      return base::Fail(base::Wrap(parsed.error(), "response payload is not one JSON value"));
    }
    w.Key("payload").Raw(Compact(response.payload));
  }
  if (response.error) {
    w.Key("error").BeginObject();
    w.Key("code").String(response.error->code);
    w.Key("recovery").String(response.error->recovery);
    w.EndObject();
  }
  w.EndObject();
  return std::move(w).Take();
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path;
  double timeout_seconds = 15;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--socket" && has_value) {
      socket_path = argv[++i];
    } else if (a == "--timeout" && has_value) {
      char* end = nullptr;
      timeout_seconds = std::strtod(argv[++i], &end);
      if (*end != '\0' || !(timeout_seconds > 0)) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
      }
    } else if (a.starts_with("--")) {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    } else {
      positional.emplace_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  if (socket_path.empty()) {
    auto path = platform::linux_os::ServiceSocketPath(nativeipc::kXPCServiceName);
    if (!path) return Fail(path.error().Text());
    socket_path = std::move(*path);
  }

  auto request_id = base::RandomUUID();
  if (!request_id) return Fail(request_id.error().Text());
  const nativeipc::Request request{.protocol_version = nativeipc::kProtocolVersion,
                                   .request_id = std::move(*request_id),
                                   .operation = positional[0],
                                   .payload = positional.size() > 1 ? positional[1] : ""};
  auto envelope = nativeipc::EncodeRequest(request);
  if (!envelope) return Fail(envelope.error().Text());

  auto conn = platform::linux_os::ConnectUnix(socket_path);
  if (!conn) return Fail(conn.error().Text());

  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<base::Context::Clock::duration>(
          std::chrono::duration<double>(timeout_seconds)));
  auto outcome = [&]() -> base::Result<platform::IpcMessage> {
    PARVEL_RETURN_IF_ERROR((*conn)->Send({{"request", platform::IpcValue::Data(*envelope)}}));
    return (*conn)->Receive(ctx);
  }();
  cancel();
  if (!outcome) {
    if (base::Is(outcome.error(), platform::ErrIpcClosed)) {
      std::puts("connection closed");
      return kExitClosed;
    }
    if (base::Is(outcome.error(), base::ErrDeadlineExceeded)) {
      std::puts("no reply");
      return kExitNoReply;
    }
    return Fail(outcome.error().Text());
  }

  const auto value = outcome->find("response");
  if (value == outcome->end() || value->second.type != platform::IpcValue::Type::kData) {
    return Fail("reply without \"response\" data");
  }
  auto response = nativeipc::DecodeResponse(value->second.bytes);
  if (!response) return Fail(response.error().Text());
  if (response->request_id != request.request_id) {
    return Fail("response carries request id \"" + response->request_id + "\", not \"" +
                request.request_id + "\"");
  }
  auto line = Render(*response);
  if (!line) return Fail(line.error().Text());
  std::puts(line->c_str());
  return 0;
}
