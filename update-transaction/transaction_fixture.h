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

  // The transaction of the "dev" state folder.
  BackgroundUpdateTransaction Tx() {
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
    seams.steps = ObservedFileSteps(std::move(seams.steps),
                                    [done](std::string_view step) { done->emplace_back(step); });
    seams.clock = [now = now_] { return *now; };
    auto validate = [](const std::string& bundle) -> base::Result<std::string> {
      return base::ReadFileNoFollow(bundle + "/identity");
    };
    return BackgroundUpdateTransaction(
        installed_, state_, validate, [](const std::optional<std::string>&, bool) { return true; },
        [](bool) { return true; }, nullptr, nullptr, std::move(seams));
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
  std::shared_ptr<TimePoint> now_;
  std::set<std::string> fail_steps_;
  std::shared_ptr<std::vector<std::string>> steps_done_;
};

}  // namespace parvel::update_transaction

#endif  // PARVEL_UPDATE_TRANSACTION_TRANSACTION_FIXTURE_H_
