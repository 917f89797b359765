// Pairing from the tray: the staged service pointed at a fake control plane,
// the tray driven under Xvfb as a person would, a browser stub that logs the
// address it was asked to open and what the clipboard held then.
#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/service_fixture.h"

namespace parvel::e2e {
namespace {

using namespace std::chrono_literals;

class TrayPairingE2ETest : public ControlPlaneE2ETest {
 protected:
  void SetUp() override {
    ControlPlaneE2ETest::SetUp();
    if (IsSkipped()) return;
    StartFake();
    StartService();
    browser_log_ = dir_ + "/browser.log";
    const std::string stub = dir_ + "/browser";
    ASSERT_TRUE(base::WriteFileAtomic(
        stub,
        "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + browser_log_ +
            "'\n{ xclip -o -selection clipboard; echo; } >> '" + browser_log_ + ".clipboard'\n",
        {.mode = 0755}));
    env_.push_back("BROWSER=" + stub);
  }

  // Waits for path to exist (the driver's pace: generous).
  bool AwaitFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (base::Exists(path).value_or(false)) return true;
      std::this_thread::sleep_for(50ms);  // the stub runs in its own time
    }
    return false;
  }

  std::string browser_log_;
};

TEST_F(TrayPairingE2ETest, CodeCopiedBrowserOpenedAndApproved) {
  const std::string approved = dir_ + "/approved";
  std::unique_ptr<Child> driver =
      Start("/usr/bin/xvfb-run",
            {"-a", PARVEL_TRAY_DRIVER, "--timeout", "60", "wait:Welcome to Parvel Desktop APP",
             "press:Sign in", "wait:Connect your workspace", "wait:Expires in",
             "press:Copy code & open browser", "wait:Open browser again", "file:" + approved,
             "wait:Parvel Desktop APP is observing", "wait:Observing"});

  // The browser opened once; then the user approves at the control plane.
  ASSERT_TRUE(AwaitFile(browser_log_)) << driver->Stderr();
  const auto pairing = fake_->LastPairing();
  ASSERT_TRUE(pairing);
  ASSERT_TRUE(fake_->Approve(pairing->id));
  ASSERT_TRUE(base::WriteFileAtomic(approved, "", {.mode = 0600}));
  const std::optional<int> status = driver->Wait(120s);
  ASSERT_TRUE(status) << driver->Stderr();
  EXPECT_EQ(*status, 0) << driver->Stderr() << driver->Stdout();

  EXPECT_EQ(base::ReadFileNoFollow(browser_log_).value_or(""),
            "https://control-plane.example/daemon/connect\n");
  EXPECT_EQ(base::ReadFileNoFollow(browser_log_ + ".clipboard").value_or(""),
            pairing->user_code + "\n");
  const std::string shown = driver->Stdout();
  for (const std::string& text :
       {"\"" + pairing->user_code + "\"", std::string("\"PAIRING CODE\""),
        std::string("{\"text\":\"Confirming\u2026\",\"enabled\":false}"),
        std::string("\"Ada Lovelace \u00b7 Example Org\"")}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << "\n" << shown;
  }
}

}  // namespace
}  // namespace parvel::e2e
