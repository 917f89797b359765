/*
 * Checks FileDefaults against a fresh temporary folder in each test. The tests cover round trips
 * of the four typed values and the file modes, preservation of JSON the store cannot type,
 * recovery from malformed files, observer counts, and two forked processes writing at once. The
 * fixture places the store folder two levels below the temp folder without creating it, so the
 * first write must build it. Stored parses the file with boost::json, independent of the store's
 * own JSON code.
 */
#include "internal/platform/linux/file_defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

using namespace std::chrono_literals;

class FileDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-defaults");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    // Not created here; the first write must create both levels.
    folder_ = dir_ + "/config/com.parvel.app";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }

  std::string File() const { return folder_ + "/defaults.json"; }
  // An unreadable file becomes "null", so a comparison fails instead of throwing.
  boost::json::value Stored() const {
    auto bytes = base::ReadFileNoFollow(File());
    EXPECT_TRUE(bytes);
    return boost::json::parse(bytes.value_or("null"));
  }
  // Masks to the permission bits, including setuid, setgid and sticky.
  mode_t Mode(const std::string& path) const {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_, folder_;
};

TEST_F(FileDefaultsTest, ValuesKeepTheirTypesInAPrivateFile) {
  FileDefaults defaults(folder_);
  EXPECT_EQ(defaults.Get("Parvel.x"), std::nullopt);  // no file yet
  // 1714564800 s plus 250 ms; the expected text below shows the fraction kept as ".25".
  const base::Time date = base::Time(1714564800s) + 250ms;
  ASSERT_TRUE(defaults.Set("Parvel.backgroundAgent.firstLaunchHandled", int64_t{2}));
  ASSERT_TRUE(defaults.Set("Parvel.backgroundUpdates.enabled", false));
  ASSERT_TRUE(defaults.Set("Parvel.backgroundAgent.registrationVersion", "1.0.5"));
  ASSERT_TRUE(defaults.Set("Parvel.backgroundUpdates.manualInstallStarted", date));

  // Comparing parsed values makes the check independent of member order and whitespace.
  EXPECT_EQ(Stored(), boost::json::parse(R"({
    "Parvel.backgroundAgent.firstLaunchHandled": 2,
    "Parvel.backgroundUpdates.enabled": false,
    "Parvel.backgroundAgent.registrationVersion": "1.0.5",
    "Parvel.backgroundUpdates.manualInstallStarted": {"date": "2024-05-01T12:00:00.25Z"}})"));
  EXPECT_EQ(Mode(folder_), 0700u);
  EXPECT_EQ(Mode(File()), 0600u);

  // A second store over the same file reads what the first wrote.
  FileDefaults again(folder_);
  // The typed helpers return a value only when the stored type matches, as the two reads below
  // show.
  EXPECT_EQ(again.Integer("Parvel.backgroundAgent.firstLaunchHandled"), 2);
  EXPECT_EQ(again.Boolean("Parvel.backgroundUpdates.enabled"), false);
  EXPECT_EQ(again.String("Parvel.backgroundAgent.registrationVersion"), "1.0.5");
  EXPECT_EQ(again.Date("Parvel.backgroundUpdates.manualInstallStarted"), date);
  // Typed reads of another type give nothing.
  EXPECT_EQ(again.String("Parvel.backgroundAgent.firstLaunchHandled"), std::nullopt);
  EXPECT_EQ(again.Integer("Parvel.backgroundUpdates.enabled"), std::nullopt);

  ASSERT_TRUE(again.Remove("Parvel.backgroundUpdates.enabled"));
  // Removing an absent key succeeds and leaves the file as it is.
  ASSERT_TRUE(again.Remove("Parvel.absent"));
  // The first instance sees the second's removal, because Get rereads the file on each call.
  EXPECT_EQ(defaults.Get("Parvel.backgroundUpdates.enabled"), std::nullopt);
}

TEST_F(FileDefaultsTest, OtherValuesAreKeptAndReadAsAnotherType) {
  // The folders are made directly so the test can write a file the store never wrote.
  ASSERT_TRUE(base::EnsurePrivateDir(dir_ + "/config"));
  ASSERT_TRUE(base::EnsurePrivateDir(folder_));
  // Each member falls outside the four typed shapes: a fraction, an array, null, an integer beyond
  // int64, a date object with text that is no RFC 3339 time, and a date object with an extra
  // member.
  ASSERT_TRUE(base::WriteFileAtomic(File(), R"({"real": 1.50, "list": [1, "a"], "null": null,
      "big": 123456789012345678901234567890, "notdate": {"date": "yesterday"},
      "twodates": {"date": "2024-05-01T12:00:00Z", "x": 1}})"));
  FileDefaults defaults(folder_);
  using Other = Defaults::OtherType;
  // OtherType holds the member's compact JSON, with number text kept as written.
  EXPECT_EQ(defaults.Get("real"), Defaults::Value(Other{"1.50"}));
  EXPECT_EQ(defaults.Get("list"), Defaults::Value(Other{R"([1,"a"])"}));
  EXPECT_EQ(defaults.Get("null"), Defaults::Value(Other{"null"}));
  EXPECT_EQ(defaults.Get("big"), Defaults::Value(Other{"123456789012345678901234567890"}));
  EXPECT_EQ(defaults.Get("notdate"), Defaults::Value(Other{R"({"date":"yesterday"})"}));
  // Two members make it no date object.
  EXPECT_EQ(defaults.Date("twodates"), std::nullopt);
  // The rewrite must carry every other member through unchanged.
  ASSERT_TRUE(defaults.Set("new", int64_t{-7}));
  EXPECT_EQ(Stored(), boost::json::parse(R"({"real": 1.50, "list": [1, "a"], "null": null,
      "big": 123456789012345678901234567890, "notdate": {"date": "yesterday"},
      "twodates": {"date": "2024-05-01T12:00:00Z", "x": 1}, "new": -7})"));
  // Checks that the literal "1.50" survived; the parsed comparison above treats 1.5 and 1.50 as
  // equal.
  EXPECT_NE(base::ReadFileNoFollow(File())->find("1.50"), std::string::npos);
}

TEST_F(FileDefaultsTest, MalformedFileReadsEmptyAndIsSetAside) {
  // An unclosed object, an array, two objects in a row and a bare string: none is one JSON object.
  for (const std::string bad : {"{", "[1,2]", "{} {}", "\"text\""}) {
    ASSERT_TRUE(base::EnsurePrivateDir(dir_ + "/config"));
    ASSERT_TRUE(base::EnsurePrivateDir(folder_));
    ASSERT_TRUE(base::WriteFileAtomic(File(), bad));
    FileDefaults defaults(folder_);
    EXPECT_EQ(defaults.Get("a"), std::nullopt) << bad;
    // Set succeeds over a malformed file and starts from an empty object.
    ASSERT_TRUE(defaults.Set("a", true)) << bad;
    EXPECT_EQ(Stored(), boost::json::parse(R"({"a": true})")) << bad;
    // The bad bytes are kept as they were in the set-aside file.
    EXPECT_EQ(base::ReadFileNoFollow(folder_ + "/defaults.json.malformed").value_or(""), bad);
    // Removed so the next case starts without an earlier .malformed file.
    ASSERT_TRUE(base::RemoveAll(folder_));
  }
  // A link in the file's place is not followed: it reads as malformed.
  ASSERT_TRUE(base::EnsurePrivateDir(folder_));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/elsewhere.json", R"({"a": 1})"));
  // elsewhere.json holds a valid object, so nullopt can come only from refusing the link.
  ASSERT_EQ(::symlink((dir_ + "/elsewhere.json").c_str(), File().c_str()), 0);
  EXPECT_EQ(FileDefaults(folder_).Get("a"), std::nullopt);
}

TEST_F(FileDefaultsTest, ObserversHearEveryChange) {
  FileDefaults defaults(folder_);
  int heard = 0;
  // The id lets the observer be removed below.
  const auto id = defaults.AddObserver([&] { ++heard; });
  ASSERT_TRUE(defaults.Set("a", int64_t{1}));
  ASSERT_TRUE(defaults.Remove("a"));
  // One notification per real change.
  EXPECT_EQ(heard, 2);
  ASSERT_TRUE(defaults.Remove("a"));  // nothing changed
  // An external-change notice reaches observers without any write, bringing the count to 3.
  defaults.NoticeExternalChange();
  EXPECT_EQ(heard, 3);
  defaults.RemoveObserver(id);
  // The write succeeds, but the removed observer no longer counts it.
  ASSERT_TRUE(defaults.Set("a", int64_t{2}));
  EXPECT_EQ(heard, 3);
}

TEST_F(FileDefaultsTest, TwoProcessesWritingAtOnceKeepEachOthersKeys) {
  // Sixty keys per process make interleaved lock, read and write cycles likely.
  constexpr int kKeys = 60;
  std::vector<pid_t> children;
  for (const char* prefix : {"first.", "second."}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Child branch: writes its own prefix and reports through the exit status.
    if (pid == 0) {
      FileDefaults defaults(folder_);
      bool ok = true;
      for (int i = 0; i < kKeys; ++i) {
        // After the first failure, && skips the remaining writes.
        ok = ok && defaults.Set(prefix + std::to_string(i), int64_t{i}).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // The parent waits for both children and requires a clean exit from each.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // A fresh instance reads the final file. A missing key from either prefix would show a write
  // built from a stale read.
  FileDefaults defaults(folder_);
  for (const char* prefix : {"first.", "second."}) {
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(defaults.Integer(prefix + std::to_string(i)), i) << prefix << i;
    }
  }
}

}  // namespace
}  // namespace parvel::platform::linux_os
