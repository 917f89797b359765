/*
 * Tests of ParvelServiceXPCBridge, run against a fake code signing and a fake IPC client inside a
 * temporary bundle laid out as an installed app. The fixture signs the packaged service with a
 * fixed digest and builds bridges through Bridge, which gives each bridge a fresh client whose
 * answer function plays the service. That function sees the context, the call options and the
 * request, so a test can read the deadline or requirement the bridge passed, or block until
 * cancellation or the time limit. Replies records each reply's bytes, error and thread, so tests
 * check whether a reply came on the calling thread, how many arrived and in which order.
 */
#include "app/service-client/xpc_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/fake/fake_ipc_client.h"

namespace parvel::app::service_client {
namespace {

using namespace std::chrono_literals;
using platform::fake::FakeCodeSigning;
using platform::fake::FakeIpcClient;

// The fake reports this lower-case hex digest for the packaged service; kPinned is the requirement
// the bridge is expected to pin: the team's service requirement with a cdhash clause for that
// digest appended.
const std::string kDigest = "00112233445566778899aabbccddeeff00112233";
const std::string kPinned = std::string(kServiceRequirement) + " and cdhash H\"" + kDigest + "\"";
// kStatus gets the 2 s limit and is one of the two operations a recovery send accepts; kCheck gets
// 12 s and is refused as recovery.
constexpr char kStatus[] = R"({"operation":"status.get","request_id":"r"})";
constexpr char kCheck[] = R"({"operation":"updates.check","request_id":"r"})";

// What one send ended with, and on which thread.
struct Outcome {
  std::optional<std::string> bytes;
  std::optional<BridgeError> error;
  // Compared with the test's own thread to tell a refusal made before Send returned from a reply
  // sent from a request thread.
  std::thread::id thread;
};

// Collects the replies of a bridge and waits for them.
class Replies {
 public:
  // Each block appends one Outcome under mu_ and wakes every waiter; it keeps a pointer to this
  // Replies, so the Replies must outlive the bridge that holds the block.
  ParvelServiceXPCBridge::Reply Next() {
    return [this](std::optional<std::string> bytes, std::optional<BridgeError> error) {
      std::lock_guard lock(mu_);
      got_.push_back({std::move(bytes), std::move(error), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // The n-th reply (0 first), waiting up to 30 s for it.
  Outcome Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 30s, [&] { return got_.size() > n; });
    // After 30 s without reply n, a sentinel error {-1, "no reply"} is returned, so a lost reply
    // fails the comparison instead of hanging the test.
    if (got_.size() <= n) return {std::nullopt, BridgeError{-1, "no reply"}, {}};
    return got_[n];
  }
  // Read right after Send returns, to prove an early refusal already replied, and after a bridge
  // is destroyed, to prove no further reply came.
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> got_;
};

class XPCBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-bridge-test");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    parent_ = dir_ + "/Applications";
    bundle_ = parent_ + "/Parvel Desktop APP.app";
    ASSERT_TRUE(base::MakeDirs(bundle_ + "/Contents/MacOS", 0755));
    // The bundle's parent is the folder passed as install_parent, so a bridge made with this
    // bundle records the executable's image.
    ASSERT_TRUE(base::WriteFileAtomic(Executable(), "app", {.mode = 0755}));
    signing_ = std::make_shared<FakeCodeSigning>();
    // Identifier, team, anchored flag and lower-case digest all match kServiceRequirement, the one
    // case in which the bridge pins a requirement.
    signing_->SetCode(bundle_ + "/Contents/Helpers/ParvelService.app",
                      {"com.parvel.app.agent", "7QJ2LXK9VD", true, kDigest});
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  std::string Executable() const { return bundle_ + "/Contents/MacOS/Parvel"; }

  // Replaces client_ on each call, so client_->Calls() shows only the calls of the last bridge
  // made; an empty bundle means the fixture's bundle.
  std::unique_ptr<ParvelServiceXPCBridge> Bridge(FakeIpcClient::Answer answer,
                                                 std::string bundle = {}) {
    client_ = std::make_shared<FakeIpcClient>(std::move(answer));
    return std::make_unique<ParvelServiceXPCBridge>(ParvelServiceXPCBridge::Options{
        .service_name = "com.parvel.app.agent",
        .bundle = bundle.empty() ? bundle_ : bundle,
        .install_parent = parent_,
        .code_signing = signing_,
        .client = client_,
    });
  }

  // Every call gets the same result, whatever its context or request.
  static FakeIpcClient::Answer Answering(base::Result<std::string> result) {
    return [result](const base::Context&, const platform::IpcCallOptions&, std::string_view) {
      return result;
    };
  }

  std::string dir_, parent_, bundle_;
  std::shared_ptr<FakeCodeSigning> signing_;
  std::shared_ptr<FakeIpcClient> client_;
};

TEST_F(XPCBridgeTest, PinsThePackagedServiceAndCallsWithIt) {
  auto bridge = Bridge(Answering(std::string("reply")));
  EXPECT_EQ(bridge->ServiceName(), "com.parvel.app.agent");
  ASSERT_TRUE(bridge->InstalledRequirement());
  EXPECT_EQ(*bridge->InstalledRequirement(), kPinned);
  ASSERT_TRUE(bridge->ApplicationImage());
  struct stat st {};
  ASSERT_EQ(::lstat(Executable().c_str(), &st), 0);
  // The recorded image is the lstat identity of the executable inside the bundle.
  EXPECT_EQ(bridge->ApplicationImage()->inode, st.st_ino);

  Replies replies;
  bridge->SendRequest(kCheck, replies.Next());
  Outcome normal = replies.Wait(0);
  EXPECT_EQ(normal.bytes, "reply");
  EXPECT_FALSE(normal.error);
  EXPECT_NE(normal.thread, std::this_thread::get_id());
  bridge->SendRecoveryRequest(kStatus, replies.Next());
  EXPECT_EQ(replies.Wait(1).bytes, "reply");

  const auto calls = client_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options.service_name, "com.parvel.app.agent");
  EXPECT_EQ(calls[0].options.requirement, kPinned);
  EXPECT_EQ(calls[0].request, kCheck);
  // The recovery send carries the bare service requirement, with no digest clause.
  EXPECT_EQ(calls[1].options.requirement, kServiceRequirement);
  // Both requests have finished and left the set Invalidate sweeps.
  EXPECT_EQ(bridge->ActiveConnections(), 0u);
}

// A packaged service that fails the check, or names no usable digest,
// leaves no pinned requirement: normal sends are refused, recovery sends go.
TEST_F(XPCBridgeTest, UnverifiedPackagedServiceAllowsOnlyRecovery) {
  const struct {
    const char* name;
    std::optional<platform::SigningInfo> info;
  } cases[] = {
      {"unsigned", std::nullopt},
      {"other identifier", platform::SigningInfo{"com.parvel.app", "7QJ2LXK9VD", true, kDigest}},
      {"other team", platform::SigningInfo{"com.parvel.app.agent", "OTHERTEAM1", true, kDigest}},
      {"not anchored", platform::SigningInfo{"com.parvel.app.agent", "7QJ2LXK9VD", false, kDigest}},
      {"no digest", platform::SigningInfo{"com.parvel.app.agent", "7QJ2LXK9VD", true, ""}},
      {"upper-case digest", platform::SigningInfo{"com.parvel.app.agent", "7QJ2LXK9VD", true,
                                                  "00112233445566778899AABBCCDDEEFF00112233"}},
  };
  for (const auto& c : cases) {
    // A fresh signing per case; for "unsigned" the packaged service is left unregistered, so it
    // fails the check.
    signing_ = std::make_shared<FakeCodeSigning>();
    if (c.info) signing_->SetCode(bundle_ + "/Contents/Helpers/ParvelService.app", *c.info);
    auto bridge = Bridge(Answering(std::string("reply")));
    EXPECT_FALSE(bridge->InstalledRequirement()) << c.name;
    Replies replies;
    bridge->SendRequest(kStatus, replies.Next());
    // A count of one before any waiting proves the refusal replied before SendRequest returned.
    ASSERT_EQ(replies.Count(), 1u) << c.name << ": refused before Send returned";
    EXPECT_EQ(replies.Wait(0).error, (BridgeError{4, std::string(kServiceUnverified)})) << c.name;
    bridge->SendRecoveryRequest(kStatus, replies.Next());
    // Recovery needs no pin, so the same bridge still reaches the service.
    EXPECT_EQ(replies.Wait(1).bytes, "reply") << c.name;
  }
}

// The refusals that need no connection reply on the calling thread before
// Send returns, and nothing is called.
TEST_F(XPCBridgeTest, EarlyRefusals) {
  // Any call fails the test: each row below must be refused before a connection is made.
  auto never = [](const base::Context&, const platform::IpcCallOptions&,
                  std::string_view request) -> base::Result<std::string> {
    ADD_FAILURE() << "called with " << request;
    return std::string("reply");
  };
  auto bridge = Bridge(never);
  // This bundle is not under install_parent, so no application image is recorded and every send is
  // refused as moved.
  auto elsewhere = Bridge(never, dir_ + "/Copy/Parvel Desktop APP.app");
  EXPECT_FALSE(elsewhere->ApplicationImage());
  // With no code signing nothing is pinned, so a normal send reports the unverified service while
  // a recovery send, which needs no pin, reports that it could not connect.
  auto no_signing = [&] {
    client_ = std::make_shared<FakeIpcClient>(never);
    return std::make_unique<ParvelServiceXPCBridge>(ParvelServiceXPCBridge::Options{
        .service_name = "com.parvel.app.agent",
        .bundle = bundle_,
        .install_parent = parent_,
        .code_signing = nullptr,
        .client = client_,
    });
  }();
  // The recovery rows show that the operation must be read from a JSON object: plain text and an
  // array holding the operation are both refused. The last row's padding alone is
  // kMaxEnvelopeBytes, so with its JSON around it the request is over the limit.
  const struct {
    const char* name;
    ParvelServiceXPCBridge* bridge;
    std::string request;
    bool recovery;
    BridgeError want;
  } cases[] = {
      {"recovery of updates.check",
       bridge.get(),
       kCheck,
       true,
       {4, std::string(kOlderServiceRefused)}},
      {"recovery of bytes that are not JSON",
       bridge.get(),
       "status.get",
       true,
       {4, std::string(kOlderServiceRefused)}},
      {"recovery of an array",
       bridge.get(),
       R"([{"operation":"status.get"}])",
       true,
       {4, std::string(kOlderServiceRefused)}},
      {"another bundle", elsewhere.get(), kStatus, false, {4, std::string(kMovedOrReplaced)}},
      {"another bundle, recovery",
       elsewhere.get(),
       kStatus,
       true,
       {4, std::string(kMovedOrReplaced)}},
      {"no root key, normal",
       no_signing.get(),
       kStatus,
       false,
       {4, std::string(kServiceUnverified)}},
      {"no root key, recovery",
       no_signing.get(),
       kStatus,
       true,
       {4, std::string(kCouldNotConnect)}},
      {"request over 128 KiB",
       bridge.get(),
       R"({"operation":"x","pad":")" + std::string(kMaxEnvelopeBytes, 'a') + "\"}",
       false,
       {4, std::string(kRequestTooLarge)}},
  };
  for (const auto& c : cases) {
    Replies replies;
    if (c.recovery) {
      c.bridge->SendRecoveryRequest(c.request, replies.Next());
    } else {
      c.bridge->SendRequest(c.request, replies.Next());
    }
    ASSERT_EQ(replies.Count(), 1u) << c.name;
    const Outcome got = replies.Wait(0);
    // Early refusals reply on the thread that called Send.
    EXPECT_EQ(got.thread, std::this_thread::get_id()) << c.name;
    EXPECT_FALSE(got.bytes) << c.name;
    EXPECT_EQ(got.error, c.want) << c.name;
  }
}

// The installed executable replaced, touched or removed between two sends
// of one run: every later send, recovery included, is refused.
TEST_F(XPCBridgeTest, ExecutableChangedSinceCreation) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"replaced", [](const std::string& exe) { (void)base::WriteFileAtomic(exe, "other"); }},
      {"touched",
       [](const std::string& exe) {
         // The access time is set to now and the modification time to 1 s plus 1 ns, without
         // following links; the path stays the same file, and only mtime_ns differs from the
         // recorded image.
         const timespec times[2] = {{0, UTIME_NOW}, {1, 1}};
         ::utimensat(AT_FDCWD, exe.c_str(), times, AT_SYMLINK_NOFOLLOW);
       }},
      {"removed", [](const std::string& exe) { ::unlink(exe.c_str()); }},
  };
  for (const auto& c : cases) {
    // Rewritten each round because the previous round replaced, touched or removed it; the bridge
    // made next records this file.
    ASSERT_TRUE(base::WriteFileAtomic(Executable(), "app", {.mode = 0755}));
    auto bridge = Bridge(Answering(std::string("reply")));
    Replies replies;
    bridge->SendRequest(kStatus, replies.Next());
    // The first send succeeds, so the refusals that follow come from the change alone.
    EXPECT_EQ(replies.Wait(0).bytes, "reply") << c.name;
    c.change(Executable());
    bridge->SendRequest(kStatus, replies.Next());
    // Recovery sends are checked against the image too.
    bridge->SendRecoveryRequest(kStatus, replies.Next());
    EXPECT_EQ(replies.Wait(1).error, (BridgeError{4, std::string(kMovedOrReplaced)})) << c.name;
    EXPECT_EQ(replies.Wait(2).error, (BridgeError{4, std::string(kMovedOrReplaced)})) << c.name;
  }
}

// Every failure of the call, as its row of the table.
TEST_F(XPCBridgeTest, CallFailuresAsTheirCodesAndTexts) {
  // The last row is an error matching none of the named IPC failures, which the bridge reports as
  // code 4 "Connection invalid".
  const struct {
    base::Error failure;
    BridgeError want;
  } cases[] = {
      {platform::ErrIpcServiceAbsent, {4, "Connection invalid"}},
      {platform::ErrIpcPeerRefused, {4, "Peer forbidden"}},
      {platform::ErrIpcClosed, {3, "Connection interrupted"}},
      {platform::ErrIpcMalformed, {4, std::string(kNonDictionaryResponse)}},
      {platform::ErrIpcNoResponseData, {2, std::string(kNoResponsePayload)}},
      {platform::ErrIpcTooLarge, {2, std::string(kNoResponsePayload)}},
      {platform::ErrIpcEndpointUnavailable, {4, std::string(kCouldNotConnect)}},
      {platform::ErrIpcRequirementUnusable, {4, std::string(kCouldNotConnect)}},
      {base::Error("recv: Input/output error"), {4, "Connection invalid"}},
  };
  for (const auto& c : cases) {
    auto bridge = Bridge(Answering(base::Fail(c.failure)));
    Replies replies;
    bridge->SendRequest(kCheck, replies.Next());
    const Outcome got = replies.Wait(0);
    EXPECT_FALSE(got.bytes) << c.failure.Text();
    EXPECT_EQ(got.error, c.want) << c.failure.Text();
  }
}

// "status.get" gets 2 s, everything else 12 s, from the time of the call.
TEST_F(XPCBridgeTest, TimeLimitFollowsTheOperation) {
  std::mutex mu;
  // Each entry is the call's deadline minus the time at the call, that is, the limit left when the
  // call began.
  std::vector<std::chrono::steady_clock::duration> limits;
  auto bridge = Bridge([&](const base::Context& ctx, const platform::IpcCallOptions&,
                           std::string_view) -> base::Result<std::string> {
    std::lock_guard lock(mu);
    limits.push_back(*ctx.Deadline() - std::chrono::steady_clock::now());
    return std::string("reply");
  });
  Replies replies;
  // Only a well-formed object whose operation is status.get gets 2 s; text that is not JSON, an
  // array, and broken JSON naming status.get all get 12 s.
  const std::string requests[] = {kStatus, kCheck, "not json", R"([{"operation":"status.get"}])",
                                  R"({"operation":"status.get","x":[1,}])"};
  for (size_t i = 0; i < std::size(requests); ++i) {
    bridge->SendRequest(requests[i], replies.Next());
    // Waiting for each reply keeps the entries of limits in the order of requests.
    replies.Wait(i);
  }
  ASSERT_EQ(limits.size(), 5u);
  // The lower bounds leave room for the time between the bridge starting its timer and the call
  // running.
  EXPECT_GT(limits[0], 1500ms);
  EXPECT_LE(limits[0], 2s);
  for (size_t i = 1; i < limits.size(); ++i) {
    EXPECT_GT(limits[i], 11s) << requests[i];
    EXPECT_LE(limits[i], 12s) << requests[i];
  }
}

// Silence ends in the timer's error; a reply after the timer is never
// delivered, and the reply block runs once.
TEST_F(XPCBridgeTest, TimerAndLateReply) {
  auto silent = Bridge([](const base::Context& ctx, const platform::IpcCallOptions&,
                          std::string_view) -> base::Result<std::string> {
    // Blocks until the context ends and returns its error; a deadline becomes code 3 with
    // kTimedOut.
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  });
  Replies replies;
  const auto start = std::chrono::steady_clock::now();
  silent->SendRequest(kStatus, replies.Next());
  EXPECT_EQ(replies.Wait(0).error, (BridgeError{3, std::string(kTimedOut)}));
  // The reply came no sooner than the 2 s status limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);

  // A call that ignores its context and answers after the limit.
  auto late = Bridge([](const base::Context& ctx, const platform::IpcCallOptions&,
                        std::string_view) -> base::Result<std::string> {
    ctx.Wait();
    // Answers 50 ms after the deadline; the bridge still reports the timeout.
    std::this_thread::sleep_for(50ms);
    return std::string("late reply");
  });
  Replies late_replies;
  late->SendRequest(kStatus, late_replies.Next());
  const Outcome got = late_replies.Wait(0);
  EXPECT_FALSE(got.bytes);
  EXPECT_EQ(got.error, (BridgeError{3, std::string(kTimedOut)}));
  late.reset();  // joins the request thread
  // Joining the request thread let the late answer finish, and the reply block still ran once.
  EXPECT_EQ(late_replies.Count(), 1u);
}

// Invalidate cancels every open request, which then replies "Connection
// invalid"; requests sent afterwards go on as before.
TEST_F(XPCBridgeTest, InvalidateCancelsWhatIsOpen) {
  std::atomic<int> waiting{0};
  auto bridge = Bridge([&](const base::Context& ctx, const platform::IpcCallOptions&,
                           std::string_view request) -> base::Result<std::string> {
    if (request == kStatus) return std::string("answered");
    ++waiting;
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  });
  Replies replies;
  for (int i = 0; i < 3; ++i) bridge->SendRequest(kCheck, replies.Next());
  // Polls for up to about 3 s until all three calls block, so Invalidate finds them open.
  for (int i = 0; i < 3000 && waiting < 3; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(waiting, 3);
  EXPECT_EQ(bridge->ActiveConnections(), 3u);
  bridge->Invalidate();
  // Invalidate takes the requests out of the count at once, before their threads reply.
  EXPECT_EQ(bridge->ActiveConnections(), 0u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(replies.Wait(i).error, (BridgeError{4, "Connection invalid"}));
  }
  // After Invalidate the bridge accepts and completes new requests.
  bridge->SendRequest(kStatus, replies.Next());
  EXPECT_EQ(replies.Wait(3).bytes, "answered");
  EXPECT_EQ(replies.Count(), 4u);
}

// The same sends made on the calling thread.
TEST_F(XPCBridgeTest, ExchangeOnTheCallingThread) {
  std::atomic<bool> waiting{false};
  auto bridge = Bridge([&](const base::Context& ctx, const platform::IpcCallOptions& options,
                           std::string_view request) -> base::Result<std::string> {
    // The requirement comes back as the reply bytes, so the test reads which requirement each kind
    // of send used.
    if (request == kStatus) return options.requirement;
    if (request == kCheck) return base::Fail(platform::ErrIpcPeerRefused);
    waiting = true;
    ctx.Wait();
    return base::Fail(ctx.Err().error());
  });
  BridgeOutcome got = bridge->Exchange(kStatus, false);
  EXPECT_EQ(got.bytes, kPinned);
  got = bridge->Exchange(kStatus, true);
  EXPECT_EQ(got.bytes, std::string(kServiceRequirement));
  EXPECT_EQ(bridge->Exchange(kCheck, false).error, (BridgeError{4, "Peer forbidden"}));
  // The recovery refusal of a non-recovery operation reaches Exchange as its outcome.
  EXPECT_EQ(bridge->Exchange(kCheck, true).error,
            (BridgeError{4, std::string(kOlderServiceRefused)}));

  // Waits until the blocking call is under way and then invalidates it from another thread, while
  // Exchange waits on the main thread; the jthread is joined at the end of the test.
  std::jthread invalidator([&] {
    while (!waiting) std::this_thread::sleep_for(1ms);
    bridge->Invalidate();
  });
  EXPECT_EQ(bridge->Exchange(R"({"operation":"x"})", false).error,
            (BridgeError{4, "Connection invalid"}));
  EXPECT_EQ(bridge->ActiveConnections(), 0u);
}

// Many requests at once, from many threads, each with exactly one reply;
// the bridge joins what it started.
TEST_F(XPCBridgeTest, ConcurrentSendsEachReplyOnce) {
  auto bridge = Bridge(
      [](const base::Context&, const platform::IpcCallOptions&,
         std::string_view request) -> base::Result<std::string> { return std::string(request); });
  Replies replies;
  {
    // Leaving the block joins all eight senders, so all 200 sends have been made before waiting.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 25; ++i) bridge->SendRequest(kStatus, replies.Next());
      });
    }
  }
  // Eight threads of 25 sends give 200 replies; index 199 is the last.
  EXPECT_EQ(replies.Wait(199).bytes, kStatus);
  bridge.reset();
  // Destroying the bridge joins every request thread, and no send replied twice.
  EXPECT_EQ(replies.Count(), 200u);
}

}  // namespace
}  // namespace parvel::app::service_client
