// IpcListener and IpcConnection over AF_UNIX stream sockets.
//
// A frame is a 4-byte big-endian length followed by that many bytes of an
// encoded message (EncodeIpcMessage). The endpoint of a service lives in a
// private folder of the user: $XDG_RUNTIME_DIR/parvel/<service>.sock, or
// ~/.cache/parvel/<service>.sock without XDG_RUNTIME_DIR.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_UNIX_IPC_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_UNIX_IPC_H_

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/ipc.h"

namespace parvel::platform::linux_os {

// The socket path of a service (a name like "com.parvel.app.agent"); the
// folder is not created.
base::Result<std::string> ServiceSocketPath(std::string_view service_name);

// Listens at path. The parent folder must be a real folder owned by this
// user that nobody else can write to; the service's own default folder is
// created (0700) when missing. A file already at path is replaced only when
// it is a socket of this user that no one listens on; anything else (a live
// listener, a regular file, a link) is refused.
base::Result<std::unique_ptr<IpcListener>> ListenUnix(const std::string& path);

// Connects to the listener at path. Fails with ErrIpcEndpointUnavailable
// (ipc_client.h) when no socket can be made for path, ErrIpcServiceAbsent
// when nobody listens there, or ctx's error when ctx ends while the
// listener's backlog is full.
base::Result<std::unique_ptr<IpcConnection>> ConnectUnix(const std::string& path,
                                                         const base::Context& ctx);
base::Result<std::unique_ptr<IpcConnection>> ConnectUnix(const std::string& path);

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_UNIX_IPC_H_
