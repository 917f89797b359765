// parvel-ipc-test-peer: a minimal client of the service's socket for tests
// and benchmarks. It speaks the frame format with its own plain socket code
// so that it checks the server rather than sharing its reader.
//
//   parvel-ipc-test-peer --socket PATH [--request TEXT | --size N] [--string]
//                        [--count N] [--wait-ms MS]
//
// Sends --count messages (default 1) whose "request" is TEXT or N bytes of
// "a" (a string value with --string, else data), one after another, each
// waiting up to MS (default 5000) for its reply. Prints one line per reply:
// "reply <bytes>". Exit status: 0 every message answered, 3 a message got
// no reply in time ("no reply"), 4 the server closed the connection without
// sending a byte ("connection closed"), 1 anything else.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/platform/ipc.h"

namespace {

using parvel::platform::IpcMessage;
using parvel::platform::IpcValue;

enum class Read { kOk, kTimeout, kClosed, kError };

// Reads exactly n bytes before the deadline.
Read ReadFull(int fd, char* p, size_t n, std::chrono::steady_clock::time_point deadline,
              size_t& total) {
  while (n > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Read::kTimeout;
    pollfd pfd{fd, POLLIN, 0};
    const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0) return Read::kError;
    if (r == 0) return Read::kTimeout;
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got == 0) return Read::kClosed;
    if (got < 0) return errno == ECONNRESET ? Read::kClosed : Read::kError;
    p += got;
    n -= static_cast<size_t>(got);
    total += static_cast<size_t>(got);
  }
  return Read::kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, request = "ping";
  bool as_string = false;
  int count = 1, wait_ms = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--string") {
      as_string = true;
    } else if (v != nullptr && a == "--socket") {
      socket_path = argv[++i];
    } else if (v != nullptr && a == "--request") {
      request = argv[++i];
    } else if (v != nullptr && a == "--size") {
      request.assign(std::strtoul(argv[++i], nullptr, 10), 'a');
    } else if (v != nullptr && a == "--count") {
      count = std::atoi(argv[++i]);
    } else if (v != nullptr && a == "--wait-ms") {
      wait_ms = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: parvel-ipc-test-peer --socket PATH [--request TEXT | --size N] "
                           "[--string] [--count N] [--wait-ms MS]\n");
      return 1;
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  IpcMessage message;
  message["request"] = as_string ? IpcValue::String(request) : IpcValue::Data(request);
  const std::string body = parvel::platform::EncodeIpcMessage(message);
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(body.size() >> (24 - 8 * b));
  frame += body;

  size_t total = 0;  // bytes received from the server
  for (int m = 0; m < count; ++m) {
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      // The server may close first; what it sent (nothing) decides below.
      std::puts(total == 0 ? "connection closed" : "error");
      return total == 0 ? 4 : 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    unsigned char head[4];
    Read r = ReadFull(fd, reinterpret_cast<char*>(head), 4, deadline, total);
    std::string reply;
    if (r == Read::kOk) {
      reply.resize(uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 |
                   uint32_t{head[3]});
      r = ReadFull(fd, reply.data(), reply.size(), deadline, total);
    }
    if (r == Read::kTimeout && total == 0) {
      std::puts("no reply");
      return 3;
    }
    if (r == Read::kClosed && total == 0) {
      std::puts("connection closed");
      return 4;
    }
    if (r != Read::kOk) {
      std::puts("error");
      return 1;
    }
    auto decoded = parvel::platform::DecodeIpcMessage(reply);
    if (!decoded || !decoded->contains("response") ||
        decoded->at("response").type != IpcValue::Type::kData) {
      std::puts("malformed reply");
      return 1;
    }
    std::printf("reply %s\n", decoded->at("response").bytes.c_str());
  }
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
