// An onboarding client for tests and the screen harness: it records every
// operation asked and answers as the test says, either at once (replies)
// or later, in the order asked (Answer); and the statuses it answers with.
#ifndef PARVEL_APP_SCREENS_TESTING_SCRIPTED_ONBOARDING_CLIENT_H_
#define PARVEL_APP_SCREENS_TESTING_SCRIPTED_ONBOARDING_CLIENT_H_

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/onboarding_model.h"

namespace parvel::app::screens::testing {

// A status as the service sends it; the other fields absent.
inline OnboardingStatusProjection StatusOf(std::string login, std::string state,
                                           std::optional<std::string> reason = std::nullopt,
                                           std::optional<std::string> recovery = std::nullopt) {
  OnboardingStatusProjection status;
  status.login_state = std::move(login);
  status.state = std::move(state);
  status.reason_code = std::move(reason);
  status.recovery = std::move(recovery);
  return status;
}

class ScriptedOnboardingClient final : public OnboardingClient {
 public:
  // The answer given at once to an operation; nothing keeps it waiting.
  std::function<std::optional<Reply>(OnboardingOperation)> replies;
  std::vector<OnboardingOperation> asked;

  void Request(OnboardingOperation operation, Completion completion) override {
    asked.push_back(operation);
    if (replies) {
      if (std::optional<Reply> reply = replies(operation)) {
        completion(std::move(*reply));
        return;
      }
    }
    waiting_.push_back(std::move(completion));
  }

  size_t Waiting() const { return waiting_.size(); }
  // Answers the oldest waiting request.
  void Answer(Reply reply) {
    Completion completion = std::move(waiting_.front());
    waiting_.pop_front();
    completion(std::move(reply));
  }

 private:
  std::deque<Completion> waiting_;
};

}  // namespace parvel::app::screens::testing

#endif  // PARVEL_APP_SCREENS_TESTING_SCRIPTED_ONBOARDING_CLIENT_H_
