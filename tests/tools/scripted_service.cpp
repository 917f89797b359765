// parvel-scripted-service: a stand-in for the service at its socket that
// answers as a script says, for the app client's tests; never installed.
// It speaks the frame format with its own socket code, so that it checks
// the client rather than sharing its reader.
//
//   parvel-scripted-service [--socket PATH] ACTION...
//
// Listens at PATH (default: the service's own socket for this user) and
// prints "listening" once it does. Each connection, in turn, is answered
// by the next ACTION after its request (printed as "request <bytes>"):
//   reply:TEXT          a message {"response": TEXT as data}
//   late:MS:TEXT        the same after MS milliseconds
//   no-response         a message {"reply": TEXT as data}, no "response"
//   text-response       a message {"response": "{}" as a string}
//   malformed           a frame that is no message
//   close               closes the connection
//   silence             says nothing until the client hangs up
// In TEXT, "{id}" stands for the request's "request_id". Connections
// beyond the script are closed at once. Runs until killed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/platform/ipc.h"
#include "internal/platform/linux/unix_ipc.h"

namespace {

using parvel::platform::IpcMessage;
using parvel::platform::IpcValue;

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void SendFrame(int fd, std::string_view body) {
  std::string frame(4, '\0');
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(body.size() >> (24 - 8 * b));
  frame += body;
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
}

void SendMessage(int fd, const char* key, IpcValue value) {
  IpcMessage m;
  m.emplace(key, std::move(value));
  SendFrame(fd, parvel::platform::EncodeIpcMessage(m));
}

// The request's "request" data, or nothing.
std::string ReadRequest(int fd) {
  unsigned char head[4];
  if (!ReadFull(fd, reinterpret_cast<char*>(head), 4)) return {};
  std::string body(uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 |
                       uint32_t{head[3]},
                   '\0');
  if (!ReadFull(fd, body.data(), body.size())) return {};
  auto message = parvel::platform::DecodeIpcMessage(body);
  if (!message || !message->contains("request")) return {};
  return message->at("request").bytes;
}

std::string Fill(std::string text, const std::string& request) {
  std::string id;
  if (auto value = parvel::base::ParseOneJsonValue(request); value && value->is_object()) {
    if (const auto* v = value->as_object().if_contains("request_id"); v && v->is_string()) {
      id = std::string(v->as_string());
    }
  }
  for (size_t at; (at = text.find("{id}")) != std::string::npos;) text.replace(at, 4, id);
  return text;
}

void WaitForHangUp(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

void Answer(int fd, std::string_view action, const std::string& request) {
  if (action.starts_with("reply:")) {
    SendMessage(fd, "response", IpcValue::Data(Fill(std::string(action.substr(6)), request)));
  } else if (action.starts_with("late:")) {
    const std::string_view rest = action.substr(5);
    const size_t colon = rest.find(':');
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::stol(std::string(rest.substr(0, colon)))));
    SendMessage(fd, "response", IpcValue::Data(Fill(std::string(rest.substr(colon + 1)), request)));
  } else if (action == "no-response") {
    SendMessage(fd, "reply", IpcValue::Data("{}"));
  } else if (action == "text-response") {
    SendMessage(fd, "response", IpcValue::String("{}"));
  } else if (action == "malformed") {
    SendFrame(fd, "no message");
  } else if (action == "close") {
    return;
  }
  WaitForHangUp(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  std::vector<std::string> script;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      path = argv[++i];
    } else {
      script.emplace_back(a);
    }
  }
  if (path.empty()) {
    auto service = parvel::platform::linux_os::ServiceSocketPath("com.parvel.app.agent");
    if (!service || !parvel::base::EnsurePrivateDir(parvel::base::ParentDir(*service))) {
      std::fputs("parvel-scripted-service: no socket path\n", stderr);
      return 1;
    }
    path = *service;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("parvel-scripted-service: listen");
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  for (size_t next = 0;; ++next) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (next < script.size()) {
      const std::string request = ReadRequest(fd);
      std::printf("request %s\n", request.c_str());
      std::fflush(stdout);
      Answer(fd, script[next], request);
    }
    ::close(fd);
  }
}
