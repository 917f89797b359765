#include "app/shell/tray_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "internal/base/debug_trace.h"
#include "internal/base/files.h"

namespace parvel::app::shell {
namespace {

using base::UniqueFd;

base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail(base::Error("tray socket path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The folder must be a real folder of this user that nobody else can enter.
base::Status CheckPrivateFolder(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::SysError("lstat", dir, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Error("tray folder is not private to this user: " + dir));
  }
  return base::Ok();
}

base::Result<UniqueFd> OpenLock(const std::string& path) {
  // A tray that held the lock may have removed the file (after an
  // uninstall) between this open and the lock: a lock on a file no longer
  // at the path counts for nothing, so the path is opened again.
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) return base::Fail(base::SysError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::SysError("fstat", path, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1 ||
        (st.st_mode & 077) != 0) {
      return base::Fail(base::Error("tray lock is not a private file of this user: " + path));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return base::Fail(ErrTrayRunning);
      return base::Fail(base::SysError("flock", path, errno));
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      return fd;
    }
    if (attempt == kAttempts) {
      return base::Fail(base::Error("tray lock keeps being replaced: " + path));
    }
  }
}

base::Result<UniqueFd> BindSocket(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(const sockaddr_un addr, Address(path));
  // Under the lock nobody else may be bound here: what is left is stale.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return base::Fail(base::Error("not a socket in the tray socket's place: " + path));
    }
    if (::unlink(path.c_str()) != 0) return base::Fail(base::SysError("unlink", path, errno));
  } else if (errno != ENOENT) {
    return base::Fail(base::SysError("lstat", path, errno));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("socket", errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return base::Fail(base::SysError("setsockopt", errno));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Fail(base::SysError("bind", path, errno));
  }
  if (::chmod(path.c_str(), 0600) != 0) return base::Fail(base::SysError("chmod", path, errno));
  return fd;
}

}  // namespace

base::Result<std::string> TrayInstanceDir() { return base::PrivateRuntimeDir(); }

base::Result<TrayInstance> TrayInstance::Acquire(const std::string& dir) {
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(base::ParentDir(dir), 0700));
  PARVEL_RETURN_IF_ERROR(base::EnsurePrivateDir(dir));
  PARVEL_RETURN_IF_ERROR(CheckPrivateFolder(dir));
  PARVEL_ASSIGN_OR_RETURN(UniqueFd lock, OpenLock(base::JoinPath(dir, kTrayLockName)));
  PARVEL_ASSIGN_OR_RETURN(UniqueFd socket, BindSocket(base::JoinPath(dir, kTraySocketName)));
  return TrayInstance(dir, std::move(lock), std::move(socket));
}

TrayInstance::~TrayInstance() {
  if (!lock_) return;  // moved from
  // Still under the lock: no other tray is bound at the socket's path,
  // and a launch racing for the lock file opens it again (OpenLock).
  if (socket_) (void)::unlink(base::JoinPath(dir_, kTraySocketName).c_str());
  if (remove_lock_) (void)::unlink(base::JoinPath(dir_, kTrayLockName).c_str());
  socket_.reset();
  lock_.reset();
}

int TrayInstance::DrainReopens() const {
  int reopens = 0;
  for (;;) {
    char data[64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reopens;  // nothing more waiting (or the socket failed)
    }
    bool from_user = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        from_user = cred.uid == ::geteuid();
      }
    }
    if (from_user && (msg.msg_flags & MSG_TRUNC) == 0 &&
        std::string_view(data, static_cast<size_t>(n)) == kReopenMessage) {
      ++reopens;
    }
  }
}

base::Status SendReopen(const std::string& dir, std::chrono::milliseconds patience) {
  const std::string path = base::JoinPath(dir, kTraySocketName);
  PARVEL_ASSIGN_OR_RETURN(const sockaddr_un addr, Address(path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::SysError("socket", errno));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (::sendto(fd.get(), kReopenMessage.data(), kReopenMessage.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), sizeof addr) >= 0) {
      return base::Ok();
    }
    const int err = errno;
    // The running tray takes its lock before it binds: give it a moment.
    const bool not_yet = err == ENOENT || err == ECONNREFUSED || err == EAGAIN;
    if (!not_yet || std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(base::SysError("sendto", path, err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace parvel::app::shell
