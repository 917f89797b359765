// The app's service client from the outside: parvel-service-client (signed
// as the app) speaking as an app copied into a folder of the test's own,
// to the staged ParvelService, to a scripted stand-in signed as the
// packaged service, and terminating orphaned services among real
// processes. Each test runs in a HOME of its own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/updates/release_feed.h"
#include "tests/e2e/child.h"

// Passed to execve by OtherUsersService, so the other user's process inherits the test's own
// environment.
extern char** environ;

namespace parvel {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::Scaled;
using Clock = std::chrono::steady_clock;

// Build-time paths of the tools and staged bundles each test uses.
const std::string kDriver = PARVEL_SERVICE_CLIENT;
const std::string kScripted = PARVEL_SCRIPTED_SERVICE;
const std::string kCodesign = PARVEL_CODESIGN_TOOL;
const std::string kStagedApp = PARVEL_STAGED_APP;
const std::string kStagedService = PARVEL_STAGED_SERVICE;
const std::string kBuildKeys = PARVEL_CODESIGN_KEY_DIR;
// The bundle name and inner paths under which the client looks for the app, its helper bundle and
// the service executable.
const std::string kAppName = "Parvel Desktop APP.app";
const std::string kHelpers = "/Contents/Helpers/ParvelService.app";
const std::string kServiceExe = "/Contents/MacOS/ParvelService";
const std::string kReleaseBase =
    "https://github.com/parvel-app/parvel-desktop-releases/releases/download/";

// The exact details the driver prints in transport results, compared as whole strings.
constexpr char kMoved[] =
    "This application was moved or replaced. Open Parvel Desktop APP from Applications.";
constexpr char kUnverified[] =
    "The installed Service identity could not be verified. Reinstall Parvel Desktop APP.";
constexpr char kOlderRefused[] = "Only status and restart handoff permit an older Service.";
constexpr char kTimedOut[] = "Timed out waiting for the Service XPC reply.";

// The staged service can only start when the build installs into the stage folder itself.
bool StagedHere() { return std::string(PARVEL_INSTALL_PARENT) == PARVEL_STAGE_DIR; }

// Counts non-overlapping occurrences, because the search resumes past each match. For example,
// "aa" occurs twice in "aaaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Builds the driver's transport line. Transport(4, "Peer forbidden") gives
// {"result":"transport","code":4,"detail":"Peer forbidden"}. The detail is pasted in unescaped, so
// it must hold no quote or backslash.
std::string Transport(int code, const std::string& detail) {
  return R"({"result":"transport","code":)" + std::to_string(code) + R"(,"detail":")" + detail +
         "\"}";
}

// On anything but a JSON object it records a failure and returns an empty object. A later
// ["result"] then yields null, which compares unequal to "ok".
boost::json::object Parse(const std::string& line) {
  auto value = base::ParseOneJsonValue(line);
  if (!value || !value->is_object()) {
    ADD_FAILURE() << "not a JSON object: " << line;
    return {};
  }
  return value->as_object();
}

// The driver with its standard input and output as pipes: one line in, one
// line out.
class Session {
 public:
  // Both pipes are close-on-exec. The dup2 actions give the driver plain descriptors 0 and 1, so
  // the driver keeps no stray pipe ends and sees end of input once to_ is reset.
  Session(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_.reset(in[1]);
    from_.reset(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // argv[0] is the driver's path, followed by the caller's arguments.
    std::vector<std::string> argv_s{kDriver};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Mutable copies, because posix_spawn takes char* arrays; they must outlive the spawn call.
    std::vector<std::string> env_s = env;
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, kDriver.c_str(), &actions, nullptr, argv.data(), envp.data()),
              0);
    // The parent closes its copies of the driver's ends. Without this, reading from_ would never
    // see end of file, and the driver would never see end of input.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
  }
  // Only a session that was never finished still has a pid; that driver is killed and reaped.
  ~Session() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Sends one line and returns the next line printed (empty after 60 s).
  std::string Ask(const std::string& line) {
    // One write per line. Replies are matched to requests only by order.
    const std::string text = line + "\n";
    EXPECT_EQ(::write(to_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return ReadLine(Clock::now() + 60s);
  }
  // Closes its input; what it printed after the last answer, and its exit
  // status.
  std::pair<std::string, int> Finish() {
    // Closing the input tells the driver no more lines come. Lines are collected until a read
    // gives an empty result, which happens on end of output, on timeout or on an empty line.
    to_.reset();
    std::string rest;
    for (std::string line; !(line = ReadLine(Clock::now() + 60s)).empty();) rest += line + "\n";
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A driver ended by a signal reports -1 instead of an exit code.
    return {rest, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }

 private:
  // Serves whole lines from buffer_ first; a partial line stays buffered for the next call. It
  // polls only for the time left, and a timeout, end of file or read error all return an empty
  // string.
  std::string ReadLine(Clock::time_point deadline) {
    for (;;) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{from_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char chunk[4096];
      const ssize_t n = ::read(from_.get(), chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  base::UniqueFd to_, from_;
  std::string buffer_;
};

class ServiceClientE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-client-e2e");
    ASSERT_TRUE(dir);
    // The resolved path is stored because AwaitExecutable compares /proc/<pid>/exe, which is
    // always resolved, with paths built from dir_.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir->c_str(), real), nullptr);
    dir_ = real;
    home_ = dir_ + "/home";
    parent_ = dir_ + "/parent";
    ASSERT_TRUE(base::MakeDirs(home_, 0700));
    ASSERT_TRUE(base::MakeDirs(parent_, 0755));
    // Every program run by Run, Drive, Start or Session gets only these variables unless a caller
    // passes its own.
    env_ = {"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C"};
    // The unprivileged CI run points at a readable copy of the build's root key.
    if (const char* key = std::getenv("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE")) {
      env_.push_back(std::string("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE=") + key);
    }
  }
  void TearDown() override {
    // The children go first, while their output folders under dir_ still exist.
    children_.clear();
    if (!dir_.empty()) {
      EXPECT_TRUE(base::RemoveAll(dir_));
    }
  }

  std::string App() const { return parent_ + "/" + kAppName; }

  // An explicit env replaces env_ entirely; it is not merged.
  base::ProcessOutput Run(const std::string& program, const std::vector<std::string>& args,
                          std::optional<std::vector<std::string>> env = std::nullopt) {
    base::ProcessOptions options;
    options.timeout = Scaled(60s);
    options.env = env ? *env : env_;
    options.max_stderr = 4096;
    auto run = base::RunProcess(base::Context::Background(), program, args, options);
    EXPECT_TRUE(run) << program << ": " << run.error().Text();
    // On a failed start it returns a placeholder output, so the caller's status checks fail
    // instead of dereferencing the error.
    return run ? *run : base::ProcessOutput{{}, {}, -1};
  }
  // args[0] is the program. The failure message reads args[1], so at least two elements are
  // required.
  void Tool(const std::vector<std::string>& args) {
    auto out = Run(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
    ASSERT_EQ(out.exit_status, 0) << args[0] << " " << args[1] << ": " << out.stderr_bytes;
  }
  // The driver's one line for one command line.
  std::string Drive(std::vector<std::string> args) {
    // The driver always looks for the app under parent_. Drive strips only the one trailing
    // newline of its single output line.
    args.insert(args.begin(), {"--install-parent", parent_});
    auto out = Run(kDriver, args);
    EXPECT_EQ(out.exit_status, 0) << out.stderr_bytes;
    if (out.stdout_bytes.ends_with('\n')) out.stdout_bytes.pop_back();
    return out.stdout_bytes;
  }

  // Keys of the test's own, and the driver trusting their root.
  void OwnKeys() {
    // keygen writes root.pub into keys_. Any earlier root-key entry is blanked, so the one
    // appended is the only key the driver is pointed at.
    keys_ = dir_ + "/keys";
    Tool({kCodesign, "keygen", "--out", keys_});
    for (auto& e : env_) {
      if (e.starts_with("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE=")) e.clear();
    }
    env_.push_back("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE=" + keys_ + "/root.pub");
  }
  void Sign(const std::string& path, const std::string& identifier, const std::string& keys) {
    Tool({kCodesign, "sign", "--key-dir", keys, "--identifier", identifier, path});
  }
  // The trailing newline is kept, which is why callers expect 41 characters.
  std::string Cdhash(const std::string& path) {
    auto out = Run(kCodesign, {"cdhash", path});
    EXPECT_EQ(out.exit_status, 0) << out.stderr_bytes;
    return out.stdout_bytes;
  }

  // Each child gets its own output folder, run0, run1 and so on, indexed by the count before this
  // child is added.
  Child& Start(const std::string& program, const std::vector<std::string>& args) {
    const std::string out = dir_ + "/run" + std::to_string(children_.size());
    EXPECT_TRUE(base::MakeDirs(out, 0700));
    children_.push_back(std::make_unique<Child>(program, args, env_, out));
    return *children_.back();
  }

  std::string dir_, home_, parent_, keys_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<Child>> children_;
};

// The digest names the signed build: a byte copy keeps it, the copy with one
// more file, signed again, has another.
TEST_F(ServiceClientE2ETest, CdhashNamesTheSignedBuild) {
  const std::string staged = kStagedApp + kHelpers;
  const std::string digest = Cdhash(staged);
  // 40 lowercase hex digits plus a newline make 41. find_first_not_of lands on that newline at
  // index 40.
  ASSERT_EQ(digest.size(), 41u) << digest;
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), 40u);
  const std::string copy = dir_ + "/ParvelService.app";
  Tool({"/bin/cp", "-a", staged, copy});
  EXPECT_EQ(Cdhash(copy), digest);
  // The extra file is added after signing; the digest still comes from the signature made
  // beforehand.
  ASSERT_TRUE(base::WriteFileAtomic(copy + "/Contents/extra", "x"));
  EXPECT_EQ(Cdhash(copy), digest) << "named by its signature, not its files";
  OwnKeys();
  // Re-signing with the test's own keys under the agent identifier must produce a different digest
  // of the same length.
  Sign(copy, "com.parvel.app.agent", keys_);
  const std::string resigned = Cdhash(copy);
  EXPECT_EQ(resigned.size(), 41u);
  EXPECT_NE(resigned, digest);
}

// The staged service, spoken to by an app copied from the staged folder.
class StagedServiceTest : public ServiceClientE2ETest {
 protected:
  void SetUp() override {
    ServiceClientE2ETest::SetUp();
    // A skip inside SetUp also skips the test body.
    if (!StagedHere()) {
      GTEST_SKIP() << "the build installs to " << PARVEL_INSTALL_PARENT
                   << "; the staged service cannot start there";
    }
    Tool({"/bin/cp", "-a", kStagedApp, App()});
  }
  // Starts the staged service and waits until a recovery "status.get"
  // through the driver is answered.
  Child& StartService() {
    // Polls every 50 ms, for up to 30 s and only while the service runs. A recovery request is
    // used because PinnedToThePackagedBuild shows it is answered even when plain requests are
    // refused.
    Child& service = Start(kStagedService, {});
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && service.Running()) {
      if (Parse(Drive({"--recovery", "status.get"}))["result"] == "ok") return service;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the service never answered: " << service.Stderr();
    return service;
  }
};

TEST_F(StagedServiceTest, AnswersTheAppCopiedFromTheStage) {
  Child& service = StartService();
  // One long-lived driver, so several requests can share a connection.
  Session session({"--install-parent", parent_}, env_);
  auto status = Parse(session.Ask("status.get"));
  EXPECT_EQ(status["result"], "ok");
  EXPECT_EQ(status["agent_version"], "1.0.5");
  ASSERT_TRUE(status["request_id"].is_string());
  const std::string id(status["request_id"].as_string());
  // A 36-character id of uppercase hex and dashes: 32 digits and 4 dashes.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
  EXPECT_EQ(status["payload"].as_object().at("state"), "running");
  // The service must log exactly one request event carrying this id, as a whole line ending in a
  // newline.
  EXPECT_EQ(Occurrences(service.Stderr(), R"({"event":"ipc_request","operation":"status.get",)"
                                          R"("request_id":")" +
                                              id + "\"}\n"),
            1u)
      << service.Stderr();

  // An operation this pairing does not support comes back as a typed incompatible_version with a
  // replace_application recovery.
  EXPECT_EQ(session.Ask(R"(outcome.pr.record {"url":"https://github.com/o/r/pull/1"})"),
            R"({"result":"typed","code":"incompatible_version","recovery":"replace_application"})");
  auto [rest, status_code] = session.Finish();
  EXPECT_EQ(rest, "");
  EXPECT_EQ(status_code, 0);
}

// A packaged service of another build is refused as the peer before it gets
// a byte; a recovery "status.get" reaches it, a recovery of anything else is
// refused by the app.
TEST_F(StagedServiceTest, PinnedToThePackagedBuild) {
  if (::access((kBuildKeys + "/team.key").c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the build's signing keys are not readable here";
  }
  // Changing the helper and re-signing it with the build's own keys leaves the identity valid but
  // gives it a different digest.
  ASSERT_TRUE(base::WriteFileAtomic(App() + kHelpers + "/Contents/Resources.txt", "other"));
  Sign(App() + kHelpers, "com.parvel.app.agent", kBuildKeys);
  Child& service = StartService();
  // The count taken before the refused request must not grow, which shows the request never
  // reached the service.
  const size_t logged = Occurrences(service.Stderr(), "ipc_request");
  EXPECT_EQ(Drive({"status.get"}), Transport(4, "Peer forbidden"));
  EXPECT_EQ(Occurrences(service.Stderr(), "ipc_request"), logged)
      << "the service saw the refused request";
  EXPECT_EQ(Parse(Drive({"--recovery", "status.get"}))["result"], "ok");
  // Recovery mode lets only status through to this service.
  EXPECT_EQ(Drive({"--recovery", "updates.check"}), Transport(4, kOlderRefused));
}

TEST_F(StagedServiceTest, BrokenSealAllowsOnlyRecovery) {
  // The space is appended after signing, so the bundle's seal no longer matches.
  const std::string plist = App() + kHelpers + "/Contents/Info.plist";
  auto text = base::ReadFileNoFollow(plist);
  ASSERT_TRUE(text);
  ASSERT_TRUE(base::WriteFileAtomic(plist, *text + " "));
  StartService();
  EXPECT_EQ(Drive({"status.get"}), Transport(4, kUnverified));
  EXPECT_EQ(Parse(Drive({"--recovery", "status.get"}))["result"], "ok");
}

TEST_F(StagedServiceTest, AppMovedOrReplaced) {
  StartService();
  // Pointing --bundle at the stage, not at a copy under parent_, is reported as moved in both
  // modes.
  EXPECT_EQ(Drive({"--bundle", kStagedApp, "status.get"}), Transport(4, kMoved));
  EXPECT_EQ(Drive({"--bundle", kStagedApp, "--recovery", "status.get"}), Transport(4, kMoved));

  Session session({"--install-parent", parent_}, env_);
  EXPECT_EQ(Parse(session.Ask("status.get"))["result"], "ok");
  // Both times are set to now. Touching only the main executable, inside a live session, is enough
  // for the next request to be answered as moved.
  const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  ::usleep(10000);
  ASSERT_EQ(::utimensat(AT_FDCWD, (App() + "/Contents/MacOS/Parvel").c_str(), times, 0), 0);
  EXPECT_EQ(session.Ask("status.get"), Transport(4, kMoved));
}

TEST_F(StagedServiceTest, NoService) {
  // No service was started, so the connection itself is invalid.
  EXPECT_EQ(Drive({"status.get"}), Transport(4, "Connection invalid"));
}

// A stand-in signed as the packaged service (keys of the test's own),
// answering as its script says.
class ScriptedServiceTest : public ServiceClientE2ETest {
 protected:
  void SetUp() override {
    ServiceClientE2ETest::SetUp();
    OwnKeys();
    ASSERT_TRUE(base::MakeDirs(App() + "/Contents/MacOS", 0755));
    // A placeholder main executable; only its presence and mode matter to these tests.
    ASSERT_TRUE(base::WriteFileAtomic(App() + "/Contents/MacOS/Parvel", "app", {.mode = 0755}));
    ASSERT_TRUE(base::MakeDirs(App() + kHelpers + "/Contents/MacOS", 0755));
    // The scripted program takes the place of the service executable and is signed as the agent
    // with the test's own keys.
    Tool({"/bin/cp", kScripted, App() + kHelpers + kServiceExe});
    Sign(App() + kHelpers, "com.parvel.app.agent", keys_);
  }
  // The script is passed as arguments. EveryKindOfReply's count of 12 requests for 12 entries
  // shows one entry is used per request, in order. Serve waits up to 30 s for "listening" on
  // stdout.
  Child& Serve(const std::vector<std::string>& script) {
    Child& service = Start(App() + kHelpers + kServiceExe, script);
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline && service.Stdout().find("listening") == std::string::npos) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(service.Stdout().find("listening"), std::string::npos) << service.Stderr();
    return service;
  }
  // rest must start with a comma or be empty. Envelope("") gives
  // reply:{"protocol_version":1,"request_id":"{id}"}.
  static std::string Envelope(const std::string& rest) {
    return R"(reply:{"protocol_version":1,"request_id":"{id}")" + rest + "}";
  }
};

TEST_F(ScriptedServiceTest, EveryKindOfReply) {
  const std::string ok = Envelope(R"(,"agent_version":"2.0.0","payload":"eyJhIjoxfQ==")");
  // Requests go through a single session, so the 12 entries are used in order: first the good
  // reply, then "silence", then one entry for each row below.
  Child& service = Serve({
      ok,
      "silence",
      "close",
      "no-response",
      "text-response",
      "malformed",
      R"(reply:{"protocol_version":2,"request_id":"{id}","agent_version":"1"})",
      R"(reply:{"protocol_version":1,"request_id":"other","agent_version":"1"})",
      Envelope(""),
      Envelope(R"(,"agent_version":"1","payload":"eyJhIjoxfQ")"),
      Envelope(
          R"(,"agent_version":"1","payload":"e30=","error":{"code":"revoked","recovery":"pair_again"})"),
      "late:2500:" + ok.substr(6),
  });
  Session session({"--install-parent", parent_}, env_);
  auto first = Parse(session.Ask("status.get"));
  EXPECT_EQ(first["result"], "ok");
  EXPECT_EQ(first["agent_version"], "2.0.0");
  EXPECT_EQ(first["payload"], (boost::json::object{{"a", 1}}));

  // A status request gets no reply, so it must time out after at least 2 s and well before the 12
  // s used for other operations.
  const auto start = Clock::now();
  EXPECT_EQ(session.Ask("status.get"), Transport(3, kTimedOut));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 12s);

  // Each row answers the next script entry in order: close, no-response, text-response, malformed,
  // protocol 2, another id, a missing agent version, an unpadded payload, a typed error, then the
  // late reply.
  const struct {
    const char* line;
    std::string want;
  } rows[] = {
      {"status.get", Transport(3, "Connection interrupted")},
      {"status.get", Transport(2, "The Service XPC response did not contain a response payload.")},
      {"status.get", Transport(2, "The Service XPC response did not contain a response payload.")},
      {"status.get",
       Transport(4, "The Service XPC connection returned a non-dictionary response.")},
      {"status.get", R"({"result":"incompatible_version"})"},
      {"status.get", R"({"result":"incompatible_version"})"},
      {"status.get", R"({"result":"incompatible_version"})"},
      {"status.get", R"({"result":"incompatible_version"})"},
      {"connector.status", R"({"result":"typed","code":"revoked","recovery":"pair_again"})"},
      {"status.get", Transport(3, kTimedOut)},
  };
  for (const auto& row : rows) EXPECT_EQ(session.Ask(row.line), row.want) << row.want;
  // The late reply is never printed.
  std::this_thread::sleep_for(1s);
  auto [rest, status] = session.Finish();
  EXPECT_EQ(rest, "");
  EXPECT_EQ(status, 0);
  // 2 requests before the rows plus 10 rows give 12.
  EXPECT_EQ(Occurrences(service.Stdout(), "request "), 12u);
}

TEST_F(ScriptedServiceTest, OtherOperationsWaitTwelveSeconds) {
  Serve({"silence"});
  const auto start = Clock::now();
  EXPECT_EQ(Drive({"updates.check"}), Transport(3, kTimedOut));
  // A silent reply to an operation other than status must be waited on for at least 12 s.
  EXPECT_GE(Clock::now() - start, 12s);
}

TEST_F(ScriptedServiceTest, UpdateCheckAnswers) {
  const std::string arch(updates::kPlatformArch);
  const std::string dmg = kReleaseBase + "prod-v1.0.6/Parvel-1.0.6-" + arch + ".dmg";
  // A 64-byte signature, base64-encoded the same way in the payload and in the expected answer.
  const std::string signature = base::Base64Encode(std::string(64, 's'));
  // Builds an update_available payload. more adds fields such as the environment and must begin
  // with a comma.
  auto available = [&](const std::string& version, const std::string& url,
                       const std::string& more) {
    return R"({"state":"update_available","current_version":"1.0.5","latest_version":")" + version +
           R"(","asset":{"download_url":")" + url + R"(","size":1000,"ed_signature":")" +
           signature + "\"}" + more + "}";
  };
  const std::string prod = R"(,"environment":"prod")";
  // A prod release in the expected dmg form is offered in-app. Without the environment, or as a
  // zip, it becomes a plain update_available. An odd version, an empty version, a query string, a
  // raw or percent-encoded path escape, or an unknown state all become incompatible_version.
  const struct {
    std::string payload;  // empty: a reply without payload
    std::string want;
  } cases[] = {
      {R"({"state":"up_to_date","current_version":"1.0.5"})", R"({"result":"up_to_date"})"},
      {R"({"state":"no_compatible_release"})", R"({"result":"no_compatible_release"})"},
      {available("1.0.6", dmg, prod),
       R"({"result":"in_app_update_available","channel":"prod","version":"1.0.6","url":")" + dmg +
           R"(","size":1000,"signature":")" + signature + "\"}"},
      {available("1.0.6", dmg, ""),
       R"({"result":"update_available","version":"1.0.6","download_url":")" + dmg + "\"}"},
      {available("1.0.6", kReleaseBase + "prod-v1.0.6/Parvel.zip", prod),
       R"({"result":"update_available","version":"1.0.6","download_url":")" + kReleaseBase +
           R"(prod-v1.0.6/Parvel.zip"})"},
      {available("1.0.6.1", kReleaseBase + "prod-v1.0.6.1/Parvel-1.0.6.1-" + arch + ".dmg", prod),
       R"({"result":"incompatible_version"})"},
      {available("", dmg, prod), R"({"result":"incompatible_version"})"},
      {available("1.0.6", dmg + "?token=1", prod), R"({"result":"incompatible_version"})"},
      {available("1.0.6", kReleaseBase + "../../../other/repo/releases/download/v1/x.dmg", ""),
       R"({"result":"incompatible_version"})"},
      {available("1.0.6", kReleaseBase + "%2e%2e/%2e%2e/%2e%2e/other/x.dmg", ""),
       R"({"result":"incompatible_version"})"},
      {R"({"state":"later"})", R"({"result":"incompatible_version"})"},
      {"", R"({"result":"incompatible_version"})"},
  };
  // One reply per case, in the same order as the Drive calls below. An empty payload leaves the
  // payload member out.
  std::vector<std::string> script;
  for (const auto& c : cases) {
    script.push_back(
        Envelope(R"(,"agent_version":"1.0.5")" +
                 (c.payload.empty() ? std::string()
                                    : R"(,"payload":")" + base::Base64Encode(c.payload) + "\"")));
  }
  // The last reply has no "state", which surfaces as an error result rather than
  // incompatible_version.
  script.push_back(Envelope(R"(,"agent_version":"1.0.5","payload":")" +
                            base::Base64Encode(R"({"current_version":"1.0.5"})") + "\""));
  Serve(script);
  for (const auto& c : cases) EXPECT_EQ(Drive({"--check-updates"}), c.want) << c.payload;
  auto missing_state = Parse(Drive({"--check-updates"}));
  EXPECT_EQ(missing_state["result"], "error");
  EXPECT_EQ(missing_state["detail"], R"(json: missing member "state")");
}

TEST_F(ServiceClientE2ETest, ChannelAddresses) {
  const std::string arch(updates::kPlatformArch);
  // Builds the feed and dmg addresses for a channel and version without contacting a service.
  EXPECT_EQ(Drive({"--urls", "uat", "1.2.3"}),
            R"({"feed":")" + kReleaseBase + R"(uat-updates/appcast.xml","dmg_url":")" +
                kReleaseBase + "uat-v1.2.3/Parvel-1.2.3-" + arch + ".dmg\"}");
  auto env = env_;
  // Only the origin is replaced; the release path after it stays the same.
  env.push_back("PARVEL_RELEASE_TEST_ORIGIN=http://127.0.0.1:8765");
  auto local = Run(kDriver, {"--urls", "dev", "2.0.0"}, env);
  EXPECT_EQ(Parse(local.stdout_bytes)["feed"],
            "http://127.0.0.1:8765/parvel-app/parvel-desktop-releases/releases/download/"
            "dev-updates/appcast.xml");
  // An unknown channel, a missing version, combined modes, an unknown flag or extra words each
  // exit with usage status 2.
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"--urls", "nightly", "1.0.0"},
        {"--urls", "dev"},
        {"--recovery", "--check-updates"},
        {"--bogus"},
        {"a", "b", "c"}}) {
    EXPECT_EQ(Run(kDriver, usage).exit_status, 2) << usage[0];
  }
}

// Real processes at the places an orphaned service runs from, signed with
// the test's own keys.
class OrphansTest : public ServiceClientE2ETest {
 protected:
  void SetUp() override {
    ServiceClientE2ETest::SetUp();
    OwnKeys();
    // The trash folder under HOME is where several orphaned copies are placed below.
    trash_ = home_ + "/.local/share/Trash/files";
    for (const auto& [name, identifier] :
         {std::pair<std::string, std::string>{"service", "com.parvel.app.agent"},
          {"app", "com.parvel.app"}}) {
      const std::string bundle = dir_ + "/" + name + "/ParvelService.app";
      ASSERT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0755));
      // /bin/sleep stands in for the service executable, so each launch stays alive for its
      // 600-second argument.
      Tool({"/bin/cp", "/bin/sleep", bundle + kServiceExe});
      Sign(bundle, identifier, keys_);
    }
  }

  // The signed service (or, with as_app, code signed as the app) installed
  // at folder + "/ParvelService.app".
  std::string Place(const std::string& folder, bool as_app = false) {
    EXPECT_TRUE(base::MakeDirs(folder, 0755));
    Tool({"/bin/cp", "-a", dir_ + (as_app ? "/app" : "/service") + "/ParvelService.app", folder});
    return folder + "/ParvelService.app" + kServiceExe;
  }
  // A running copy of exe; with ignore_term it ignores SIGTERM.
  Child& Launch(const std::string& exe, bool ignore_term = false) {
    // The shell sets SIGTERM to ignored and then execs, so the ignored setting carries over to the
    // executable. $0 is exe.
    Child& child = ignore_term ? Start("/bin/sh", {"-c", "trap '' TERM; exec \"$0\" 600", exe})
                               : Start(exe, {"600"});
    AwaitExecutable(child.pid(), exe);
    return child;
  }
  // Waits up to 10000 tries of 1 ms until /proc/<pid>/exe names exe, so termination sees the
  // placed executable rather than the shell or the image from before exec.
  static void AwaitExecutable(pid_t pid, const std::string& exe) {
    char target[PATH_MAX];
    for (int i = 0; i < 10000; ++i) {
      const ssize_t n =
          ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << pid << " never ran " << exe;
  }
  std::string Terminate() { return Drive({"--terminate-orphans"}); }

  std::string trash_;
};

// Another user's process at a service path; spawned as the nobody user
// (root only), killed and reaped when it goes.
class OtherUsersService {
 public:
  explicit OtherUsersService(const std::string& exe) {
    // Drops supplementary groups, then the group, then the user. setuid comes last because after
    // it the earlier calls would be refused. Any failure, or a returning execve, exits with 127.
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        const char* argv[] = {exe.c_str(), "600", nullptr};
        ::execve(exe.c_str(), const_cast<char* const*>(argv), environ);
      }
      ::_exit(127);
    }
  }
  ~OtherUsersService() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Zero from WNOHANG means the child has not exited.
  bool Running() { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(OrphansTest, StopsOnlyThisUsersServices) {
  // Three copies in the trash: only the numbered bundle's Contents/Helpers copy is expected to
  // stop; the Library/Helpers and "copy" ones keep running.
  Child& trashed = Launch(Place(trash_ + "/Parvel Desktop APP.app-0001/Contents/Helpers"));
  Child& library = Launch(Place(trash_ + "/Parvel Desktop APP.app/Contents/Library/Helpers"));
  Child& copy = Launch(Place(trash_ + "/Parvel Desktop APP copy.app/Contents/Helpers"));
  std::unique_ptr<OtherUsersService> other;
  // Only root can start a process as another user; otherwise only this user's processes are
  // checked.
  if (::geteuid() == 0) {
    // nobody must reach its executable.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const std::string exe = Place(parent_ + "/Parvel Desktop APP.app/Contents/Helpers");
    other = std::make_unique<OtherUsersService>(exe);
    AwaitExecutable(other->pid(), exe);
  }
  // The stopped copy ends by SIGTERM, which Wait reports as its negated signal number.
  EXPECT_EQ(Terminate(), R"({"result":"orphans","all_gone":true})");
  EXPECT_EQ(trashed.Wait(30s), -SIGTERM);
  EXPECT_TRUE(library.Running());
  EXPECT_TRUE(copy.Running());
  if (other) {
    EXPECT_TRUE(other->Running());
  }
}

TEST_F(OrphansTest, ServicesIgnoringTheSignalShareOneDeadline) {
  Child& first = Launch(Place(trash_ + "/Parvel Desktop APP 2.app/Contents/Helpers"), true);
  Child& second = Launch(Place(parent_ + "/Parvel Control.app/Contents/Helpers"), true);
  const auto start = Clock::now();
  EXPECT_EQ(Terminate(), R"({"result":"orphans","all_gone":false})");
  const auto took = Clock::now() - start;
  // Both ignore the signal. At least 5 s but under 10 s shows they shared one 5-second wait
  // instead of waiting in turn.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 10s) << "each got 5 s of its own";
  EXPECT_TRUE(first.Running());
  EXPECT_TRUE(second.Running());
}

// Code signed as the app is never signalled. The driver answers all_gone false in under 5 s,
// without waiting for it.
TEST_F(OrphansTest, CodeOfAnotherIdentifierIsNotSignalled) {
  Child& app = Launch(Place(parent_ + "/Parvel.app/Contents/Helpers", true));
  const auto start = Clock::now();
  EXPECT_EQ(Terminate(), R"({"result":"orphans","all_gone":false})");
  EXPECT_LT(Clock::now() - start, 5s) << "refused at once";
  EXPECT_TRUE(app.Running());
}

}  // namespace
}  // namespace parvel
