/*
 * Runs ServiceOnboardingClient against the fake service, checking operation names, payloads,
 * request IDs, the send path, decoding failures and typed service errors.
 */
#include "app/screens/service_onboarding_client.h"

#include <gtest/gtest.h>

#include <future>

#include "app/service-client/testing/fake_service.h"

namespace parvel::app::screens {
namespace {

using service_client::ServiceClientError;
using service_client::ServiceRequest;

class ServiceOnboardingClientTest : public service_client::testing::FakeServiceTest {
 protected:
  // A new client is made for each call. The call blocks on the future until the completion runs,
  // so a completion that never runs would hang the test.
  OnboardingClient::Reply Ask(OnboardingOperation operation) {
    ServiceOnboardingClient onboarding(std::make_shared<service_client::ServiceClient>(bridge_));
    std::promise<OnboardingClient::Reply> reply;
    onboarding.Request(operation,
                       [&](OnboardingClient::Reply r) { reply.set_value(std::move(r)); });
    return reply.get_future().get();
  }
  // Answers with this payload (none when absent), checking the request.
  void AnswerWith(std::optional<std::string> payload) {
    // The fake records each request's ID and operation, checks the "{}" payload, and echoes the
    // request ID back in its answer.
    SetAnswer([this, payload](const ServiceRequest& r) {
      ids_.push_back(r.request_id);
      operations_.push_back(r.operation);
      EXPECT_EQ(r.payload, "{}");
      return base::Result<std::string>(
          service_client::EncodeServiceResponse({1, r.request_id, "1.0.5", payload, std::nullopt}));
    });
  }
  std::vector<std::string> ids_, operations_;
};

TEST_F(ServiceOnboardingClientTest, AsksWithEmptyPayloadsAndDecodesTheStatus) {
  AnswerWith(R"({"login_state":"signed_out","state":"pending","user_code":"K7M2Q-9XW4T"})");
  for (OnboardingOperation operation :
       {OnboardingOperation::kStart, OnboardingOperation::kStatus,
        OnboardingOperation::kReassignmentStatus, OnboardingOperation::kCancel,
        OnboardingOperation::kSignOut, OnboardingOperation::kRebind}) {
    auto reply = Ask(operation);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->user_code, "K7M2Q-9XW4T");
  }
  EXPECT_EQ(operations_,
            (std::vector<std::string>{"onboarding.start", "onboarding.status",
                                      "onboarding.reassignment_status", "onboarding.cancel",
                                      "onboarding.sign_out", "onboarding.rebind"}));
  // Two requests in a row must get different IDs.
  EXPECT_NE(ids_[0], ids_[1]);
  for (const std::string& id : ids_) {
    // IDs may hold only upper-case hexadecimal digits and hyphens.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << id;
  }
  // On the normal path, not as a recovery send.
  EXPECT_NE(client_->Calls().back().options.requirement.find("cdhash"), std::string::npos);

  // An answer without a payload, or with a status that does not decode,
  // fails as a decoding error, not as a client error.
  for (std::optional<std::string> payload :
       {std::optional<std::string>(), std::optional<std::string>(R"({"state":"pending"})")}) {
    // A missing payload and a payload with only "state" must both fail with a base::Error.
    AnswerWith(payload);
    auto reply = Ask(OnboardingOperation::kStatus);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(std::holds_alternative<base::Error>(reply.error()));
  }

  // An error answer from the service must come back as a typed ServiceClientError carrying its
  // code and recovery, not as a decoding failure.
  Reply(R"({"protocol_version":1,"request_id":"{id}","agent_version":"1",)"
        R"("error":{"code":"pairing_conflict","recovery":"retry"}})");
  auto typed = Ask(OnboardingOperation::kStart);
  ASSERT_FALSE(typed);
  EXPECT_EQ(std::get<ServiceClientError>(typed.error()),
            ServiceClientError::Typed({"pairing_conflict", "retry"}));
}

}  // namespace
}  // namespace parvel::app::screens
