#include "internal/platform/unified_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform {
namespace {

using namespace std::string_literals;

constexpr std::string_view kUnit = "com.parvel.app.updater.service";

// A datagram socket bound where journald's would be; reads what arrives.
class JournalSocket {
 public:
  JournalSocket() {
    auto dir = base::MakeTempDir("parvel-journal");
    EXPECT_TRUE(dir.has_value());
    dir_ = *dir;
    path_ = base::JoinPath(dir_, "socket");
    fd_ = base::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  ~JournalSocket() { std::filesystem::remove_all(dir_); }

  const std::string& path() const { return path_; }

  // The datagrams sent so far, each whole.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof(buffer), 0);
      if (n < 0) break;
      out.emplace_back(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
  base::UniqueFd fd_;
};

TEST(JournalEntry, ArrivesInTheNativeProtocol) {
  const std::string fields =
      "SYSLOG_IDENTIFIER=com.parvel.app\nUSER_UNIT=com.parvel.app.updater.service\n";
  struct Case {
    LogLevel level;
    std::string message;
    std::string datagram;
  };
  const Case cases[] = {
      {LogLevel::kDefault, "com.parvel.app BackgroundUpdates default: Update installed",
       "MESSAGE=com.parvel.app BackgroundUpdates default: Update installed\nPRIORITY=6\n" +
           fields},
      // A line feed in a value: its length, 64-bit little-endian, then the
      // value as it is.
      {LogLevel::kError, "first\nsecond",
       "MESSAGE\n\x0c\0\0\0\0\0\0\0first\nsecond\nPRIORITY=3\n"s + fields},
      {LogLevel::kDefault, "", "MESSAGE=\nPRIORITY=6\n" + fields},
  };
  JournalSocket journal;
  for (const auto& c : cases) {
    SendJournalEntry(journal.path(), kUnit, c.level, c.message);
    EXPECT_EQ(journal.Received(), std::vector<std::string>{c.datagram}) << c.message;
  }
}

TEST(JournalEntry, AMissingSocketIsNoFault) {
  JournalSocket journal;
  SendJournalEntry(journal.path() + ".absent", kUnit, LogLevel::kDefault, "lost");
  SendJournalEntry("", kUnit, LogLevel::kDefault, "lost");
  SendJournalEntry(std::string(200, 'x'), kUnit, LogLevel::kDefault, "lost");
  EXPECT_TRUE(journal.Received().empty());
}

// Runs f in a child process, where what it sets stays its own; the child's
// exit status, or -1 when it did not exit.
template <typename F>
int InChild(F f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process working for a unit names it to its children; a child given
// one sends its lines there too, and one given none does not.
TEST(JournalOfParent, TheUnitPassesToChildrenAndTheirLines) {
  JournalSocket journal;
  ::setenv(std::string(kJournalSocketVariable).c_str(), journal.path().c_str(), 1);
  EXPECT_EQ(InChild([] {
              ::unsetenv(std::string(kJournalUnitVariable).c_str());
              AlsoLogToJournalUnder(std::string(kUnit));
              const char* named = std::getenv(std::string(kJournalUnitVariable).c_str());
              return named != nullptr && named == kUnit ? 0 : 1;
            }),
            0);
  (void)journal.Received();

  EXPECT_EQ(InChild([] {
              ::setenv(std::string(kJournalUnitVariable).c_str(), std::string(kUnit).c_str(), 1);
              if (!AlsoLogToJournalOfParent()) return 1;
              WriteUnifiedLog("BackgroundUpdates", LogLevel::kError, "refused");
              return 0;
            }),
            0);
  EXPECT_EQ(journal.Received(),
            std::vector<std::string>{JournalDatagram(
                kUnit, LogLevel::kError, "com.parvel.app BackgroundUpdates error: refused")});

  EXPECT_EQ(InChild([] {
              ::unsetenv(std::string(kJournalUnitVariable).c_str());
              if (AlsoLogToJournalOfParent()) return 1;
              WriteUnifiedLog("BackgroundUpdates", LogLevel::kDefault, "not sent");
              return 0;
            }),
            0);
  EXPECT_TRUE(journal.Received().empty());
  ::unsetenv(std::string(kJournalSocketVariable).c_str());
}

}  // namespace
}  // namespace parvel::platform
