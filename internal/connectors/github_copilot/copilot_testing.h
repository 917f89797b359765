// What the Copilot connector's tests share: a user configuration folder of
// their own, and VS Code's own JSONC reader (npm jsonc-parser, run by Node)
// as the judge of the settings files the connector reads and rewrites.
#ifndef PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_COPILOT_TESTING_H_
#define PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_COPILOT_TESTING_H_

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/process.h"

namespace parvel::github_copilot::testing {

// A configuration folder ("$XDG_CONFIG_HOME") with VS Code's user folder
// below it, removed after the test.
class VSCodeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-vscode");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    config_ = dir_ + "/config";
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string UserDir() const { return config_ + "/Code/User"; }
  std::string Primary() const { return UserDir() + "/settings.json"; }
  std::string Profile(const std::string& name) const {
    return UserDir() + "/profiles/" + name + "/settings.json";
  }

  static void Write(const std::string& path, std::string_view content, mode_t mode = 0600) {
    ASSERT_TRUE(base::MakeDirs(base::ParentDir(path), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(path, content, {.mode = mode, .sync_dir = false}));
    ASSERT_TRUE(base::Chmod(path, mode));
  }
  static std::string Read(const std::string& path) {
    auto bytes = base::ReadFileNoFollow(path);
    EXPECT_TRUE(bytes) << path;
    return bytes ? *bytes : std::string();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_, config_;
};

// One file as jsonc-parser and JSON.parse read it; values with their keys
// sorted, as compact JSON text ("null" when the reader refused it).
struct JsoncReading {
  size_t bytes = 0;
  std::string jsonc;
  std::vector<std::string> errors;
  std::string json;
};

inline std::vector<JsoncReading> ReadWithJsoncParser(const std::vector<std::string>& paths) {
  std::vector<std::string> args{PARVEL_JSONC_PEER};
  args.insert(args.end(), paths.begin(), paths.end());
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  options.max_stdout = 16 << 20;
  options.max_stderr = 65536;
  auto run = base::RunProcess(base::Context::Background(), PARVEL_NODE, args, options);
  EXPECT_TRUE(run) << run.error().Text();
  std::vector<JsoncReading> out;
  if (!run) return out;
  EXPECT_EQ(run->exit_status, 0) << run->stderr_bytes;
  std::string_view lines = run->stdout_bytes;
  while (!lines.empty()) {
    const size_t end = lines.find('\n');
    auto value = base::ParseOneJsonValue(lines.substr(0, end));
    EXPECT_TRUE(value) << lines.substr(0, end);
    if (!value) return out;
    const boost::json::object& o = value->as_object();
    JsoncReading r;
    r.bytes = static_cast<size_t>(o.at("bytes").to_number<int64_t>());
    r.jsonc = boost::json::serialize(o.at("jsonc"));
    for (const auto& e : o.at("jsonc_errors").as_array()) r.errors.emplace_back(e.as_string());
    r.json = boost::json::serialize(o.at("json"));
    out.push_back(std::move(r));
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
  EXPECT_EQ(out.size(), paths.size());
  return out;
}

}  // namespace parvel::github_copilot::testing

#endif  // PARVEL_INTERNAL_CONNECTORS_GITHUB_COPILOT_COPILOT_TESTING_H_
