/*
 * Checks how the runtime wires the usage source. With HOME unset or empty there is no source at
 * all. With a HOME holding one transcript, the source reads it in the background, forgets it on
 * sign-out, answers nothing after Close and leaves the .claude tree exactly as it was. ScopedHome
 * swaps HOME per test, and each test keeps its state in a fresh temporary folder.
 */
#include "internal/serviceapp/claude_usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/files.h"
#include "internal/platform/fake/memory_secure_store.h"
#include "internal/serviceapp/runtime.h"

namespace parvel::serviceapp {
namespace {

namespace fs = std::filesystem;

// Sets HOME for one test and puts it back.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // The old value is copied into a string before setenv, since the pointer getenv returned may
    // not outlive a later change to the environment.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
  }
  ~ScopedHome() {
    // Restores the value seen at construction, or unsets HOME if there was none, so later tests
    // see the environment unchanged.
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

class ClaudeUsageWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-usage-wiring");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A config Runtime::New accepts, with an in-memory secure store, state under the temporary
  // folder and fixed device and system answers.
  Config Valid() {
    Config c;
    c.version = "1.0.5";
    c.secure_store = std::make_shared<platform::fake::MemorySecureStore>();
    c.state_path = dir_ + "/state/state.db";
    c.device_id = [](const base::Context&) -> base::Result<std::string> {
      return std::string("0F0E0D0C-0B0A-4908-8706-050403020100");
    };
    c.system = [](const base::Context&) -> base::Result<identity::EnrollmentSystem> {
      return identity::EnrollmentSystem{"linux", "12", "6.1", "amd64", "unknown"};
    };
    return c;
  }

  std::string dir_;
};

TEST_F(ClaudeUsageWiringTest, NoSourceWithoutAHomeFolder) {
  // Both an unset HOME (null) and an empty HOME must give no source, whether built directly or
  // through the runtime.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    ScopedHome scoped(home);
    EXPECT_EQ(newClaudeUsageSource(base::Context::Background(), nullptr), nullptr);
    auto rt = Runtime::New(base::Context::Background(), Valid());
    ASSERT_TRUE(rt) << rt.error().Text();
    EXPECT_EQ((*rt)->ClaudeUsage(), nullptr);
  }
}

// The runtime's source reads ~/.claude/projects and nothing else, forgets
// what it read when telemetry pauses, and stops with the runtime; the
// transcripts are left exactly as they were.
TEST_F(ClaudeUsageWiringTest, TheRuntimeReadsTranscriptsUnderHome) {
  const std::string home = dir_ + "/home";
  const std::string transcript = home + "/.claude/projects/-work-app/sess_1.jsonl";
  fs::create_directories(fs::path(transcript).parent_path());
  // The record is stamped 5 s in the past with 350 output tokens, 120 of them thinking tokens. The
  // query below names the same request, session, output count and time.
  const base::Time at = base::Now() - std::chrono::seconds(5);
  std::ofstream(transcript) << R"({"type":"assistant","requestId":"req_1","sessionId":"sess_1",)"
                            << R"("timestamp":")" << base::FormatRecordTime(at)
                            << R"(","message":{"id":"msg_1","stop_reason":"end_turn","usage":)"
                            << R"({"output_tokens":350,"output_tokens_details":)"
                            << R"({"thinking_tokens":120}}}})"
                            << "\n";
  // The inode, modification time and content are captured before the runtime starts, so the test
  // can show later that the file was neither replaced, touched nor rewritten.
  struct stat before;
  ASSERT_EQ(::stat(transcript.c_str(), &before), 0);
  const std::string content = *base::ReadFileNoFollow(transcript);

  ScopedHome scoped(home.c_str());
  auto rt = Runtime::New(base::Context::Background(), Valid());
  ASSERT_TRUE(rt) << rt.error().Text();
  std::shared_ptr<claudeusage::Source> source = (*rt)->ClaudeUsage();
  ASSERT_NE(source, nullptr);
  const claudeusage::Query query{"req_1", "sess_1", 350, at};
  // The first lookup misses because the scan runs in the background; after WaitIdle, the 120
  // thinking tokens are found.
  EXPECT_FALSE(source->Lookup(query));
  source->WaitIdle();
  EXPECT_EQ(source->Lookup(query), 120u);

  // Sign-out pauses telemetry, which runs the Clear hook: the cache is empty at first, and a new
  // scan refills it.
  ASSERT_TRUE((*rt)->DeviceAuthorization()->SignOut(base::Context::Background()));
  EXPECT_FALSE(source->Lookup(query));
  source->WaitIdle();
  EXPECT_EQ(source->Lookup(query), 120u);

  EXPECT_TRUE((*rt)->Close(base::Context::Background()));
  EXPECT_FALSE(source->Lookup(query));

  struct stat after;
  ASSERT_EQ(::stat(transcript.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(*base::ReadFileNoFollow(transcript), content);
  std::vector<std::string> under_claude;
  for (const auto& entry : fs::recursive_directory_iterator(home + "/.claude")) {
    under_claude.push_back(entry.path().string());
  }
  // Three entries means the scan created nothing of its own under .claude.
  EXPECT_EQ(under_claude.size(), 3u);  // projects, -work-app, the transcript
}

}  // namespace
}  // namespace parvel::serviceapp
