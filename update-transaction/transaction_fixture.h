// What the transaction's tests share: a private folder with an installed
// app and a "dev" state folder, bundles whose identity is the text of their
// file "identity", and a transaction over them with a settable clock and
// recorded (or failing) file steps. Test-only.
#ifndef PARVEL_UPDATE_TRANSACTION_TRANSACTION_FIXTURE_H_
#define PARVEL_UPDATE_TRANSACTION_TRANSACTION_FIXTURE_H_

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "update-transaction/transaction.h"

namespace parvel::update_transaction {

class TransactionTest : public ::testing::Test {
 public:
  // 2026-12-15 06:00:00 UTC.
  static constexpr std::chrono::sys_seconds kT{std::chrono::seconds(1797314400)};

  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the update locks refuse the superuser";
    auto dir = base::MakeTempDir("parvel-update-transaction");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    root_ = WorkspaceIn(tmp_ + "/config");
    state_ = root_ + "/dev";
    installed_ = tmp_ + "/Applications/Parvel Desktop APP.app";
    ASSERT_TRUE(base::MakeDirs(state_, 0700));
    // The session's runtime folder; the transaction makes its own in it.
    ASSERT_TRUE(base::MakeDirs(tmp_ + "/run", 0700));
    session_ = tmp_ + "/run/parvel";
    ASSERT_TRUE(base::Chmod(root_, 0700));
    ASSERT_TRUE(base::Chmod(state_, 0700));
    MakeBundle(installed_, "1.0.5|old");
    now_ = std::make_shared<TimePoint>(kT);
  }
  void TearDown() override {
    if (!tmp_.empty()) {
      // A case may have closed the app folder.
      (void)::chmod((tmp_ + "/Applications").c_str(), 0755);
      ASSERT_TRUE(base::RemoveAll(tmp_));
    }
  }

  static void MakeBundle(const std::string& path, const std::string& identity) {
    ASSERT_TRUE(base::MakeDirs(path, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path + "/identity", identity));
  }

  // What the injected service operations answer, by the identity installed
  // when they are called; each call is recorded as a line in calls:
  // "serviceEnabled", "stop <version or -> <enabled>", "start <enabled>",
  // "relaunch <build> <token>".
  struct Service {
    using Answer = std::function<bool(const std::string& installed)>;
    std::optional<bool> enabled = true;
    Answer stop = [](const std::string&) { return true; };
    Answer start = [](const std::string&) { return true; };
    Answer relaunch = [](const std::string&) { return true; };
    std::vector<std::string> calls;
  };

  // The transaction of the "dev" state folder, or of workspace.
  BackgroundUpdateTransaction Tx(const std::string& workspace = "") {
    BackgroundUpdateTransaction::Seams seams;
    auto done = std::make_shared<std::vector<std::string>>();
    steps_done_ = done;
    FileSteps real = RealFileSteps();
    auto failing = fail_steps_;
    auto check = [failing](std::string_view step) -> base::Status {
      if (failing.contains(std::string(step))) {
        return base::Fail(base::Error(fmt::format("injected failure of {}", step)));
      }
      return base::Ok();
    };
    seams.steps.write_and_flush = [real, check](std::string_view step, int fd,
                                                std::string_view bytes,
                                                const std::string& path) -> base::Status {
      PARVEL_RETURN_IF_ERROR(check(step));
      return real.write_and_flush(step, fd, bytes, path);
    };
    seams.steps.rename = [real, check](std::string_view step, const std::string& from,
                                       const std::string& to, unsigned flags) -> base::Status {
      PARVEL_RETURN_IF_ERROR(check(step));
      return real.rename(step, from, to, flags);
    };
    seams.steps.unlink = [real, check](std::string_view step,
                                       const std::string& path) -> base::Status {
      PARVEL_RETURN_IF_ERROR(check(step));
      return real.unlink(step, path);
    };
    seams.steps.remove_all = [real, check](std::string_view step,
                                           const std::string& path) -> base::Status {
      PARVEL_RETURN_IF_ERROR(check(step));
      return real.remove_all(step, path);
    };
    seams.steps.make_dir = [real, check](std::string_view step, const std::string& path,
                                         mode_t mode) -> base::Status {
      PARVEL_RETURN_IF_ERROR(check(step));
      return real.make_dir(step, path, mode);
    };
    seams.steps = ObservedFileSteps(std::move(seams.steps),
                                    [done](std::string_view step) { done->emplace_back(step); });
    seams.clock = [now = now_] { return *now; };
    seams.session_folder = session_;
    auto logged = std::make_shared<std::vector<std::string>>();
    logged_ = logged;
    seams.log = [logged](platform::LogLevel level, std::string_view text) {
      logged->push_back(fmt::format("{}: {}", platform::LogLevelName(level), text));
    };
    auto svc = service_;
    auto installed = [path = installed_] {
      auto identity = base::ReadFileNoFollow(path + "/identity");
      return identity ? *identity : std::string();
    };
    return BackgroundUpdateTransaction(
        installed_, workspace.empty() ? state_ : workspace, Validate,
        [svc, installed](const std::optional<std::string>& version, bool enabled) {
          svc->calls.push_back(fmt::format("stop {} {}", version.value_or("-"), enabled));
          return svc->stop(installed());
        },
        [svc, installed](bool enabled) {
          svc->calls.push_back(fmt::format("start {}", enabled));
          return svc->start(installed());
        },
        [svc] {
          svc->calls.push_back("serviceEnabled");
          return svc->enabled;
        },
        [svc, installed](const std::string& build, const std::string& token) {
          svc->calls.push_back(fmt::format("relaunch {} {}", build, token));
          return svc->relaunch(installed());
        },
        std::move(seams));
  }

  // A bundle's identity: the text of its file "identity".
  static base::Result<std::string> Validate(const std::string& bundle) {
    return base::ReadFileNoFollow(bundle + "/identity");
  }

  // result is expected: the same value, or an error of the same kind.
  template <typename T>
  static void ExpectOutcome(const base::Result<T>& result, const base::Result<T>& expected) {
    if (expected) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(*result, *expected);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(base::Is(result.error(), expected.error())) << result.error().Text();
    }
  }

  std::string JournalPath() const { return state_ + "/transaction.json"; }

  // Puts bytes in place as a record of the state folder (0600).
  void PutRecord(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(base::WriteFileAtomic(state_ + "/" + name, bytes));
  }
  void PutJournal(const std::string& bytes) { PutRecord("transaction.json", bytes); }

  std::string ReadFile(const std::string& path) {
    auto bytes = base::ReadFileNoFollow(path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : "";
  }

  // The names in the state folder, lock file aside.
  std::set<std::string> Entries() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(state_)) {
      if (e.path().filename() != "lock") names.insert(e.path().filename());
    }
    return names;
  }

  std::string tmp_, root_, state_, installed_;
  // The session folder the transaction keeps the tray's environment in.
  std::optional<std::string> session_;
  std::shared_ptr<TimePoint> now_;
  std::set<std::string> fail_steps_;
  std::shared_ptr<std::vector<std::string>> steps_done_;
  // The log lines of the last Tx(), as "<level>: <text>".
  std::shared_ptr<std::vector<std::string>> logged_;
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
};

}  // namespace parvel::update_transaction

#endif  // PARVEL_UPDATE_TRANSACTION_TRANSACTION_FIXTURE_H_
