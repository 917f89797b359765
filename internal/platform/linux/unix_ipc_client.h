// IpcClient over the AF_UNIX endpoints of unix_ipc.h.
//
// The process listening at the socket is identified by the kernel (its
// credentials and a pidfd taken when the connection was made, see
// LinuxCodeSigning::CheckPeer) and checked before the request is written,
// so a stranger listening at the service's path never receives a byte.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_UNIX_IPC_CLIENT_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_UNIX_IPC_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/code_signing.h"
#include "internal/platform/ipc_client.h"

namespace parvel::platform::linux_os {

class UnixIpcClient final : public IpcClient {
 public:
  // code_signing identifies listening peers; null stands for a code-signing
  // set-up that could not be made, which fails every call with
  // ErrIpcRequirementUnusable. An empty socket_path means the service's own
  // socket (ServiceSocketPath of the service name).
  explicit UnixIpcClient(std::shared_ptr<CodeSigning> code_signing, std::string socket_path = {});

  base::Result<std::string> Call(const base::Context& ctx, const IpcCallOptions& options,
                                 std::string_view request) override;

 private:
  const std::shared_ptr<CodeSigning> code_signing_;
  const std::string socket_path_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_UNIX_IPC_CLIENT_H_
