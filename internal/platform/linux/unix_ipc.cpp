/*
 * Carries length-prefixed messages over Unix stream sockets. ListenUnix prepares a private folder,
 * clears a dead socket file and binds a listener whose Accept yields UnixConnection objects;
 * ConnectUnix dials the same path. Every socket is non-blocking, and any call that would block
 * waits in WaitReady, which polls the socket together with an eventfd Waker that Cancel, Close or
 * an ending context writes to. Each frame is a four-byte big-endian length followed by an encoded
 * IpcMessage. Each connection records its peer's credentials when it is created, plus a pidfd
 * where one can be had.
 */
#include "internal/platform/linux/unix_ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/ipc_client.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace parvel::platform::linux_os {
namespace {

using base::UniqueFd;

// Between connection attempts while a listener's backlog is full.
constexpr std::chrono::milliseconds kConnectRetryPause{10};

// Fails for an empty path, or one that does not fit in sun_path together with the terminating NUL
// that the copy includes.
base::Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(base::Error("socket path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Wakes a poll: written by Cancel/Close or when a context ends.
class Waker {
 public:
  // Non-blocking, so Drain returns at once when nothing is pending. One read resets the eventfd
  // counter, so any number of Wake calls collapse into a single wakeup.
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  int fd() const { return fd_.get(); }
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &v, sizeof v);
  }
  bool ok() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// Waits until fd is ready for events, the waker fires, or ctx ends.
// Returns the fd's revents, 0 when woken.
base::Result<short> WaitReady(int fd, short events, const Waker& waker,
                              const base::Context* ctx) {
  for (;;) {
    // Checked before each poll, so a context that has already ended fails without blocking.
    if (ctx != nullptr && ctx->Done()) return base::Fail(ctx->Err().error());
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("poll", errno));
    }
    // Socket readiness wins over a simultaneous wakeup. The caller then retries its call and,
    // after a Cancel, finds the cancelled flag there.
    if (fds[0].revents != 0) return fds[0].revents;
    if (fds[1].revents != 0) {
      waker.Drain();
      if (ctx != nullptr && ctx->Done()) return base::Fail(ctx->Err().error());
      // A wakeup without the context ending comes from Cancel or Close; callers loop and find
      // their flag set.
      return short{0};
    }
  }
}

// Fills IpcPeer from SO_PEERCRED; if that fails, uid is set to -1 and nothing more is read. The
// pidfd stays owned by pidfd_out, and peer.pidfd is only a borrowed number that is valid while
// pidfd_out holds it.
IpcPeer ReadPeer(int fd, UniqueFd& pidfd_out) {
  IpcPeer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    peer.uid = static_cast<uid_t>(-1);
    return peer;
  }
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  int pidfd = -1;
  len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
    pidfd_out.reset(pidfd);
  } else if (peer.pid > 0) {
    // Older kernels: open the pid now. It names the connecting process only
    // while that process still holds its end, so check that after opening.
    UniqueFd opened(static_cast<int>(::syscall(SYS_pidfd_open, peer.pid, 0)));
    pollfd p{fd, POLLRDHUP, 0};
    // A zero-timeout POLLRDHUP poll with no event means the peer has not shut down its end, so the
    // opened pidfd is kept.
    if (opened && ::poll(&p, 1, 0) == 0) pidfd_out = std::move(opened);
  }
  peer.pidfd = pidfd_out.get();
  return peer;
}

class UnixConnection final : public IpcConnection {
 public:
  explicit UnixConnection(UniqueFd fd) : fd_(std::move(fd)) { peer_ = ReadPeer(fd_.get(), pidfd_); }

  base::Result<IpcMessage> Receive(const base::Context& ctx) override {
    std::lock_guard lock(receive_mu_);
    // Clears a wakeup left by an earlier call's context so this read does not return early.
    // receive_mu_ keeps two receivers from interleaving frames.
    waker_.Drain();
    // reg lives until Receive returns, so a context that ends mid-read wakes WaitReady.
    auto reg = ctx.OnDone([this] { waker_.Wake(); });
    unsigned char head[4];
    PARVEL_RETURN_IF_ERROR(ReadFull(head, sizeof head, ctx));
    // Bytes 00 00 01 2C give a length of 300.
    const uint32_t len = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 |
                         uint32_t{head[2]} << 8 | uint32_t{head[3]};
    if (len > kMaxIpcMessageBytes) {
      // The oversized body is read and dropped, so the next Receive starts at a frame boundary.
      PARVEL_RETURN_IF_ERROR(Skip(len, ctx));
      return base::Fail(ErrIpcTooLarge);
    }
    std::string body(len, '\0');
    PARVEL_RETURN_IF_ERROR(ReadFull(body.data(), len, ctx));
    auto message = DecodeIpcMessage(body);
    // Later Receive and Send calls then fail with ErrIpcClosed.
    if (!message) Cancel();  // the stream can no longer be trusted
    return message;
  }

  base::Status Send(const IpcMessage& message) override {
    std::lock_guard lock(send_mu_);
    // The size is checked before any byte is written, so refusing a message leaves the stream
    // intact.
    const std::string body = EncodeIpcMessage(message);
    if (body.size() > kMaxIpcMessageBytes) return base::Fail(ErrIpcTooLarge);
    std::string frame;
    frame.reserve(4 + body.size());
    const auto n = static_cast<uint32_t>(body.size());
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += body;
    std::string_view rest = frame;
    while (!rest.empty()) {
      if (cancelled_.load()) return base::Fail(ErrIpcClosed);
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE signal.
      const ssize_t w = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (w > 0) {
        rest.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Send has no context, so only writability, an error on the socket, or Cancel through
        // send_waker_ ends this wait.
        PARVEL_ASSIGN_OR_RETURN(short revents, WaitReady(fd_.get(), POLLOUT, send_waker_, nullptr));
        if (revents & (POLLERR | POLLHUP)) return base::Fail(ErrIpcClosed);
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return base::Fail(ErrIpcClosed);
      return base::Fail(base::SysError("send", errno));
    }
    return base::Ok();
  }

  // exchange makes the shutdown and wakeups happen once, however many threads call this. shutdown
  // ends pending and later recv and send on the socket, and the two wakers free a blocked Receive
  // and a blocked Send.
  void Cancel() override {
    if (!cancelled_.exchange(true)) {
      ::shutdown(fd_.get(), SHUT_RDWR);
      waker_.Wake();
      send_waker_.Wake();
    }
  }

  const IpcPeer& Peer() const override { return peer_; }

 private:
  base::Status ReadFull(void* buf, size_t n, const base::Context& ctx) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      if (cancelled_.load()) return base::Fail(ErrIpcClosed);
      const ssize_t r = ::recv(fd_.get(), p, n, 0);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      // An orderly close by the peer, even in the middle of a frame, reads as ErrIpcClosed.
      if (r == 0) return base::Fail(ErrIpcClosed);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        PARVEL_RETURN_IF_ERROR(WaitReady(fd_.get(), POLLIN, waker_, &ctx));
        continue;
      }
      if (errno == ECONNRESET) return base::Fail(ErrIpcClosed);
      return base::Fail(base::SysError("recv", errno));
    }
    return base::Ok();
  }

  base::Status Skip(size_t n, const base::Context& ctx) {
    // Reads in 16 KiB pieces: a declared length of 40000 takes pieces of 16384, 16384 and 7232
    // bytes.
    char chunk[16384];
    while (n > 0) {
      const size_t take = std::min(n, sizeof chunk);
      PARVEL_RETURN_IF_ERROR(ReadFull(chunk, take, ctx));
      n -= take;
    }
    return base::Ok();
  }

  UniqueFd fd_;
  UniqueFd pidfd_;
  IpcPeer peer_;
  Waker waker_;
  Waker send_waker_;
  std::mutex receive_mu_;
  std::mutex send_mu_;
  std::atomic<bool> cancelled_{false};
};

class UnixListener final : public IpcListener {
 public:
  // dev and ino identify the socket file bound by ListenUnix; Close compares them before it
  // unlinks.
  UnixListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override { Close(); }

  base::Result<std::unique_ptr<IpcConnection>> Accept(const base::Context& ctx) override {
    auto reg = ctx.OnDone([this] { waker_.Wake(); });
    for (;;) {
      if (closed_.load()) return base::Fail(ErrIpcClosed);
      // Accepted sockets are non-blocking too, which ReadFull and Send rely on to reach their
      // EAGAIN waits.
      const int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<IpcConnection>(new UnixConnection(UniqueFd(c)));
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN) {
        PARVEL_RETURN_IF_ERROR(WaitReady(fd_.get(), POLLIN, waker_, &ctx));
        continue;
      }
      // Errors that follow a Close are reported as ErrIpcClosed rather than as a system error.
      if (closed_.load()) return base::Fail(ErrIpcClosed);
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of resources: give the system a moment rather than spin.
        if (ctx.WaitFor(std::chrono::milliseconds(50))) return base::Fail(ctx.Err().error());
        continue;
      }
      return base::Fail(base::SysError("accept", path_, errno));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ::shutdown(fd_.get(), SHUT_RDWR);
    waker_.Wake();
    // Remove the endpoint only while it is still ours.
    struct stat st{};
    // If another listener has since replaced the file at path, its inode differs and the file is
    // left alone.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t dev_;
  ino_t ino_;
  Waker waker_;
  std::atomic<bool> closed_{false};
};

// lstat does not follow a symbolic link, so a link fails the folder test. 022 covers the group and
// other write bits: 0755 passes, 0775 fails.
base::Status CheckPrivateFolder(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error("socket folder is not a folder: " + dir));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error("socket folder is owned by another user: " + dir));
  }
  if ((st.st_mode & 022) != 0) {
    return base::Fail(base::Error("socket folder is writable by others: " + dir));
  }
  return base::Ok();
}

// Removes a leftover socket at path, or explains why it must stay.
base::Status RemoveStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::SysError("lstat", path, errno));
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Error("refusing to replace " + path + ": not a socket of this user"));
  }
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return base::Fail(base::SysError("socket", errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return base::Fail(base::SysError("listen", path, EADDRINUSE));
  }
  if (errno != ECONNREFUSED) return base::Fail(base::SysError("connect", path, errno));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::SysError("unlink", path, errno));
  }
  return base::Ok();
}

}  // namespace

// The name must be a single path component. With XDG_RUNTIME_DIR=/run/user/1000 and name agent the
// result is /run/user/1000/parvel/agent.sock; without that variable, HOME=/home/u gives
// /home/u/.cache/parvel/agent.sock. Relative values in either variable are ignored.
base::Result<std::string> ServiceSocketPath(std::string_view service_name) {
  if (service_name.empty() || service_name.find('/') != std::string_view::npos ||
      service_name == "." || service_name == ".." ||
      service_name.find('\0') != std::string_view::npos) {
    return base::Fail(base::Error("invalid service name"));
  }
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    dir = base::JoinPath(runtime, "parvel");
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    dir = base::JoinPath(base::JoinPath(home, ".cache"), "parvel");
  } else {
    return base::Fail(base::Error("neither XDG_RUNTIME_DIR nor HOME is set"));
  }
  return base::JoinPath(dir, std::string(service_name) + ".sock");
}

// The folder is created and checked before the stale socket is probed. The file's identity is read
// right after bind, so Close can recognise it later. If chmod or listen fails, the freshly bound
// file is removed.
base::Result<std::unique_ptr<IpcListener>> ListenUnix(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(const sockaddr_un addr, SocketAddress(path));
  const std::string dir = base::ParentDir(path);
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(dir), 0700));
  PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(dir));
  PARVEL_RETURN_IF_ERROR(CheckPrivateFolder(dir));
  PARVEL_RETURN_IF_ERROR(RemoveStaleSocket(path, addr));

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::SysError("bind", path, errno));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", path, errno));
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return base::Fail(base::SysError("listen", path, err));
  }
  return std::unique_ptr<IpcListener>(new UnixListener(std::move(fd), path, st.st_dev, st.st_ino));
}

base::Result<std::unique_ptr<IpcConnection>> ConnectUnix(const std::string& path) {
  return ConnectUnix(path, base::Context::Background());
}

// Failures before connect are wrapped as ErrIpcEndpointUnavailable and connect failures as
// ErrIpcServiceAbsent, each with the cause's text appended after a colon. Callers can test the
// sentinel and still read the cause. An ending context returns its own error unwrapped.
base::Result<std::unique_ptr<IpcConnection>> ConnectUnix(const std::string& path,
                                                         const base::Context& ctx) {
  auto as = [](const base::Error& sentinel, const base::Error& cause) {
    return base::Fail(base::WrapText(sentinel, sentinel.Text() + ": " + cause.Text()));
  };
  auto addr = SocketAddress(path);
  if (!addr) return as(ErrIpcEndpointUnavailable, addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return as(ErrIpcEndpointUnavailable, base::SysError("socket", errno));
  // A local connect completes at once, or fails with EAGAIN while the
  // listener's backlog is full; only that case waits, and only while ctx lasts.
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (ctx.WaitFor(kConnectRetryPause)) return base::Fail(ctx.Err().error());
      continue;
    }
    return as(ErrIpcServiceAbsent, base::SysError("connect", path, errno));
  }
  return std::unique_ptr<IpcConnection>(new UnixConnection(std::move(fd)));
}

}  // namespace parvel::platform::linux_os
