#include "app/screens/onboarding_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/screens/product_status.h"
#include "app/screens/root_routing.h"
#include "app/screens/system_browser.h"
#include "app/screens/testing/scripted_onboarding_client.h"

namespace parvel::app::screens {
namespace {

using namespace std::chrono_literals;
using Op = OnboardingOperation;
using Reply = OnboardingClient::Reply;
using service_client::ServiceClientError;
using service_client::ServiceError;

using testing::StatusOf;

OnboardingStatusProjection Pending(std::string code = "K7M2Q-9XW4T") {
  OnboardingStatusProjection status = StatusOf("signed_out", "pending");
  status.user_code = std::move(code);
  status.verification_uri = "https://pair.example.com/device";
  status.expires_at = "2026-12-14T10:05:00Z";
  return status;
}

Reply Typed(std::string code, std::string recovery) {
  return std::unexpected(
      ServiceClientError::Typed(ServiceError{std::move(code), std::move(recovery)}));
}
Reply NoAnswer() { return std::unexpected(ServiceClientError::Interrupted()); }

// A model on virtual time over a scripted service, with a browser and a
// clipboard that record what they are asked.
struct OnboardingModelTest : ::testing::Test {
  shell::ManualExecutor executor;
  std::shared_ptr<testing::ScriptedOnboardingClient> client =
      std::make_shared<testing::ScriptedOnboardingClient>();
  std::vector<std::string> opened, copied;
  std::function<void()> on_dismissed;
  int dismissed = 0;
  bool opener_fails = false, copier_fails = false;
  OnboardingModel model{executor, client,
                        [this](const std::string& url, std::function<void()> dismissed_callback)
                            -> base::Result<OnboardingModel::CloseBrowser> {
                          if (opener_fails) return base::Fail(ErrLaunchFailed);
                          opened.push_back(url);
                          on_dismissed = std::move(dismissed_callback);
                          return OnboardingModel::CloseBrowser([this] { ++dismissed; });
                        },
                        [this](const std::string& code) -> base::Status {
                          if (copier_fails) return base::Fail(ErrClipboardWriteFailed);
                          copied.push_back(code);
                          return base::Ok();
                        }};

  void Run(shell::Task<> task) {
    model.Spawn(std::move(task));
    executor.RunDue();
  }
  // Answers every request at once with what the service holds.
  void ServiceHolds(Reply reply) {
    client->replies = [reply](Op) { return std::optional<Reply>(reply); };
  }
  void Answer(Reply reply) {
    ASSERT_GT(client->Waiting(), 0u);
    client->Answer(std::move(reply));
    executor.RunDue();
  }
  // The model past its first status, showing status; nothing waits.
  void Settle(OnboardingStatusProjection status) {
    if (model.IsResolvingInitialStatus().Get()) {
      ServiceHolds(StatusOf("signed_out", "signed_out"));
      Run(model.Refresh());
    }
    ServiceHolds(status);
    Run(model.Refresh());
    client->replies = nullptr;
    client->asked.clear();
  }
};

TEST_F(OnboardingModelTest, FirstStatusRetriedThreeTimesASecondAfterEachAttempt) {
  Run(model.Refresh());
  // Refreshes asked for meanwhile (the popover shown, the screen appearing)
  // join the start-up attempts: they ask nothing and end with them.
  int joined_ended = 0;
  const auto join = [](OnboardingModel& m, int& ended) -> shell::Task<> {
    co_await m.Refresh();
    ++ended;
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(client->Waiting(), 1u);
    executor.Advance(300ms);  // the attempt takes its time
    EXPECT_TRUE(model.IsResolvingInitialStatus().Get());
    Answer(NoAnswer());
    if (attempt == 3) break;
    Run(join(model, joined_ended));
    executor.Advance(500ms);
    Run(join(model, joined_ended));
    executor.Advance(499ms);
    EXPECT_EQ(client->asked.size(), static_cast<size_t>(attempt + 1));
    EXPECT_EQ(joined_ended, 0);
    executor.Advance(1ms);
  }
  EXPECT_FALSE(model.IsResolvingInitialStatus().Get());
  EXPECT_EQ(joined_ended, 6);
  EXPECT_EQ(model.CurrentStatus(), [] {
    OnboardingStatusProjection made_up = StatusOf("signed_out", "failed", "LOGIN_UNAVAILABLE");
    made_up.recovery = "retry_pairing";
    return made_up;
  }());
  EXPECT_EQ(model.ErrorCode().Get(), "unavailable");
  executor.Advance(10s);
  EXPECT_EQ(client->asked.size(), 4u);
}

TEST_F(OnboardingModelTest, SettledAndUnsettledFirstAnswers) {
  client->replies = [n = 0](Op) mutable {
    return std::optional<Reply>(n++ == 0 ? StatusOf("signed_out", "signed_out", "PAIRING_CANCELLED")
                                         : StatusOf("signed_out", "signed_out"));
  };
  Run(model.Refresh());
  EXPECT_TRUE(model.IsResolvingInitialStatus().Get());
  executor.Advance(1s);
  EXPECT_FALSE(model.IsResolvingInitialStatus().Get());
  EXPECT_EQ(model.Phase(model.CurrentStatus()), OnboardingPhase::kWelcome);
  executor.Advance(10s);
  EXPECT_EQ(client->asked.size(), 2u);  // no polling once settled
}

TEST_F(OnboardingModelTest, AnActionOvertakesARefresh) {
  Settle(StatusOf("signed_out", "signed_out"));
  for (Reply late : {Reply(StatusOf("enabled", "connected")), NoAnswer()}) {
    Run(model.Refresh());
    Run(model.Start());
    ASSERT_EQ(client->asked.back(), Op::kStart);
    client->Answer(std::move(late));  // the refresh's answer
    executor.RunDue();
    EXPECT_EQ(model.CurrentStatus(), StatusOf("signed_out", "signed_out"));
    EXPECT_FALSE(model.ErrorCode().Get());
    EXPECT_FALSE(model.HasRetainedBinding());
    EXPECT_TRUE(model.IsInteracting());  // the start is under way
    Answer(StatusOf("signed_out", "signed_out"));
    EXPECT_FALSE(model.IsInteracting());
  }
}

TEST_F(OnboardingModelTest, StartPollsUntilPairedAndKeepsTheBinding) {
  Settle(StatusOf("signed_out", "signed_out"));
  ServiceHolds(Pending());
  Run(model.Start());
  EXPECT_EQ(model.Phase(model.CurrentStatus()), OnboardingPhase::kAwaitingConfirmation);
  executor.Advance(3s);
  EXPECT_EQ(client->asked, (std::vector<Op>{Op::kStart, Op::kStatus, Op::kStatus, Op::kStatus}));

  OnboardingStatusProjection bound = StatusOf("enabled", "bound");
  bound.user_display_name = "Ada Lovelace";
  ServiceHolds(bound);
  executor.Advance(1s);
  EXPECT_EQ(model.Phase(model.CurrentStatus()), OnboardingPhase::kPaired);
  EXPECT_TRUE(model.HasRetainedBinding());
  executor.Advance(5s);
  EXPECT_EQ(client->asked.size(), 5u);  // polling ended with the phase

  ServiceHolds(StatusOf("signed_out", "signed_out"));
  EXPECT_TRUE(*[&] {
    auto result = std::make_shared<bool>(false);
    model.Spawn([](OnboardingModel& m, std::shared_ptr<bool> out) -> shell::Task<> {
      *out = co_await m.SignOut();
    }(model, result));
    executor.RunDue();
    return result;
  }());
  EXPECT_EQ(model.Phase(model.CurrentStatus()), OnboardingPhase::kSignedOutRetained);
}

TEST_F(OnboardingModelTest, FailuresBecomeStatusesAndErrorCodes) {
  Settle(StatusOf("signed_out", "signed_out"));

  // A start refused while the service holds its own failed status: adopted.
  client->replies = [](Op op) {
    return std::optional<Reply>(op == Op::kStart
                                    ? Typed("pairing_conflict", "retry")
                                    : Reply(StatusOf("signed_out", "failed", "PAIRING_CONFLICT")));
  };
  Run(model.Start());
  EXPECT_EQ(client->asked, (std::vector<Op>{Op::kStart, Op::kStatus}));
  EXPECT_EQ(model.CurrentStatus(), StatusOf("signed_out", "failed", "PAIRING_CONFLICT"));
  EXPECT_EQ(model.ErrorCode().Get(), "PAIRING_CONFLICT");

  // Not a failed status: the model makes one of the error.
  client->replies = [](Op op) {
    return std::optional<Reply>(op == Op::kStart ? Typed("pairing_conflict", "retry")
                                                 : Reply(StatusOf("signed_out", "signed_out")));
  };
  Run(model.Start());
  OnboardingStatusProjection made_up = StatusOf("signed_out", "failed", "pairing_conflict");
  made_up.recovery = "retry";
  EXPECT_EQ(model.CurrentStatus(), made_up);
  EXPECT_EQ(model.ErrorCode().Get(), "pairing_conflict");

  // A cancel answered with nothing.
  ServiceHolds(NoAnswer());
  Run(model.Cancel());
  EXPECT_EQ(model.CurrentStatus().reason_code, "LOGIN_UNAVAILABLE");
  EXPECT_EQ(model.ErrorCode().Get(), "unavailable");

  // A failed sign-out leaves the status; a second one meanwhile asks
  // nothing.
  const OnboardingStatusProjection before = model.CurrentStatus();
  client->replies = nullptr;
  client->asked.clear();
  std::vector<bool> results;
  const auto sign_out = [](OnboardingModel& m, std::vector<bool>& out) -> shell::Task<> {
    out.push_back(co_await m.SignOut());
  };
  Run(sign_out(model, results));
  Run(sign_out(model, results));
  EXPECT_EQ(results, std::vector<bool>{false});
  Run(model.Refresh());  // nothing asked in the middle of a sign-out
  EXPECT_EQ(client->asked, std::vector<Op>{Op::kSignOut});
  Answer(Typed("network_unavailable", "retry"));
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_EQ(model.CurrentStatus(), before);
  EXPECT_EQ(model.ErrorCode().Get(), "network_unavailable");
}

// A device with a binding whose service cannot be reached is out of reach
// for now, never a failed pairing: the dashboard's recovery, not "Start a
// new pairing". Without a binding the failure stays the pairing's.
TEST_F(OnboardingModelTest, AnUnreachableServiceIsAnOutageForABoundDevice) {
  OnboardingStatusProjection bound = StatusOf("enabled", "bound");
  bound.organization_name = "Example Org";
  bound.user_display_name = "Ada Lovelace";
  OnboardingStatusProjection confirmed = StatusOf("signed_out", "signed_out");
  confirmed.last_confirmed_at = "2026-12-14T10:00:00Z";
  const struct {
    const char* name;
    Reply failure;
    bool out_of_reach;
  } failures[] = {
      {"no answer", NoAnswer(), true},
      {"transport", std::unexpected(ServiceClientError::Transport(2, "no socket")), true},
      {"agent_unavailable", Typed("agent_unavailable", "retry"), true},
      {"agent_unreachable", Typed("agent_unreachable", "retry"), true},
      {"another version", std::unexpected(ServiceClientError::IncompatibleVersion()), false},
      {"the service's own error", Typed("network_unavailable", "retry"), false},
  };
  const shell::BackgroundServiceState enabled = shell::BackgroundServiceState::Enabled();
  for (const auto& f : failures) {
    for (const OnboardingStatusProjection& before : {bound, confirmed}) {
      SCOPED_TRACE(std::string(f.name) + " after " + before.state);
      OnboardingModel m(executor, client, nullptr, nullptr);
      ProductPresentationModel presentation;
      ServiceHolds(before);
      m.Spawn(m.Refresh());
      executor.RunDue();
      presentation.Update(m.CurrentStatus(), enabled);
      ServiceHolds(f.failure);
      m.Spawn(m.Refresh());
      executor.RunDue();
      presentation.Update(m.CurrentStatus(), enabled);
      EXPECT_EQ(m.ServiceUnreachable(), f.out_of_reach);
      const RootScreen screen = ChooseRootScreen(enabled, m, presentation.CurrentStatus());
      if (f.out_of_reach) {
        EXPECT_EQ(m.CurrentStatus().state, "unavailable");
        EXPECT_EQ(m.CurrentStatus().login_state, before.login_state);
        EXPECT_EQ(presentation.CurrentStatus().kind, ProductStatusKind::kTemporarilyUnavailable);
        EXPECT_EQ(screen.name, kRecoveryScreenName);
        // The names of a reporting device stay in the header.
        if (before.state == "bound") {
          EXPECT_EQ(presentation.CurrentStatus().user, "Ada Lovelace");
        }
      } else {
        EXPECT_EQ(m.CurrentStatus().state, "failed");
        EXPECT_NE(screen.name, kRecoveryScreenName);
      }
      // The service answers again: what it says shows.
      ServiceHolds(before);
      m.Spawn(m.Refresh());
      executor.RunDue();
      EXPECT_FALSE(m.ServiceUnreachable());
      EXPECT_EQ(m.CurrentStatus(), before);
    }
  }

  // Without a binding the pairing failed, as before.
  Settle(StatusOf("signed_out", "signed_out"));
  ServiceHolds(NoAnswer());
  Run(model.Refresh());
  EXPECT_TRUE(model.ServiceUnreachable());
  EXPECT_EQ(model.CurrentStatus().reason_code, "LOGIN_UNAVAILABLE");
  EXPECT_EQ(model.Phase(model.CurrentStatus()), OnboardingPhase::kPairingFailed);
}

TEST_F(OnboardingModelTest, OneRefreshAtATime) {
  Settle(StatusOf("enabled", "bound"));
  int ended = 0;
  const auto refresh = [](OnboardingModel& m, int& count) -> shell::Task<> {
    co_await m.Refresh();
    ++count;
  };
  for (int i = 0; i < 3; ++i) Run(refresh(model, ended));
  EXPECT_EQ(client->asked, std::vector<Op>{Op::kStatus});
  EXPECT_EQ(ended, 0);
  Answer(StatusOf("enabled", "connected"));
  EXPECT_EQ(ended, 3);
  Run(model.Refresh());  // a new one asks again
  EXPECT_EQ(client->asked.size(), 2u);
}

TEST_F(OnboardingModelTest, RevokedAsksWhetherTheDeviceMayBePairedAgain) {
  OnboardingStatusProjection revoked = StatusOf("enabled", "revoked");
  // A reassignment answer that is no longer a revocation is dropped.
  client->replies = [&](Op op) {
    return std::optional<Reply>(op == Op::kStatus ? revoked : StatusOf("signed_out", "signed_out"));
  };
  Run(model.Refresh());
  EXPECT_EQ(client->asked, (std::vector<Op>{Op::kStatus, Op::kReassignmentStatus}));
  EXPECT_EQ(model.CurrentStatus(), revoked);

  // Not released: rebind sends nothing.
  client->asked.clear();
  Run(model.Rebind());
  EXPECT_TRUE(client->asked.empty());

  // A failed check shows the made-up revocation, without an error code.
  client->replies = [&](Op op) {
    return std::optional<Reply>(op == Op::kStatus ? Reply(revoked) : NoAnswer());
  };
  Run(model.Refresh());
  EXPECT_EQ(model.CurrentStatus().reason_code, "DEVICE_REASSIGNMENT_STATUS_UNAVAILABLE");
  EXPECT_EQ(model.CurrentStatus().recovery, "administrator_action_required");
  EXPECT_FALSE(model.ErrorCode().Get());

  // Released: rebind, then a fresh start, also when pressed in the middle
  // of a refresh. The status answer never knows of the release: until the
  // reassignment answer comes, the released status stands.
  OnboardingStatusProjection released =
      StatusOf("enabled", "revoked", "DEVICE_REASSIGNMENT_ALLOWED", "pair_again");
  released.reassignment_allowed = true;
  client->replies = [&](Op op) {
    return std::optional<Reply>(op == Op::kStatus ? revoked : released);
  };
  Run(model.Refresh());
  EXPECT_EQ(model.CurrentStatus(), released);
  client->replies = [&](Op op) -> std::optional<Reply> {
    switch (op) {
      case Op::kStatus:
        return revoked;
      case Op::kRebind:
        return StatusOf("signed_out", "signed_out");
      case Op::kStart:
        return Pending();
      default:
        return std::nullopt;  // the reassignment question waits
    }
  };
  Run(model.Refresh());
  EXPECT_EQ(client->Waiting(), 1u);
  EXPECT_EQ(model.CurrentStatus(), released);
  client->asked.clear();
  Run(model.Rebind());
  EXPECT_EQ(client->asked, (std::vector<Op>{Op::kRebind, Op::kStart}));
  EXPECT_EQ(model.CurrentStatus(), Pending());
  Answer(released);  // overtaken: dropped
  EXPECT_EQ(model.CurrentStatus(), Pending());
}

TEST_F(OnboardingModelTest, CopyAndOpen) {
  // Outside a pairing, or without a code.
  Settle(StatusOf("signed_out", "signed_out"));
  model.CopyCodeAndOpenCurrentVerification();
  EXPECT_EQ(model.ErrorCode().Get(), "pairing_code_unavailable");
  Settle(Pending(""));
  model.CopyCodeAndOpenCurrentVerification();
  EXPECT_EQ(model.ErrorCode().Get(), "pairing_code_unavailable");

  // An address that fails the check; a copier that fails.
  OnboardingStatusProjection plain_http = Pending();
  plain_http.verification_uri = "http://pair.example.com/device";
  Settle(plain_http);
  model.CopyCodeAndOpenCurrentVerification();
  EXPECT_EQ(model.ErrorCode().Get(), "browser_open_failed");
  Settle(Pending());
  copier_fails = true;
  model.CopyCodeAndOpenCurrentVerification();
  EXPECT_EQ(model.ErrorCode().Get(), "code_copy_failed");
  EXPECT_FALSE(model.HasCopiedCode().Get());
  copier_fails = false;

  // The local error survives the polls of the same pairing; a service code
  // does not.
  ServiceHolds(Pending());
  executor.Advance(2s);
  EXPECT_TRUE(client->asked.empty());  // a failed copy starts no polling

  // The opener fails after the copy: copied, the error, and polling.
  opener_fails = true;
  model.CopyCodeAndOpenCurrentVerification();
  EXPECT_EQ(copied, std::vector<std::string>{"K7M2Q-9XW4T"});
  EXPECT_TRUE(model.HasCopiedCode().Get());
  EXPECT_EQ(model.ErrorCode().Get(), "browser_open_failed");
  executor.Advance(1s);
  EXPECT_EQ(client->asked, std::vector<Op>{Op::kStatus});
  EXPECT_EQ(model.ErrorCode().Get(), "browser_open_failed");
  opener_fails = false;

  // Opened: the browser is tracked until the pairing completes.
  model.CopyCodeAndOpenCurrentVerification();
  EXPECT_EQ(opened, std::vector<std::string>{"https://pair.example.com/device"});
  EXPECT_FALSE(model.ErrorCode().Get());
  EXPECT_TRUE(model.IsInteracting());
  ServiceHolds(StatusOf("enabled", "connected"));
  executor.Advance(1s);
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(model.IsInteracting());
  // Its late close callback changes nothing.
  client->asked.clear();
  on_dismissed();
  executor.Advance(2s);
  EXPECT_TRUE(client->asked.empty());
  EXPECT_TRUE(model.HasCopiedCode().Get());
}

TEST_F(OnboardingModelTest, ANewCodeStopsWaitingForTheBrowser) {
  Settle(Pending());
  model.CopyCodeAndOpenCurrentVerification();
  ServiceHolds(Pending("NEW00-CODE1"));
  executor.Advance(1s);
  // The system browser is forgotten, not closed: an abandoned pairing
  // leaves the user interacting only through its phase.
  EXPECT_EQ(dismissed, 0);
  ServiceHolds(StatusOf("signed_out", "expired"));
  executor.Advance(1s);
  EXPECT_FALSE(model.IsInteracting());
  ServiceHolds(StatusOf("enabled", "connected"));
  Run(model.Refresh());
  EXPECT_EQ(dismissed, 0);

  // A browser that reports closing: the code is no longer copied, and the
  // status is asked again.
  Settle(Pending());
  model.CopyCodeAndOpenCurrentVerification();
  client->asked.clear();
  ServiceHolds(Pending());
  on_dismissed();
  EXPECT_FALSE(model.HasCopiedCode().Get());
  executor.RunDue();
  EXPECT_EQ(client->asked.front(), Op::kStatus);
}

TEST_F(OnboardingModelTest, ANewPollingLoopReplacesTheOld) {
  Settle(Pending());
  ServiceHolds(Pending());
  model.CopyCodeAndOpenCurrentVerification();
  executor.Advance(500ms);
  model.CopyCodeAndOpenCurrentVerification();  // restarts the loop
  EXPECT_EQ(dismissed, 1);                     // and closes the first browser
  executor.Advance(500ms);
  EXPECT_TRUE(client->asked.empty());
  executor.Advance(500ms);
  EXPECT_EQ(client->asked.size(), 1u);
  executor.Advance(3s);
  EXPECT_EQ(client->asked.size(), 4u);
}

TEST_F(OnboardingModelTest, AGoneModelDropsItsTasks) {
  auto executor = std::make_unique<shell::ManualExecutor>();
  auto client = std::make_shared<testing::ScriptedOnboardingClient>();
  auto model = std::make_unique<OnboardingModel>(*executor, client, nullptr, nullptr);
  model->Spawn(model->Refresh());
  executor->RunDue();
  model.reset();
  client->Answer(Pending());
  executor->Advance(5s);
  EXPECT_EQ(client->asked.size(), 1u);
}

}  // namespace
}  // namespace parvel::app::screens
