// Message-based IPC between the service and its local clients.
//
// A message is a dictionary of typed values (data or string), so that a
// receiver can tell "the value is not data" from "the value is missing".
// On the wire (see EncodeIpcMessage) a message is one frame. An
// IpcConnection carries whole messages in both directions; an IpcListener
// accepts connections at the service's endpoint.
//
// Thread-safety: one thread may Receive while another Sends or Cancels;
// Receive and Send are each used by one thread at a time.
#ifndef PARVEL_INTERNAL_PLATFORM_IPC_H_
#define PARVEL_INTERNAL_PLATFORM_IPC_H_

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::platform {

// The peer closed the connection, or it was cancelled.
inline const base::Error ErrIpcClosed("ipc connection closed");
// A frame that is not a well-formed message.
inline const base::Error ErrIpcMalformed("malformed ipc message");
// A frame larger than kMaxIpcMessageBytes. Its bytes were skipped, so the
// connection stays usable.
inline const base::Error ErrIpcTooLarge("ipc message too large");

// Largest encoded message held in memory. Requests may reach 128 KiB plus
// the dictionary's framing; a larger message is skipped without reading it
// into memory, which its receiver sees as ErrIpcTooLarge.
inline constexpr size_t kMaxIpcMessageBytes = 256 * 1024;

struct IpcValue {
  enum class Type : unsigned char { kData = 1, kString = 2 };
  Type type = Type::kData;
  std::string bytes;

  static IpcValue Data(std::string bytes) { return {Type::kData, std::move(bytes)}; }
  static IpcValue String(std::string text) { return {Type::kString, std::move(text)}; }
  bool operator==(const IpcValue&) const = default;
};

using IpcMessage = std::map<std::string, IpcValue, std::less<>>;

// Encoded form of a message (without the frame's length prefix):
//   u32 count, then per entry: u32 key length, key, u8 type, u32 value
//   length, value; all integers big-endian, keys non-empty and in strictly
//   ascending byte order, strings without NUL bytes.
std::string EncodeIpcMessage(const IpcMessage& message);
// Strict inverse of EncodeIpcMessage: anything else is ErrIpcMalformed.
base::Result<IpcMessage> DecodeIpcMessage(std::string_view bytes);

// The process at the other end of a connection, as the kernel reported it
// when the connection was made.
struct IpcPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // A pidfd of that process, owned by the connection; -1 when none.
  int pidfd = -1;
};

class IpcConnection {
 public:
  virtual ~IpcConnection() = default;
  // Blocks for the next message. ErrIpcClosed when the peer closed or the
  // connection was cancelled; ErrIpcTooLarge for a skipped oversized
  // message (the connection stays usable); ErrIpcMalformed (the connection
  // is then unusable); the context's error when ctx ends first.
  virtual base::Result<IpcMessage> Receive(const base::Context& ctx) = 0;
  virtual base::Status Send(const IpcMessage& message) = 0;
  // Closes the connection in both directions; a blocked Receive returns
  // ErrIpcClosed. Idempotent.
  virtual void Cancel() = 0;
  virtual const IpcPeer& Peer() const = 0;
};

class IpcListener {
 public:
  virtual ~IpcListener() = default;
  // Blocks for the next connection; ErrIpcClosed once Close was called.
  virtual base::Result<std::unique_ptr<IpcConnection>> Accept(const base::Context& ctx) = 0;
  // Stops accepting (a blocked Accept returns) and removes the endpoint.
  // Idempotent; connections already accepted stay open.
  virtual void Close() = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_IPC_H_
