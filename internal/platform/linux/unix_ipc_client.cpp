#include "internal/platform/linux/unix_ipc_client.h"

#include <utility>

#include "internal/platform/linux/unix_ipc.h"

namespace parvel::platform::linux_os {
namespace {

base::Error As(const base::Error& sentinel, std::string_view why) {
  return base::WrapText(sentinel, sentinel.Text() + ": " + std::string(why));
}

// The failure of a connection that was open: the context's own error when
// it ended (its end cancels the connection), else what the connection said.
base::Error ConnectionFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) return ctx.Err().error();
  if (base::Is(err, ErrIpcTooLarge) || base::Is(err, ErrIpcClosed)) return err;
  if (base::Is(err, ErrIpcMalformed)) return As(ErrIpcNoResponseData, err.Text());
  // Any other socket failure is a broken connection.
  return As(ErrIpcClosed, err.Text());
}

}  // namespace

UnixIpcClient::UnixIpcClient(std::shared_ptr<CodeSigning> code_signing, std::string socket_path)
    : code_signing_(std::move(code_signing)), socket_path_(std::move(socket_path)) {}

base::Result<std::string> UnixIpcClient::Call(const base::Context& ctx,
                                              const IpcCallOptions& options,
                                              std::string_view request) {
  if (request.size() > options.max_request_bytes) return base::Fail(ErrIpcTooLarge);
  std::string path = socket_path_;
  if (path.empty()) {
    auto service_path = ServiceSocketPath(options.service_name);
    if (!service_path)
      return base::Fail(As(ErrIpcEndpointUnavailable, service_path.error().Text()));
    path = std::move(*service_path);
  }
  auto requirement = CodeRequirement::Parse(options.requirement);
  if (!requirement) return base::Fail(As(ErrIpcRequirementUnusable, requirement.error().Text()));
  if (!code_signing_) return base::Fail(As(ErrIpcRequirementUnusable, "no code-signing set-up"));
  PARVEL_RETURN_IF_ERROR(ctx.Err());

  PARVEL_ASSIGN_OR_RETURN(std::unique_ptr<IpcConnection> conn, ConnectUnix(path, ctx));
  // Ending ctx closes the connection, which ends a Send blocked on a full
  // socket as well as the Receive.
  auto cancel_on_done = ctx.OnDone([&conn] { conn->Cancel(); });
  struct CancelOnExit {
    IpcConnection& conn;
    ~CancelOnExit() { conn.Cancel(); }
  } close_conn{*conn};

  // Checking the peer hashes its code on disk; it is not interrupted, but
  // the context is looked at again right after it.
  auto signer = code_signing_->CheckPeer(conn->Peer());
  if (!signer) return base::Fail(As(ErrIpcPeerRefused, signer.error().Text()));
  if (!requirement->IsSatisfiedBy(*signer)) {
    return base::Fail(As(ErrIpcPeerRefused, "\"" + signer->identifier + "\" of team \"" +
                                                signer->team + "\" fails the requirement"));
  }
  PARVEL_RETURN_IF_ERROR(ctx.Err());

  IpcMessage message;
  message.emplace("request", IpcValue::Data(std::string(request)));
  if (auto sent = conn->Send(message); !sent)
    return base::Fail(ConnectionFailure(ctx, sent.error()));
  auto reply = conn->Receive(ctx);
  if (!reply) return base::Fail(ConnectionFailure(ctx, reply.error()));

  auto response = reply->find("response");
  if (response == reply->end() || response->second.type != IpcValue::Type::kData) {
    return base::Fail(ErrIpcNoResponseData);
  }
  if (response->second.bytes.size() > options.max_response_bytes) {
    return base::Fail(ErrIpcTooLarge);
  }
  return std::move(response->second.bytes);
}

}  // namespace parvel::platform::linux_os
