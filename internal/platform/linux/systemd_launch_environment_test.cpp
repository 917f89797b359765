/*
 * Tests the systemd launch environment in two ways. FakeRunner returns a set answer and records
 * each argument list, so parsing, validation and error mapping can be checked without a manager.
 * Shell scripts written into a temporary folder and run through SystemctlRunner check the real
 * argument vector and the time limit. A last test runs against whatever user manager the host has.
 */
#include "internal/platform/linux/systemd_launch_environment.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const base::Context kCtx = base::Context::Background();

// A runner that answers with a fixed result and records what it was asked.
struct FakeRunner {
  base::Result<std::string> answer = std::string();
  std::vector<Args> calls;
  CommandRunner Runner() {
    // The closure captures this, so the FakeRunner must outlive every environment built from
    // Runner(). Each call returns the same answer until a test changes it.
    return [this](const base::Context&, const Args& args) {
      calls.push_back(args);
      return answer;
    };
  }
};

TEST(LaunchEnvironmentTest, LookupReadsTheManagersListing) {
  struct Case {
    std::string output;
    std::optional<std::string> want;
    std::optional<base::Error> want_err;
  };
  const std::string long_value(kMaxLaunchEnvironmentValueBytes + 1, 'v');
  // The cases cover a hit among other lines, an empty listing, an empty value, and keys that only
  // share a prefix. They also cover both quoting styles, a decoded newline, an unknown escape, and
  // values one byte over and exactly at the limit. The last case has no trailing newline.
  const Case cases[] = {
      {"HOME=/root\nCOPILOT_OTEL_ENABLED=true\n", "true", {}},
      {"", std::nullopt, {}},
      {"COPILOT_OTEL_ENABLED=\n", std::nullopt, {}},
      {"COPILOT_OTEL_ENABLED_X=1\nXCOPILOT_OTEL_ENABLED=1\n", std::nullopt, {}},
      {"COPILOT_OTEL_ENABLED=$'a b\\'c\\\\d\\x41'\n", "a b'c\\dA", {}},
      {"COPILOT_OTEL_ENABLED=\"a \\\"b\\\" \\$c\"\n", "a \"b\" $c", {}},
      {"COPILOT_OTEL_ENABLED=$'line\\nbreak'\n", {}, ErrInvalidLaunchEnvironmentValue},
      {"COPILOT_OTEL_ENABLED=$'bad\\q'\n", {}, ErrInvalidLaunchEnvironmentValue},
      {"COPILOT_OTEL_ENABLED=" + long_value + "\n", {}, ErrInvalidLaunchEnvironmentValue},
      {"COPILOT_OTEL_ENABLED=" + long_value.substr(1), long_value.substr(1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 80));
    FakeRunner fake;
    fake.answer = c.output;
    SystemdLaunchEnvironment env(fake.Runner());
    auto got = env.Lookup(kCtx, "COPILOT_OTEL_ENABLED");
    // Lookup runs show-environment exactly once, even when the result is an error.
    EXPECT_EQ(fake.calls, std::vector<Args>{{"show-environment"}});
    if (c.want_err) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), *c.want_err)) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LaunchEnvironmentTest, CommandsAndRefusals) {
  FakeRunner fake;
  SystemdLaunchEnvironment env(fake.Runner());
  ASSERT_TRUE(env.Set(kCtx, "COPILOT_OTEL_ENDPOINT", "http://127.0.0.1:4318 x=y"));
  ASSERT_TRUE(env.Unset(kCtx, "COPILOT_OTEL_ENDPOINT"));
  EXPECT_EQ(fake.calls, (std::vector<Args>{
                            {"set-environment", "COPILOT_OTEL_ENDPOINT=http://127.0.0.1:4318 x=y"},
                            {"unset-environment", "COPILOT_OTEL_ENDPOINT"}}));
  fake.calls.clear();

  // No call reaches the fake in these loops; the empty-calls check after the cancelled lookup
  // covers them as well.
  for (std::string_view key : {"lower", "WITH-HYPHEN", "", "SP ACE"}) {
    EXPECT_TRUE(base::Is(env.Lookup(kCtx, key).error(), ErrInvalidLaunchEnvironmentKey)) << key;
    EXPECT_TRUE(base::Is(env.Set(kCtx, key, "v").error(), ErrInvalidLaunchEnvironmentKey));
    EXPECT_TRUE(base::Is(env.Unset(kCtx, key).error(), ErrInvalidLaunchEnvironmentKey));
  }
  // Values over the limit or holding LF, CR or NUL are refused; the NUL case needs its explicit
  // length of 3 to keep the byte.
  for (const std::string& value : {std::string(kMaxLaunchEnvironmentValueBytes + 1, 'v'),
                                   std::string("a\nb"), std::string("a\rb"),
                                   std::string("a\0b", 3)}) {
    EXPECT_TRUE(base::Is(env.Set(kCtx, "K", value).error(), ErrInvalidLaunchEnvironmentValue));
  }
  // A cancelled context fails as a command error without calling the runner. A value exactly at
  // the limit is then still accepted.
  auto [ended, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  EXPECT_TRUE(base::Is(env.Lookup(ended, "K").error(), ErrLaunchEnvironmentCommand));
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(env.Set(kCtx, "K", std::string(kMaxLaunchEnvironmentValueBytes, 'v')));

  // With the runner failing, all three operations report the sentinel with its own text only, not
  // the runner's message.
  fake.answer = base::Fail("exit status 1");
  std::vector<base::Error> errors = {env.Lookup(kCtx, "K").error(),
                                     env.Set(kCtx, "K", "v").error(),
                                     env.Unset(kCtx, "K").error()};
  for (const auto& err : errors) {
    EXPECT_TRUE(base::Is(err, ErrLaunchEnvironmentCommand));
    EXPECT_EQ(err.Text(), "launch environment command failed");
  }
  // An empty runner is caught by Preflight rather than called.
  SystemdLaunchEnvironment no_runner(nullptr);
  EXPECT_TRUE(base::Is(no_runner.Unset(kCtx, "K").error(), ErrLaunchEnvironmentCommand));
}

// Each test gets its own temporary folder for stub scripts, removed again in TearDown.
class StubSystemctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-systemctl");
    ASSERT_TRUE(dir);
    dir_ = *dir;
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(dir_)); }
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The shebang is prepended here, and mode 0700 lets the script run as a program.
    EXPECT_TRUE(base::WriteFileAtomic(path, "#!/bin/sh\n" + body, {.mode = 0700, .sync_dir = false}));
    return path;
  }
  std::string dir_;
};

TEST_F(StubSystemctlTest, RunsTheToolWithAnArgumentVector) {
  std::string log = dir_ + "/log";
  // The stub logs each argument in brackets, one line per call; $2 is the subcommand because $1 is
  // --user. It answers show-environment with K=$'a b' and exits 1 on unset-environment.
  std::string tool = Script("systemctl",
                            "for a in \"$@\"; do printf '[%s]' \"$a\" >> " + log + "; done\n"
                            "echo >> " + log + "\n"
                            "[ \"$2\" = show-environment ] && printf 'K=$%s\\n' \"'a b'\"\n"
                            "[ \"$2\" = unset-environment ] && exit 1\n"
                            "exit 0\n");
  SystemdLaunchEnvironment env(SystemctlRunner(tool));
  EXPECT_EQ(*env.Lookup(kCtx, "K"), "a b");
  // The value carries shell syntax; the log shows it arrived as one untouched argument.
  ASSERT_TRUE(env.Set(kCtx, "K", "v; rm -rf $HOME"));
  EXPECT_TRUE(base::Is(env.Unset(kCtx, "K").error(), ErrLaunchEnvironmentCommand));
  std::stringstream recorded;
  recorded << std::ifstream(log).rdbuf();
  EXPECT_EQ(recorded.str(),
            "[--user][show-environment]\n"
            "[--user][set-environment][K=v; rm -rf $HOME]\n"
            "[--user][unset-environment][K]\n");
}

TEST_F(StubSystemctlTest, AHangingToolIsKilledAtTheLimit) {
  std::string tool = Script("systemctl", "exec sleep 100\n");
  // A 100 ms limit against a 100 s sleep must end in the command error.
  SystemdLaunchEnvironment env(SystemctlRunner(tool, 100ms));
  EXPECT_TRUE(base::Is(env.Lookup(kCtx, "K").error(), ErrLaunchEnvironmentCommand));
}

TEST(SystemctlHostTest, FailsCleanlyWithoutAUserManager) {
  // Where a user manager runs this reads the variable; elsewhere the only
  // failure is the command error.
  auto got = NewLaunchEnvironment()->Lookup(kCtx, "PARVEL_TEST_UNSET_VARIABLE");
  // Success is not checked, because the result depends on the host.
  if (!got) {
    EXPECT_TRUE(base::Is(got.error(), ErrLaunchEnvironmentCommand));
  }
}

}  // namespace
}  // namespace parvel::platform::linux_os
