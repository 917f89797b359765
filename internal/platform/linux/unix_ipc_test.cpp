/*
 * Exercises ListenUnix, ConnectUnix and ServiceSocketPath end to end inside one process, with the
 * listener and its clients running side by side. Each test gets a fresh temporary folder from the
 * fixture, with the socket path svc.sock inside it, and the folder is removed afterwards. Some
 * tests pair a real listener with ConnectUnix clients. Others use raw sockets built by RawConnect
 * and Frame to write bytes the IpcConnection interface would refuse to send, so that Receive's
 * handling of oversized and malformed frames can be checked. Further tests cover cancellation of a
 * blocked Receive, which files at the path ListenUnix may replace, and how the default path
 * follows XDG_RUNTIME_DIR and HOME.
 */
#include "internal/platform/linux/unix_ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

class UnixIpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-ipc-test");
    ASSERT_TRUE(dir.has_value());
    dir_ = *dir;
    path_ = base::JoinPath(dir_, "svc.sock");
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(UnixIpcTest, MessagesFlowBothWaysAndPeerIsTheKernelsWord) {
  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  struct stat st{};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The endpoint is left at mode 0600, so only its owner can connect to it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto client = ConnectUnix(path_);
  ASSERT_TRUE(client.has_value());
  auto server = (*listener)->Accept(base::Context::Background());
  ASSERT_TRUE(server.has_value());
  // The peer's credentials come from the kernel, and client and server live in this one process,
  // so the pid and uid must be our own.
  EXPECT_EQ((*server)->Peer().pid, getpid());
  EXPECT_EQ((*server)->Peer().uid, geteuid());
  EXPECT_GE((*server)->Peer().pidfd, 0);

  // A length of 100000 is 0x0186A0, so the prefix is 00 01 86 A0, which exercises more than the
  // lowest two bytes of the length.
  IpcMessage m{{"request", IpcValue::Data(std::string(100000, 'x'))}};
  ASSERT_TRUE((*client)->Send(m).has_value());
  auto got = (*server)->Receive(base::Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, m);

  ASSERT_TRUE((*server)->Send({{"response", IpcValue::String("ok")}}).has_value());
  got = (*client)->Receive(base::Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("response"), IpcValue::String("ok"));

  (*listener)->Close();
  // Close also unlinks the socket file, not only the listening descriptor.
  EXPECT_NE(lstat(path_.c_str(), &st), 0) << "endpoint removed on close";
}

// A plain client socket, for writing frames the interface would refuse.
int RawConnect(const std::string& path) {
  // The zeroed address takes the path together with its terminating NUL, so the path must fit in
  // sun_path.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

// Builds the wire format by hand: a 4-byte big-endian length, then the body. For example, "junk"
// becomes 00 00 00 04 followed by "junk", 8 bytes in all.
std::string Frame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

TEST_F(UnixIpcTest, OversizedMessageIsSkippedAndTheStreamStaysInStep) {
  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.has_value());
  base::UniqueFd raw(RawConnect(path_));
  ASSERT_TRUE(raw);
  auto server = (*listener)->Accept(base::Context::Background());
  ASSERT_TRUE(server.has_value());

  // The data alone is kMaxIpcMessageBytes long, so the encoded message exceeds the limit and Send
  // refuses it before writing anything.
  const IpcMessage big{{"request", IpcValue::Data(std::string(kMaxIpcMessageBytes, 'a'))}};
  EXPECT_TRUE(base::Is((*server)->Send(big).error(), ErrIpcTooLarge));
  const IpcMessage small{{"request", IpcValue::Data("next")}};
  // The frames are written from another thread, so a send that blocks on a full socket can finish
  // while Receive drains it.
  std::jthread writer([&] {
    const std::string bytes = Frame(EncodeIpcMessage(big)) + Frame(EncodeIpcMessage(small));
    EXPECT_EQ(send(raw.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  });
  // The first Receive fails but still consumes the oversized body, so the second one starts at the
  // next length prefix and gets the small message intact.
  auto first = (*server)->Receive(base::Context::Background());
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), ErrIpcTooLarge));
  auto second = (*server)->Receive(base::Context::Background());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, small);
}

TEST_F(UnixIpcTest, MalformedFrameCancelsAndCancelWakesAReceive) {
  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.has_value());
  base::UniqueFd raw(RawConnect(path_));
  auto server = (*listener)->Accept(base::Context::Background());
  ASSERT_TRUE(server.has_value());
  const std::string junk = Frame("junk");
  // The 8 bytes are the 4-byte prefix plus the 4-byte body.
  ASSERT_EQ(send(raw.get(), junk.data(), junk.size(), MSG_NOSIGNAL), 8);
  auto r = (*server)->Receive(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrIpcMalformed));
  char c;
  // A recv result of 0 is end of stream: the server closed the connection after the malformed
  // frame and sent nothing back.
  EXPECT_EQ(recv(raw.get(), &c, 1, 0), 0) << "closed without a byte";

  auto client = ConnectUnix(path_);
  ASSERT_TRUE(client.has_value());
  // Cancel may land before Receive starts or while it waits; in either case the test expects
  // ErrIpcClosed.
  std::jthread canceller([&] { (*client)->Cancel(); });
  auto blocked = (*client)->Receive(base::Context::Background());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(base::Is(blocked.error(), ErrIpcClosed));

  // When the context given to Receive ends instead, the result is the context's own error,
  // ErrCanceled, rather than ErrIpcClosed.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto other = ConnectUnix(path_);
  ASSERT_TRUE(other.has_value());
  std::jthread ender([&cancel] { cancel(); });
  auto ended = (*other)->Receive(ctx);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(base::Is(ended.error(), base::ErrCanceled));
}

TEST_F(UnixIpcTest, StaleSocketIsReplacedButNothingElse) {
  {
    // A socket left behind by a listener that is gone.
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    // The socket is bound but never listened on, and its descriptor closes at the end of the
    // block, which leaves a stale socket file behind.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto listener = ListenUnix(path_);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();

  // A second listener at a live path fails with EADDRINUSE and does not take over the endpoint.
  auto second = ListenUnix(path_);
  ASSERT_FALSE(second.has_value()) << "a live listener is not replaced";
  EXPECT_TRUE(base::IsErrno(second.error(), EADDRINUSE));
  (*listener)->Close();

  const std::string file = base::JoinPath(dir_, "file.sock");
  // A regular file at the path is refused, and its content survives.
  ASSERT_TRUE(base::WriteFileAtomic(file, "keep").has_value());
  EXPECT_FALSE(ListenUnix(file).has_value());
  EXPECT_EQ(*base::ReadFileNoFollow(file), "keep");

  const std::string link = base::JoinPath(dir_, "link.sock");
  // A symlink to that file is refused as well, and the file it points to is not touched.
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_FALSE(ListenUnix(link).has_value());
  EXPECT_EQ(*base::ReadFileNoFollow(file), "keep");

  // A folder others can write to is refused.
  const std::string open_dir = base::JoinPath(dir_, "open");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
  // The chmod comes after mkdir because mkdir's mode is reduced by the umask, while chmod's is
  // not.
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  EXPECT_FALSE(ListenUnix(base::JoinPath(open_dir, "svc.sock")).has_value());
}

TEST_F(UnixIpcTest, ServiceSocketPathFollowsTheEnvironment) {
  const char* old_runtime = getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  // The environment is shared by the whole process, so both variables are saved here and restored
  // at the end.
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(*ServiceSocketPath("com.parvel.app.agent"), "/run/user/1000/parvel/com.parvel.app.agent.sock");
  unsetenv("XDG_RUNTIME_DIR");
  // With XDG_RUNTIME_DIR unset and HOME pointed at the temporary folder, the fallback folder is
  // created inside that folder and removed with it.
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(*ServiceSocketPath("com.parvel.app.agent"),
            dir_ + "/.cache/parvel/com.parvel.app.agent.sock");
  // Names that are a parent reference or empty give no path.
  EXPECT_FALSE(ServiceSocketPath("../x").has_value());
  EXPECT_FALSE(ServiceSocketPath("").has_value());

  // The default folder is made private.
  auto listener = ListenUnix(*ServiceSocketPath("svc"));
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  struct stat st{};
  // ListenUnix created the missing default folder with mode 0700.
  ASSERT_EQ(stat((dir_ + "/.cache/parvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // XDG_RUNTIME_DIR is restored only if it was set before; HOME is always restored.
  if (old_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace parvel::platform::linux_os
