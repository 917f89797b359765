/*
 * Tests ServiceClient against FakeServiceTest, whose bridge hands each decoded request to a
 * replaceable answer. They cover the id format, which replies are accepted and how the others are
 * classed, bridge failures and refused recovery operations, one completion per asynchronous call,
 * and the decoding of the update check on the normal path.
 */
#include "app/service-client/service_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "app/service-client/testing/fake_service.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"

namespace parvel::app::service_client {
namespace {

using ServiceClientTest = testing::FakeServiceTest;

TEST_F(ServiceClientTest, NewRequestsHaveFreshUpperCaseIds) {
  auto a = NewServiceRequest("status.get", "{}");
  auto b = NewServiceRequest("status.get", "{}");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->request_id, b->request_id);
  // 36 characters with index 14 equal to '4' is the layout of a version 4 UUID: 32 hex digits and
  // four hyphens, with the version digit at the start of the third group.
  EXPECT_EQ(a->request_id.size(), 36u);
  EXPECT_EQ(a->request_id.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
  EXPECT_EQ(a->request_id[14], '4');
  EXPECT_EQ(a->protocol_version, 1u);
}

// Which replies the client accepts for its request, and what it makes of
// the others.
TEST_F(ServiceClientTest, AcceptsOnlyAReplyToThisRequest) {
  ServiceClient client(bridge_);
  const std::string payload = base::Base64Encode(R"({"state":"running"})");
  struct Case {
    std::string name;
    std::string reply;
    std::optional<ServiceClientError> want;  // nullopt: accepted
  };
  const ServiceClientError incompatible = ServiceClientError::IncompatibleVersion();
  // Each reply answers a fresh request, with {id} replaced by that request's id, so only the cases
  // that change the id break the match. A version error outranks a service error (the version 2
  // case), agent_version is required, and a payload that is not valid base64 fails decoding; all
  // of these give IncompatibleVersion.
  const Case cases[] = {
      {"payload",
       R"({"protocol_version":1,"request_id":"{id}","agent_version":"1.0.5","payload":")" +
           payload + "\"}",
       std::nullopt},
      {"no payload", R"({"protocol_version":1,"request_id":"{id}","agent_version":"1.0.5"})",
       std::nullopt},
      {"version 2 with an error",
       R"({"protocol_version":2,"request_id":"{id}","agent_version":"1","error":{"code":"c","recovery":"r"}})",
       incompatible},
      {"version 0", R"({"protocol_version":0,"request_id":"{id}","agent_version":"1"})",
       incompatible},
      {"other id", R"({"protocol_version":1,"request_id":"other","agent_version":"1"})",
       incompatible},
      {"longer id", R"({"protocol_version":1,"request_id":"{id}x","agent_version":"1"})",
       incompatible},
      {"no agent_version", R"({"protocol_version":1,"request_id":"{id}"})", incompatible},
      {"bad base64",
       R"({"protocol_version":1,"request_id":"{id}","agent_version":"1","payload":"e30"})",
       incompatible},
      {"not JSON", "reply", incompatible},
      {"payload and error",
       R"({"protocol_version":1,"request_id":"{id}","agent_version":"1","payload":"e30=",)"
       R"("error":{"code":"revoked","recovery":"pair_again"}})",
       ServiceClientError::Typed({"revoked", "pair_again"})},
  };
  for (const auto& c : cases) {
    Reply(c.reply);
    auto request = NewServiceRequest("status.get", "{}");
    ASSERT_TRUE(request);
    auto got = client.Send(*request, false);
    if (!c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // The reply's agent_version arrives as service_version.
      EXPECT_EQ(got->request_id, request->request_id) << c.name;
      EXPECT_EQ(got->service_version, "1.0.5") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name << ": " << got.error().Text();
    }
  }
  Reply(R"({"protocol_version":1,"request_id":"{id}","agent_version":"1.0.5","payload":")" +
        payload + "\"}");
  auto request = NewServiceRequest("status.get", "{}");
  // The payload goes out base64-encoded and comes back decoded.
  EXPECT_EQ(client.Send(*request, false)->payload, R"({"state":"running"})");
}

TEST_F(ServiceClientTest, BridgeFailuresAndRecoveryRefusals) {
  ServiceClient client(bridge_);
  // The bridge turns the closed-IPC failure into transport code 3 with this text, and Accept
  // passes both on.
  SetAnswer([](const ServiceRequest&) {
    return base::Result<std::string>(base::Fail(platform::ErrIpcClosed));
  });
  auto request = NewServiceRequest("status.get", "{}");
  EXPECT_EQ(client.Send(*request, false).error(),
            ServiceClientError::Transport(3, "Connection interrupted"));

  const size_t calls = client_->Calls().size();
  // Near misses of the two allowed names are refused too, and the unchanged call count shows that
  // none reached the bridge.
  for (const char* operation : {"updates.check", "status.get.", "agent.prepare"}) {
    auto refused = NewServiceRequest(operation, "{}");
    EXPECT_EQ(client.RecoveryRequest(*refused).error(), ServiceClientError::IncompatibleVersion())
        << operation;
  }
  EXPECT_EQ(client_->Calls().size(), calls) << "a refused recovery request sends nothing";

  Reply(R"({"protocol_version":1,"request_id":"{id}","agent_version":"0.0.40"})");
  for (const char* operation : {"status.get", "agent.prepare_restart"}) {
    auto allowed = NewServiceRequest(operation, "{}");
    auto got = client.RecoveryRequest(*allowed);
    ASSERT_TRUE(got) << operation;
    // Recovery calls go out with kServiceRequirement as their code requirement.
    EXPECT_EQ(client_->Calls().back().options.requirement, kServiceRequirement);
  }
}

// The completion runs exactly once, also for a refusal before any call.
TEST_F(ServiceClientTest, CompletionRunsOnce) {
  ServiceClient client(bridge_);
  Reply(R"({"protocol_version":1,"request_id":"{id}","agent_version":"1"})");
  std::atomic<int> runs{0};
  std::promise<void> all;
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    // Calls whose i is a multiple of 5 take the recovery path. Among them, the odd ones (5, 15,
    // 25, 35, 45) are updates.check and are refused on this thread, while the rest go through the
    // bridge.
    auto request = NewServiceRequest(i % 2 == 0 ? "status.get" : "updates.check", "{}");
    auto done = [&](ServiceClient::Response) {
      // The promise is fulfilled when the count reaches 50, on whichever thread completes last.
      if (++runs == kCalls) all.set_value();
    };
    if (i % 5 == 0) {
      client.RecoveryRequest(*request, done);
    } else {
      client.Send(*request, false, done);
    }
  }
  all.get_future().wait();
  bridge_.reset();
  EXPECT_EQ(runs, kCalls);
}

TEST_F(ServiceClientTest, CheckForUpdates) {
  ServiceClient client(bridge_);
  // Answers with a well-formed reply to the actual request, so only the payload varies; an empty
  // payload text means the reply carries no payload.
  auto answer_with = [&](const std::string& payload) {
    SetAnswer([payload](const ServiceRequest& r) {
      EXPECT_EQ(r.operation, "updates.check");
      EXPECT_EQ(r.payload, "{}");
      return base::Result<std::string>(EncodeServiceResponse(
          {1, r.request_id, "1.0.5", payload.empty() ? std::nullopt : std::optional(payload),
           std::nullopt}));
    });
  };
  answer_with(R"({"state":"up_to_date","current_version":"1.0.5"})");
  auto up_to_date = client.CheckForUpdates();
  ASSERT_TRUE(up_to_date);
  EXPECT_EQ(*up_to_date, ServiceUpdateCheckResult(UpToDate{}));

  answer_with("");
  auto no_payload = client.CheckForUpdates();
  ASSERT_FALSE(no_payload);
  EXPECT_EQ(std::get<ServiceClientError>(no_payload.error()),
            ServiceClientError::IncompatibleVersion());

  // Without state the first read fails, and the JSON error comes back as a base::Error, not as
  // IncompatibleVersion.
  answer_with(R"({"current_version":"1.0.5"})");
  auto undecodable = client.CheckForUpdates();
  ASSERT_FALSE(undecodable);
  ASSERT_TRUE(std::holds_alternative<base::Error>(undecodable.error()));
  EXPECT_TRUE(base::Is(std::get<base::Error>(undecodable.error()), base::ErrJSONMissingMember));

  // A reply that carries a service error becomes Typed before any payload is decoded.
  Reply(R"({"protocol_version":1,"request_id":"{id}","agent_version":"1",)"
        R"("error":{"code":"network_unavailable","recovery":"retry"}})");
  auto typed = client.CheckForUpdates();
  ASSERT_FALSE(typed);
  EXPECT_EQ(std::get<ServiceClientError>(typed.error()),
            ServiceClientError::Typed({"network_unavailable", "retry"}));
  // On the normal path: the pinned requirement.
  EXPECT_NE(client_->Calls().back().options.requirement.find("cdhash"), std::string::npos);
}

}  // namespace
}  // namespace parvel::app::service_client
