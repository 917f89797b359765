#include "internal/nativeipc/darwin_client.h"

#include <string>
#include <utility>

#include "internal/installation/settings.h"
#include "internal/nativeipc/xpc_server.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/unix_ipc_client.h"

#ifndef PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE
#error "PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE must be set by the build"
#endif

namespace parvel::nativeipc {
namespace {

// The status number of parvel_xpc_client_call for a failed call.
int StatusOf(const base::Error& err) {
  if (base::Is(err, platform::ErrIpcEndpointUnavailable)) return 3;
  if (base::Is(err, platform::ErrIpcRequirementUnusable)) return 6;
  if (base::Is(err, platform::ErrIpcNoResponseData) || base::Is(err, platform::ErrIpcTooLarge)) {
    return 2;
  }
  // An absent service, a refused peer, a closed or broken connection: the
  // forms in which XPC answers with an error object.
  return 4;
}

// Envelope failures as their bare texts: the cause stays out of what the
// reporter prints.
base::Error EnvelopeFailure(const base::Error& err) {
  if (base::Is(err, ErrPayloadTooLarge)) return ErrPayloadTooLarge;
  if (base::Is(err, ErrInvalidPayload)) return ErrInvalidPayload;
  return ErrInvalidResponse;
}

base::Result<Response> xpcTransport(const base::Context& ctx, const Request& request) {
  // A root key that cannot be read leaves no way to check the service: the
  // client then fails as a set-up that cannot be used.
  auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
      installation::RootPublicKeyFile());
  std::shared_ptr<platform::CodeSigning> code_signing;
  if (signing) code_signing = std::move(*signing);
  return XPCTransport(std::make_shared<platform::linux_os::UnixIpcClient>(std::move(code_signing)))(
      ctx, request);
}

}  // namespace

base::Error XPCUnavailable(int status) {
  return base::Error("native XPC unavailable (" + std::to_string(status) + ")");
}

DarwinClient::DarwinClient() : transport_(xpcTransport) {}

DarwinClient::Transport XPCTransport(std::shared_ptr<platform::IpcClient> client) {
  return [client = std::move(client)](const base::Context& ctx,
                                      const Request& request) -> base::Result<Response> {
    PARVEL_ASSIGN_OR_RETURN(std::string envelope, EncodeRequest(request));
    const platform::IpcCallOptions options{
        .service_name = std::string(kXPCServiceName),
        .requirement = std::string(kServicePeerRequirement),
        .max_request_bytes = kXPCClientMaxBytes,
        .max_response_bytes = kXPCClientMaxBytes,
    };
    auto reply = client->Call(ctx, options, envelope);
    if (!reply) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      return base::Fail(XPCUnavailable(StatusOf(reply.error())));
    }
    if (reply->empty()) return base::Fail(ErrInvalidResponse);
    auto response = DecodeResponse(*reply);
    if (!response) return base::Fail(EnvelopeFailure(response.error()));
    return response;
  };
}

base::Result<contracts::IpcResponse> DarwinClient::Call(const base::Context& ctx,
                                                        std::string_view operation,
                                                        std::string_view payload) const {
  if (!transport_) return base::Fail(ErrNoServiceTransport);
  const Request request{.protocol_version = kProtocolVersion,
                        .request_id = std::string(kOutcomeReporterRequestID),
                        .operation = std::string(operation),
                        .payload = std::string(payload)};
  PARVEL_RETURN_IF_ERROR(request.Validate());
  // The request bytes are capped too, and the base64 of the payload makes
  // them larger than the payload: a payload that fits on its own may still
  // not fit once encoded, and is refused here rather than by the transport.
  PARVEL_ASSIGN_OR_RETURN(std::string envelope, EncodeRequest(request));
  if (envelope.size() > kXPCClientMaxBytes) return base::Fail(ErrPayloadTooLarge);

  PARVEL_ASSIGN_OR_RETURN(Response reply, transport_(ctx, request));
  if (auto valid = reply.Validate(); !valid) return base::Fail(EnvelopeFailure(valid.error()));
  if (reply.request_id != kOutcomeReporterRequestID) return base::Fail(ErrInvalidResponse);

  contracts::IpcResponse result{.schema_version = contracts::kSchemaVersion,
                                .request_id = std::move(reply.request_id),
                                .payload = {},
                                .error = std::nullopt};
  if (reply.error) {
    result.error = contracts::ContractError{.code = std::move(reply.error->code),
                                            .json_pointer = {},
                                            .request_id = {},
                                            .recovery = std::move(reply.error->recovery)};
  } else {
    result.payload = std::move(reply.payload);
  }
  return result;
}

}  // namespace parvel::nativeipc
