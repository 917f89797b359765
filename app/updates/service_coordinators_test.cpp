/*
 * Tests the service coordinators against `FakeService`, a request function that records each
 * request and answers through a test-given function, either at once or later when the test runs a
 * held reply. Covers the strict version rule, the conditions for `kReady`, the two-step installed
 * update, which upgrade statuses are published, the handling of refused replies and overlapping
 * calls, and the migration and resume ranges.
 */
#include "app/updates/service_coordinators.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace parvel::app::updates {
namespace {

using service_client::ServiceClientError;
using service_client::ServiceRequest;
using service_client::ServiceResponse;

// A service that answers each request as the test says, at once or when
// the test releases it.
struct FakeService {
  // Maps each request to the reply the test wants, a response or a client error.
  std::function<ServiceReply(const ServiceRequest&)> answer;
  std::vector<ServiceRequest> sent;
  // When true, replies are queued in `held` instead of being delivered during the call.
  bool hold = false;
  std::vector<std::function<void()>> held;

  RequestFunction Request() {
    return [this](const ServiceRequest& request, std::function<void(ServiceReply)> done) {
      sent.push_back(request);
      // Captures request and completion by value so a held reply can run after the request
      // function has returned.
      auto reply = [this, request, done] { done(answer(request)); };
      if (hold) {
        held.push_back(reply);
      } else {
        reply();
      }
    };
  }
};

// Protocol version 1 and the request's own id make `Answers` accept the reply, so each case varies
// only the version and the payload.
ServiceResponse Reply(const ServiceRequest& request, std::string version,
                      std::optional<std::string> payload) {
  return ServiceResponse{.protocol_version = 1,
                         .request_id = request.request_id,
                         .service_version = std::move(version),
                         .payload = std::move(payload),
                         .error = std::nullopt};
}

TEST(VersionRuleTest, ThreePartsOfPlainDigits) {
  // The largest part allowed is the 64-bit maximum; one more, leading zeros, wrong part counts,
  // signs or suffixes are refused.
  for (const char* good : {"0.0.0", "1.0.5", "18446744073709551615.0.1"}) {
    EXPECT_TRUE(IsStrictVersion(good)) << good;
  }
  for (const char* bad : {"1.02.3", "1.2", "1.2.3.4", "1..3", "+1.2.3", "1.2.3-beta",
                          "18446744073709551616.0.0", ""}) {
    EXPECT_FALSE(IsStrictVersion(bad)) << bad;
  }
}

TEST(ServiceVersionCoordinatorTest, ReadyOnlyForANewerBuildThatTheServiceAccepts) {
  struct Case {
    std::string name, bundled, running, replied_version;
    std::optional<std::string> payload;
    bool fail = false;
    ServiceRestartState want;
  };
  // An extra string member is tolerated in a restart-ready payload.
  const std::string ready = R"({"state":"restart_ready","note":"x"})";
  // Each failing case breaks one rule: version order, strict bundled text, replying version,
  // payload presence, state, member types, object shape, or a client error.
  const Case cases[] = {
      {"newer", "1.0.6", "1.0.5", "1.0.5", ready, false, ServiceRestartState::kReady},
      {"equal", "1.0.5", "1.0.5", "1.0.5", ready, false, ServiceRestartState::kFailed},
      {"older", "1.0.4", "1.0.5", "1.0.5", ready, false, ServiceRestartState::kFailed},
      {"bad bundled", "1.0.06", "1.0.5", "1.0.5", ready, false, ServiceRestartState::kFailed},
      {"other service", "1.0.6", "1.0.5", "1.0.4", ready, false, ServiceRestartState::kFailed},
      {"no payload", "1.0.6", "1.0.5", "1.0.5", std::nullopt, false, ServiceRestartState::kFailed},
      {"refused state", "1.0.6", "1.0.5", "1.0.5", R"({"state":"restart_failed"})", false,
       ServiceRestartState::kFailed},
      {"non-string", "1.0.6", "1.0.5", "1.0.5", R"({"state":"restart_ready","n":1})", false,
       ServiceRestartState::kFailed},
      {"not an object", "1.0.6", "1.0.5", "1.0.5", R"(["restart_ready"])", false,
       ServiceRestartState::kFailed},
      {"thrown", "1.0.6", "1.0.5", "1.0.5", ready, true, ServiceRestartState::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService service;
    service.answer = [&](const ServiceRequest& request) -> ServiceReply {
      if (c.fail) return std::unexpected(ServiceClientError::Interrupted());
      return Reply(request, c.replied_version, c.payload);
    };
    ServiceVersionCoordinator coordinator(c.running, service.Request());
    std::optional<ServiceRestartState> got;
    coordinator.PrepareRestart(c.bundled, [&](ServiceRestartState s) { got = s; });
    // The fake answers synchronously, so the state is final before `PrepareRestart` returns.
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(coordinator.State(), c.want);
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].operation, "agent.prepare_restart");
    // The request payload is exactly one member holding the bundled version text.
    EXPECT_EQ(service.sent[0].payload, R"({"agent_version":")" + c.bundled + "\"}");
  }
}

TEST(ServiceVersionCoordinatorTest, ASecondCallWhileOneWaitsSendsNothing) {
  FakeService service;
  service.hold = true;
  service.answer = [](const ServiceRequest& r) -> ServiceReply {
    return Reply(r, "1.0.5", R"({"state":"restart_ready"})");
  };
  ServiceVersionCoordinator coordinator("1.0.5", service.Request());
  std::vector<ServiceRestartState> got;
  coordinator.PrepareRestart("1.0.6", [&](ServiceRestartState s) { got.push_back(s); });
  coordinator.PrepareRestart("1.0.6", [&](ServiceRestartState s) { got.push_back(s); });
  // The second call answered `kPreparing` immediately; the first call's answer only arrives when
  // the held reply runs.
  EXPECT_EQ(got, std::vector{ServiceRestartState::kPreparing});
  ASSERT_EQ(service.held.size(), 1u);
  service.held[0]();
  EXPECT_EQ(got, (std::vector{ServiceRestartState::kPreparing, ServiceRestartState::kReady}));
}

TEST(ServiceVersionCoordinatorTest, InstalledUpdateNeedsAValidRunningVersion) {
  // "1.05" fails the strict rule, so only "status.get" is sent and the result is false.
  for (const std::string running : {"1.0.5", "1.05"}) {
    SCOPED_TRACE(running);
    FakeService service;
    service.answer = [&](const ServiceRequest& r) -> ServiceReply {
      // The same fake serves both steps: "{}" for the status request and a ready payload for the
      // restart request.
      return Reply(r, running, r.operation == "status.get" ? "{}" : R"({"state":"restart_ready"})");
    };
    std::optional<bool> ready;
    ServiceVersionCoordinator::PrepareInstalledApplicationUpdate("1.0.6", service.Request(),
                                                                 [&](bool r) { ready = r; });
    EXPECT_EQ(ready, running == "1.0.5");
    EXPECT_EQ(service.sent.size(), running == "1.0.5" ? 2u : 1u);
    EXPECT_EQ(service.sent[0].operation, "status.get");
    EXPECT_EQ(service.sent[0].payload, "{}");
  }
}

TEST(ServiceUpgradeCoordinatorTest, PublishesOnlyValidStatuses) {
  struct Case {
    std::string payload;
    bool published;
  };
  // Unknown members such as "extra" are tolerated; each refused case breaks one rule of the
  // state's required and forbidden fields, or is not JSON at all.
  const Case cases[] = {
      {R"({"migration_id":"m","source_version":"0.0.50","target_version":"1.0.5",)"
       R"("state":"completed","result":"migrated","extra":1})",
       true},
      {R"({"migration_id":"m","source_version":"a","target_version":"b","state":"completed",)"
       R"("result":"done"})",
       false},
      {R"({"migration_id":"m","source_version":"a","target_version":"b","state":"completed",)"
       R"("result":"migrated","reason":"x"})",
       false},
      {R"({"migration_id":"m","source_version":"a","target_version":"b","state":"running",)"
       R"("result":"migrated"})",
       false},
      {R"({"migration_id":"m","state":"idle"})", false},
      {R"({"state":"idle"})", true},
      {R"({"state":"complete"})", false},
      {R"({"state":"failed","reason":"permission_required"})", false},
      {R"({"state":"failed","reason":"permission_required","recovery":"check_permissions"})", true},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    FakeService service;
    service.answer = [&](const ServiceRequest& r) -> ServiceReply {
      return Reply(r, "1.0.5", c.payload);
    };
    ServiceUpgradeCoordinator coordinator(service.Request());
    bool done = false;
    coordinator.Run("0.0.50", "1.0.5", false, [&] { done = true; });
    EXPECT_TRUE(done);
    // The service version is recorded in every case, including invalid and non-JSON payloads.
    EXPECT_EQ(coordinator.ServiceVersion(), "1.0.5");
    EXPECT_EQ(coordinator.Status() != ServiceUpgradeStatus::Failure(), c.published);
    ASSERT_EQ(service.sent.size(), 1u);
    EXPECT_EQ(service.sent[0].operation, "upgrade.run");
    EXPECT_EQ(service.sent[0].payload,
              R"({"source_version":"0.0.50","target_version":"1.0.5","retry_failed":false})");
  }
}

TEST(ServiceUpgradeCoordinatorTest, RefusedRepliesAndOverlappingRuns) {
  FakeService service;
  service.answer = [](const ServiceRequest& r) -> ServiceReply {
    ServiceResponse response = Reply(r, "1.0.5", R"({"state":"idle"})");
    // A reply carrying a service error is refused before its payload or version is read.
    response.error = service_client::ServiceError{"incompatible_version", "replace_application"};
    return response;
  };
  ServiceUpgradeCoordinator coordinator(service.Request());
  coordinator.Run("0.0.50", "1.0.5", true, [] {});
  EXPECT_EQ(coordinator.Status(), ServiceUpgradeStatus::Failure());
  // No version is recorded from a reply that carries an error.
  EXPECT_EQ(coordinator.ServiceVersion(), std::nullopt);

  service.hold = true;
  int done = 0;
  coordinator.Run("0.0.50", "1.0.5", false, [&] { ++done; });
  // Dropped while the first `Run` waits, so `done` can only be counted once.
  coordinator.Run("0.0.50", "1.0.5", false, [&] { ++done; });
  EXPECT_TRUE(coordinator.IsInFlight());
  ASSERT_EQ(service.held.size(), 1u);
  service.held[0]();
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(coordinator.IsInFlight());
}

TEST(ServiceUpgradeCoordinatorTest, MigrationRange) {
  // Both ends of the inclusive source range, with targets above 0.0.66.
  EXPECT_TRUE(ServiceUpgradeCoordinator::SupportsMigration("0.0.33", "0.0.67"));
  EXPECT_TRUE(ServiceUpgradeCoordinator::SupportsMigration("0.0.66", "1.0.0"));
  for (const auto& [source, target] :
       std::vector<std::pair<const char*, const char*>>{{"0.0.32", "1.0.0"},
                                                        {"0.0.67", "1.0.0"},
                                                        {"0.1.40", "1.0.0"},
                                                        {"0.0.40", "0.0.66"},
                                                        {"0.0.040", "1.0.0"},
                                                        {"0.0.40.1", "1.0.0"}}) {
    EXPECT_FALSE(ServiceUpgradeCoordinator::SupportsMigration(source, target)) << source;
  }
  EXPECT_EQ(ServiceUpgradeCoordinator::ResumableTarget("0.0.50", "1.0.5", "1.0.6"), "1.0.6");
  EXPECT_EQ(ServiceUpgradeCoordinator::ResumableTarget("0.0.50", "1.0.5", "1.0.5"), "1.0.5");
  EXPECT_EQ(ServiceUpgradeCoordinator::ResumableTarget("0.0.50", "1.0.5", "1.0.4"), std::nullopt);
  // A recorded target of 0.0.60 does not need the migration, so nothing resumes even though the
  // current target is newer.
  EXPECT_EQ(ServiceUpgradeCoordinator::ResumableTarget("0.0.50", "0.0.60", "1.0.6"), std::nullopt);
}

}  // namespace
}  // namespace parvel::app::updates
