// Pairing from the tray, and the dashboard once paired: the staged service
// pointed at a fake control plane, the tray driven under Xvfb as a person
// would, a browser stub that logs the address it was asked to open and what
// the clipboard held then.
#include <string>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/e2e/tray_driving.h"

namespace parvel::e2e {
namespace {

using namespace std::chrono_literals;

class TrayPairingE2ETest : public ControlPlaneE2ETest {
 protected:
  void SetUp() override {
    ControlPlaneE2ETest::SetUp();
    if (IsSkipped()) return;
    fakes::ControlPlaneOptions options;
    options.next_sync_seconds = 2;  // a revocation is seen within seconds
    StartFake(options);
    SeedReceiverPort();  // the dashboard's test restarts the service
    StartService();
    browser_log_ = dir_ + "/browser.log";
    const std::string stub = dir_ + "/browser";
    ASSERT_TRUE(base::WriteFileAtomic(stub,
                                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_log_ +
                                          "'\n{ xclip -o -selection clipboard; echo; } >> '" +
                                          browser_log_ + ".clipboard'\n",
                                      {.mode = 0755}));
    env_.push_back("BROWSER=" + stub);
    // A sanitizer build reports leaks of the libraries the tray loads too.
    env_.push_back(TrayLsanOptions());
  }

  // The driver under Xvfb with these steps.
  std::unique_ptr<Child> Drive(std::vector<std::string> steps) {
    return Start("/usr/bin/xvfb-run", DriverArguments(std::move(steps)));
  }
  // Lets the driver past its step "file:NAME".
  void Signal(const std::string& name) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/" + name, "", {.mode = 0600}));
  }

  std::string browser_log_;
};

TEST_F(TrayPairingE2ETest, CodeCopiedBrowserOpenedAndApproved) {
  std::unique_ptr<Child> driver = Drive(
      {"wait:Welcome to Parvel Desktop APP", "press:Sign in", "wait:Connect your workspace",
       "wait:Expires in", "press:Copy code & open browser", "wait:Open browser again",
       "file:" + dir_ + "/approved", "wait:Parvel Desktop APP is observing", "wait:Observing"});

  // The browser opened once; then the user approves at the control plane.
  ASSERT_TRUE(Await([&] { return base::Exists(browser_log_).value_or(false); }, kDriverPace))
      << Seen(*driver);
  const auto pairing = fake_->LastPairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(fake_->Approve(pairing->id));
  Signal("approved");
  ExpectDone(*driver);

  EXPECT_EQ(base::ReadFileNoFollow(browser_log_).value_or(""),
            "https://control-plane.example/daemon/connect\n");
  EXPECT_EQ(base::ReadFileNoFollow(browser_log_ + ".clipboard").value_or(""),
            pairing->user_code + "\n");
  const std::string shown = driver->Stdout();
  for (const std::string& text : {"\"" + pairing->user_code + "\"", std::string("\"PAIRING CODE\""),
                                  std::string("{\"text\":\"Confirming\u2026\",\"enabled\":false}"),
                                  std::string("\"Ada Lovelace \u00b7 Example Org\"")}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
}

TEST_F(TrayPairingE2ETest, RevokedThenReleasedPairsAgain) {
  const std::string installation = PairAndConnect();
  ASSERT_FALSE(installation.empty());
  const auto first = fake_->LastPairing();
  std::unique_ptr<Child> driver = Drive(
      {"wait:Observing", "file:" + dir_ + "/revoked", "reopen", "wait:Reconnect this device",
       "wait:Existing local data remains attributed to the previous installation.",
       "file:" + dir_ + "/released", "reopen", "press:Start new pairing", "wait:PAIRING CODE"});
  ASSERT_TRUE(Shows(*driver, "Observing")) << Seen(*driver);
  ASSERT_TRUE(fake_->Revoke(installation));
  AwaitState("revoked");
  Signal("revoked");
  ASSERT_TRUE(Shows(*driver, "Existing local data")) << Seen(*driver);
  ASSERT_TRUE(fake_->AllowReassignment(installation));
  Signal("released");
  ExpectDone(*driver);
  EXPECT_TRUE(ShowsButtons(*driver, "Existing local data",
                           R"("buttons":[{"text":"Check for updates","enabled":true}])"));
  EXPECT_NE(fake_->LastPairing()->id, first->id);
}

TEST_F(TrayPairingE2ETest, AnExpiredCodeOffersOnlyANewPairing) {
  std::unique_ptr<Child> driver =
      Drive({"wait:Welcome to Parvel Desktop APP", "press:Sign in", "wait:PAIRING CODE",
             "file:" + dir_ + "/expired", "wait:This pairing code expired",
             "press:Start new pairing", "wait:PAIRING CODE"});
  ASSERT_TRUE(Shows(*driver, "PAIRING CODE")) << Seen(*driver);
  const auto first = fake_->LastPairing();
  ASSERT_TRUE(first);
  ASSERT_TRUE(fake_->Expire(first->id));
  Signal("expired");
  ExpectDone(*driver);
  EXPECT_TRUE(ShowsButtons(*driver, "This pairing code expired",
                           R"("buttons":[{"text":"Start new pairing","enabled":true},{"text":"Check for updates","enabled":true}])"));
  EXPECT_NE(fake_->LastPairing()->id, first->id);
}

TEST_F(TrayPairingE2ETest, DashboardConfiguresCodex) {
  // A Codex command line on the user's PATH, found by the service's
  // discovery; Codex never ran, so there is no ~/.codex yet.
  const std::string codex = home_ + "/.local/bin/codex";
  ASSERT_TRUE(base::MakeDirs(base::ParentDir(codex), 0755));
  ASSERT_TRUE(
      base::WriteFileAtomic(codex, "#!/bin/sh\necho 'codex-cli 0.172.0'\n", {.mode = 0755}));
  ASSERT_FALSE(PairAndConnect().empty());
  // The service is stopped once the app awaits no answer from it. Stopped,
  // it takes the dashboard to its outage recovery, whose sign-out fails;
  // started again, it brings the observing dashboard back.
  std::unique_ptr<Child> driver =
      Drive({"wait:Parvel Desktop APP is observing", "press:Refresh connectors",
             "wait:Connector refresh complete.", "press:Configure",
             "wait:Codex configured. Restart it so Parvel can begin observing it.",
             "wait:Restart Codex to finish", "press:View instructions",
             "wait:end active Codex CLI sessions, then reopen the surface you use.", "idle",
             "touch:" + dir_ + "/idle", "file:" + dir_ + "/stopped",
             "wait:cannot reach the local Service right now.", "press:Sign out", "press:Sign out",
             "reopen", "wait:Sign out failed. Check the local Service and try again.",
             "file:" + dir_ + "/restarted", "--expect-status", "reporting",
             "press:Refresh connectors", "wait:Connector refresh complete."});
  ASSERT_TRUE(Await([&] { return base::Exists(dir_ + "/idle").value_or(false); }, kDriverPace))
      << Seen(*driver);
  const std::string log = service_->Stderr();
  StopService();
  Signal("stopped");
  ASSERT_TRUE(Shows(*driver, "Sign out failed.")) << Seen(*driver);
  StartService();
  Signal("restarted");
  ExpectDone(*driver);

  // The service previewed, then applied.
  const size_t preview = log.find(R"("operation":"connector.configure.preview")");
  EXPECT_NE(preview, std::string::npos) << log;
  EXPECT_NE(log.find(R"("operation":"connector.configure.apply")", preview), std::string::npos)
      << log;

  // The rows after the first refresh: the one "Configure", beside Codex's
  // "Not configured".
  const std::string shown = driver->Stdout();
  const size_t first = shown.find("Connector refresh complete.");
  ASSERT_NE(first, std::string::npos);
  const std::string line =
      shown.substr(0, shown.find('\n', first))
          .substr(shown.rfind('\n', first) == std::string::npos ? 0 : shown.rfind('\n', first) + 1);
  const std::string configure = R"({"text":"Configure","enabled":true})";
  const size_t at = line.find(configure);
  EXPECT_NE(at, std::string::npos) << line;
  EXPECT_EQ(line.find(configure, at + 1), std::string::npos) << line;
  EXPECT_NE(line.find(R"("Codex","Governance observation","Not configured","Configure")"),
            std::string::npos)
      << line;
  for (const char* text : {"\"Codex\",\"Governance observation\",\"Not configured\"",
                           "\"Claude Code\"", "\"GitHub Copilot\""}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  }
  // Made with its folder, both owner-only.
  const auto toml = base::ReadFileNoFollow(home_ + "/.codex/config.toml");
  ASSERT_TRUE(toml);
  EXPECT_NE(toml->find("[otel]"), std::string::npos) << *toml;
  EXPECT_EQ(ModeOf(home_ + "/.codex/config.toml"), 0600u);
  EXPECT_EQ(ModeOf(home_ + "/.codex"), 0700u);
}

TEST_F(TrayPairingE2ETest, AControlPlaneOutageKeepsTheConnectionUntilSignedOut) {
  ASSERT_FALSE(PairAndConnect().empty());
  const std::string recovery =
      "Parvel Desktop APP cannot reach the local Service right now. Your existing workspace "
      "connection is preserved.";
  std::unique_ptr<Child> driver =
      Drive({"wait:Parvel Desktop APP is observing", "file:" + dir_ + "/outage", "reopen",
             "wait:Temporarily unavailable", "wait:" + recovery, "press:Sign out", "press:Sign out",
             "reopen", "wait:Observation is paused"});
  ASSERT_TRUE(Shows(*driver, "Parvel Desktop APP is observing")) << Seen(*driver);
  // Every policy sync from now on is answered 503: the service reports
  // itself unavailable and keeps its binding.
  fake_->StartOutage(fakes::kPolicySyncPath, {503, R"({"code":"unavailable"})"});
  AwaitState("unavailable");
  Signal("outage");
  ExpectDone(*driver);

  // The recovery screen still names the user, and offers both ways on.
  EXPECT_TRUE(ShowsButtons(
      *driver, recovery,
      R"("buttons":[{"text":"Try again","enabled":true},{"text":"Sign out","enabled":true},)"
      R"({"text":"Check for updates","enabled":true}])"));
  EXPECT_NE(driver->Stdout().find("\"Ada Lovelace \u00b7 Example Org\""), std::string::npos);
  EXPECT_EQ(Text(Call("onboarding.status"), "login_state"), "signed_out");
}

}  // namespace
}  // namespace parvel::e2e
