/*
 * Drives CompleteUninstall through a fixture whose ports answer synchronously from scripted fields
 * and append each call to one log, so every test compares the exact order of steps. Run invokes
 * the operation once, with show and decide callbacks that log and answer at once, and returns the
 * run's result. The scheduler lock is a real flock on a file in a temporary folder, which lets
 * LockReleased check that each run lets it go. Reset restores the defaults between table cases,
 * while progress_ carries over between the runs within one test.
 */
#include "app/shell/uninstall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <deque>
#include <string>
#include <vector>

#include "internal/base/files.h"

namespace parvel::app::shell {
namespace {

using service_client::ServiceClient;
using service_client::ServiceClientError;
using service_client::ServiceError;
using service_client::ServiceRequest;
using service_client::ServiceResponse;
using Notice = ApplicationUninstallNotice;
using Decision = UninstallCleanupDecision;
using LockKind = updates::LockResult::Kind;

// A successful reply whose payload the run decodes into a preparation, with or without the
// administrator clean-up flag.
ServiceClient::Response Prepared(bool administrator) {
  ServiceResponse response;
  response.payload = administrator ? R"({"administrator_cleanup_required":true})"
                                   : R"({"administrator_cleanup_required":false})";
  return response;
}
// A typed service error with the given code and an empty message, the kind PreparationNotice
// matches by code.
ServiceClient::Response Refused(std::string code) {
  return std::unexpected(ServiceClientError::Typed(ServiceError{std::move(code), ""}));
}

// A scripted world: every port answers at once from its script and writes
// what it was asked into one log, so a test sees the order of steps.
class CompleteUninstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-uninstall");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    // The lock file lives in the per-test folder, so TearDown removes it with everything else.
    lock_path_ = tmp_ + "/Schedule.lock";
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  UninstallPorts Ports() {
    UninstallPorts p;
    p.recovering_service = [this] { return recovering_; };
    p.set_recovering_service = [this](bool v) {
      recovering_ = v;
      log_.push_back(v ? "recovering" : "recovered");
    };
    p.installation_canonical = [this] { return canonical_; };
    p.takes_part_in_background_updates = [this] { return channel_; };
    // Only kAcquired opens and flocks the file; busy and unsafe results carry an empty descriptor.
    p.acquire_schedule_lock = [this] {
      log_.push_back("lock");
      updates::LockResult result;
      result.kind = lock_kind_;
      if (lock_kind_ == LockKind::kAcquired) {
        result.fd = base::UniqueFd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(result.fd.get(), LOCK_EX | LOCK_NB), 0);
      }
      return result;
    };
    p.update_blocks = [this] { return update_blocks_; };
    // Checks each prepare request and records its id for the retry test, then answers with the
    // next scripted reply; an empty script fails the test.
    p.send = [this](const ServiceRequest& request, ServiceClient::Completion done) {
      EXPECT_EQ(request.operation, "application.uninstall.prepare");
      EXPECT_EQ(request.payload, "{}");
      EXPECT_EQ(request.protocol_version, 1u);
      request_ids_.push_back(request.request_id);
      log_.push_back("prepare");
      ASSERT_FALSE(replies_.empty());
      auto reply = replies_.front();
      replies_.pop_front();
      done(reply);
    };
    p.unregister_updater = [this](StatusCompletion done) {
      log_.push_back("updater");
      done(updater_fails_ ? base::Status(base::Fail("not unregistered")) : base::Ok());
    };
    p.unregister_service = [this](std::function<void(BackgroundServiceState)> done) {
      log_.push_back("service");
      done(service_after_);
    };
    // Reached only after a failed unregistration; its answer decides whether the preparation is
    // dropped.
    p.refresh_service_state = [this] {
      log_.push_back("refresh");
      return service_now_;
    };
    p.require_manual_removal = [this] { log_.push_back("manual"); };
    p.move_app_to_trash = [this]() -> base::Status {
      log_.push_back("trash app");
      if (app_trash_fails_) return base::Fail("read-only");
      return base::Ok();
    };
    // The run passes its held lock descriptor here, so a negative value would mean the workspace
    // step ran without the lock.
    p.trash_workspace = [this](int fd) -> base::Status {
      log_.push_back("trash workspace");
      EXPECT_GE(fd, 0);
      if (workspace_fails_) return base::Fail("journal left");
      return base::Ok();
    };
    return p;
  }

  // One run; answers its result (nullopt: it never finished).
  std::optional<bool> Run() {
    std::optional<bool> result;
    // Every port answers before returning, so the whole chain completes inside this call and
    // result is set unless the run stalls.
    CompleteUninstall(
        Ports(), progress_,
        [this](Notice n, std::function<void()> done) {
          log_.push_back(std::string("show ") + std::string(NoticeSnakeName(n)));
          done();
        },
        [this](Notice n, std::function<void(Decision)> done) {
          log_.push_back(std::string("decide ") + std::string(NoticeSnakeName(n)));
          EXPECT_FALSE(decisions_.empty());
          // An unscripted decision fails the expectation and then cancels, so the run still ends.
          Decision d = decisions_.empty() ? Decision::kCancel : decisions_.front();
          if (!decisions_.empty()) decisions_.pop_front();
          done(d);
        },
        [&result](bool r) { result = r; });
    return result;
  }

  void Reset() {
    recovering_ = false, canonical_ = true, channel_ = true, update_blocks_ = false;
    lock_kind_ = LockKind::kAcquired;
    replies_.clear();
    decisions_.clear();
    updater_fails_ = app_trash_fails_ = workspace_fails_ = false;
    service_after_ = service_now_ = BackgroundServiceState::NotRegistered();
    // A fresh progress matters here: a preparation kept from the previous case would skip the
    // prepare step.
    progress_ = std::make_shared<UninstallProgress>();
    request_ids_.clear();
    log_.clear();
  }

  // flock locks belong to the open file, so this second open conflicts with the run's descriptor
  // even within one process. The probe's own lock goes away when fd closes on return.
  bool LockReleased() {
    base::UniqueFd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  }

  std::string tmp_, lock_path_;
  bool recovering_ = false, canonical_ = true, channel_ = true, update_blocks_ = false;
  LockKind lock_kind_ = LockKind::kAcquired;
  std::deque<ServiceClient::Response> replies_;
  std::deque<Decision> decisions_;
  bool updater_fails_ = false, app_trash_fails_ = false, workspace_fails_ = false;
  BackgroundServiceState service_after_ = BackgroundServiceState::NotRegistered();
  BackgroundServiceState service_now_ = BackgroundServiceState::NotRegistered();
  std::shared_ptr<UninstallProgress> progress_ = std::make_shared<UninstallProgress>();
  std::vector<std::string> request_ids_;
  std::vector<std::string> log_;
};

using Log = std::vector<std::string>;

// The full path: the lock is taken before the recovering flag is set, and the flag is cleared only
// after the workspace is trashed.
TEST_F(CompleteUninstallTest, RemovesEverythingInOrderWithTheLockHeldThroughout) {
  replies_ = {Prepared(false)};
  EXPECT_EQ(Run(), true);
  EXPECT_EQ(log_, (Log{"lock", "recovering", "prepare", "updater", "service", "trash app",
                       "trash workspace", "recovered"}));
  EXPECT_TRUE(LockReleased());
  EXPECT_FALSE(recovering_);
}

TEST_F(CompleteUninstallTest, EachFailureStopsOnItsNoticeAndReleasesTheLock) {
  struct Case {
    const char* name;
    std::function<void(CompleteUninstallTest&)> arrange;
    std::optional<bool> result;
    Log log;
  };
  // The early refusals log nothing. The lock failures and the blocked update show their notice
  // without ever setting the recovering flag, so "recovered" is absent from their logs.
  const Case cases[] = {
      {"a recovery runs", [](auto& t) { t.recovering_ = true; }, false, {}},
      {"not canonical", [](auto& t) { t.canonical_ = false; }, false, {}},
      {"lock busy",
       [](auto& t) { t.lock_kind_ = LockKind::kBusy; },
       false,
       {"lock", "show updater_stop_failed"}},
      {"lock unsafe",
       [](auto& t) { t.lock_kind_ = LockKind::kUnsafe; },
       false,
       {"lock", "show updater_stop_failed"}},
      {"update in flight",
       [](auto& t) { t.update_blocks_ = true; },
       false,
       {"lock", "show updater_stop_failed"}},
      {"cleanup failed, cancel",
       [](auto& t) {
         t.replies_ = {Refused("uninstall_connector_cleanup_failed")};
         t.decisions_ = {Decision::kCancel};
       },
       false,
       {"lock", "recovering", "prepare", "decide connector_cleanup_failed", "recovered"}},
      {"updater stays",
       [](auto& t) {
         t.replies_ = {Prepared(false)};
         t.updater_fails_ = true;
       },
       false,
       {"lock", "recovering", "prepare", "updater", "show updater_stop_failed", "recovered"}},
      {"service stays",
       [](auto& t) {
         t.replies_ = {Prepared(false)};
         t.service_after_ = t.service_now_ = BackgroundServiceState::Registering();
       },
       false,
       {"lock", "recovering", "prepare", "updater", "service", "refresh",
        "show service_stop_failed", "recovered"}},
      {"app not moved",
       [](auto& t) {
         t.replies_ = {Prepared(false)};
         t.app_trash_fails_ = true;
       },
       false,
       {"lock", "recovering", "prepare", "updater", "service", "trash app", "manual",
        "show move_to_trash_failed", "recovered"}},
      {"workspace stays",
       [](auto& t) {
         // The app is already in the Trash when the workspace step fails, so this case still
         // expects true.
         t.replies_ = {Prepared(false)};
         t.workspace_fails_ = true;
       },
       true,
       {"lock", "recovering", "prepare", "updater", "service", "trash app", "trash workspace",
        "show update_workspace_cleanup_failed", "recovered"}},
      {"production build: no lock, updater or workspace",
       [](auto& t) {
         // Without a background-update channel no lock is taken, and both the updater and the
         // workspace steps are skipped.
         t.channel_ = false;
         t.replies_ = {Prepared(false)};
       },
       true,
       {"recovering", "prepare", "service", "trash app", "recovered"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.arrange(*this);
    EXPECT_EQ(Run(), c.result);
    EXPECT_EQ(log_, c.log);
    EXPECT_TRUE(LockReleased());
    // Only the first case set the flag itself, and Start returns before touching it. Every other
    // case either never sets the flag or clears it in Finish.
    EXPECT_EQ(recovering_, std::string(c.name) == "a recovery runs");
  }
}

TEST_F(CompleteUninstallTest, AFailedPreparationAsksWhatToDoAndRetriesUnderANewRequestId) {
  ServiceResponse no_payload;
  // Trace: the legacy code maps to its own notice, while an unknown code and a reply without
  // payload both map to service_unavailable. After the third decision the run goes on without any
  // preparation.
  replies_ = {Refused("uninstall_legacy_keychain_cleanup_failed"), Refused("some_other_code"),
              no_payload};
  decisions_ = {Decision::kRetry, Decision::kRetry, Decision::kRemoveApp};
  EXPECT_EQ(Run(), true);
  EXPECT_EQ(log_,
            (Log{"lock", "recovering", "prepare", "decide legacy_credentials_cleanup_failed",
                 "prepare", "decide service_unavailable", "prepare", "decide service_unavailable",
                 "updater", "service", "trash app", "trash workspace", "recovered"}));
  // Each retry builds a new request through NewServiceRequest, and the test expects a fresh id
  // each time.
  ASSERT_EQ(request_ids_.size(), 3u);
  EXPECT_NE(request_ids_[0], request_ids_[1]);
  EXPECT_NE(request_ids_[1], request_ids_[2]);
  // RemoveApp skipped the preparation, so nothing is kept for a later run.
  EXPECT_FALSE(progress_->preparation);
}

TEST_F(CompleteUninstallTest, TheAdministratorNoticeComesOnceTheServiceStopped) {
  replies_ = {Prepared(true)};
  EXPECT_EQ(Run(), true);
  // The notice comes after the service stop and before the move, because StopService shows it only
  // once the agent reads as not registered.
  EXPECT_EQ(log_, (Log{"lock", "recovering", "prepare", "updater", "service",
                       "show administrator_cleanup_required", "trash app", "trash workspace",
                       "recovered"}));
}

TEST_F(CompleteUninstallTest, ARetryAfterAFailedMoveGoesStraightToTheTrash) {
  replies_ = {Prepared(true)};
  app_trash_fails_ = true;
  EXPECT_EQ(Run(), false);
  // The first run stopped the service and kept the preparation, so progress carries both into the
  // retry.
  EXPECT_TRUE(progress_->service_stopped);
  log_.clear();
  app_trash_fails_ = false;
  EXPECT_EQ(Run(), true);
  // The retry skips prepare and service, and the administrator notice with them. The updater is
  // still unregistered, because that step checks only for the lock.
  EXPECT_EQ(log_,
            (Log{"lock", "recovering", "updater", "trash app", "trash workspace", "recovered"}));
}

TEST_F(CompleteUninstallTest, AServiceThatStaysRegisteredIsPreparedAgainOnRetry) {
  replies_ = {Prepared(false), Prepared(false)};
  // The agent reads as enabled both after unregistering and on refresh, so the preparation is
  // dropped.
  service_after_ = service_now_ = BackgroundServiceState::Enabled();
  EXPECT_EQ(Run(), false);
  EXPECT_FALSE(progress_->preparation);

  // Unregistered after all: the preparation is kept.
  log_.clear();
  // Now the refresh reports not registered. The run still fails, but it keeps the second
  // preparation, which was requested because the first one had been dropped.
  service_now_ = BackgroundServiceState::NotRegistered();
  EXPECT_EQ(Run(), false);
  EXPECT_TRUE(progress_->preparation);
  EXPECT_EQ(request_ids_.size(), 2u);

  log_.clear();
  // With the preparation kept, the third run sends no request and only unregisters the service
  // again, since service_stopped was never set.
  service_after_ = BackgroundServiceState::NotRegistered();
  EXPECT_EQ(Run(), true);
  EXPECT_EQ(log_, (Log{"lock", "recovering", "updater", "service", "trash app", "trash workspace",
                       "recovered"}));
}

}  // namespace
}  // namespace parvel::app::shell
