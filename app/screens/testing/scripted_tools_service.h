// A stand-in for the service behind the tools view: it records every
// request and answers as the test says, at once (replies) or later
// (Answer), for tests and the screen harness.
#ifndef PARVEL_APP_SCREENS_TESTING_SCRIPTED_TOOLS_SERVICE_H_
#define PARVEL_APP_SCREENS_TESTING_SCRIPTED_TOOLS_SERVICE_H_

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/tools_model.h"

namespace parvel::app::screens::testing {

using service_client::ServiceClient;
using service_client::ServiceClientError;
using service_client::ServiceRequest;
using service_client::ServiceResponse;

// A reply of the request carrying payload (none: no payload).
inline ServiceClient::Response ReplyWith(std::optional<std::string> payload) {
  ServiceResponse response;
  response.protocol_version = 1;
  response.service_version = "1.4.2";
  response.payload = std::move(payload);
  return response;
}

class ScriptedToolsService : public std::enable_shared_from_this<ScriptedToolsService> {
 public:
  // Answers a request at once; nullopt holds it until Answer.
  std::function<std::optional<ServiceClient::Response>(const ServiceRequest&)> replies;
  std::vector<ServiceRequest> asked;

  ToolsRequestFunction Function() {
    return [self = shared_from_this()](const ServiceRequest& request,
                                       std::function<void(ServiceClient::Response)> done) {
      self->asked.push_back(request);
      if (self->replies) {
        if (auto reply = self->replies(request)) {
          done(std::move(*reply));
          return;
        }
      }
      self->held.push_back(std::move(done));
    };
  }
  // Answers the oldest held request.
  void Answer(ServiceClient::Response reply) {
    auto done = std::move(held.front());
    held.pop_front();
    done(std::move(reply));
  }
  std::vector<std::string> Operations() const {
    std::vector<std::string> out;
    for (const ServiceRequest& r : asked) out.push_back(r.operation);
    return out;
  }

  std::deque<std::function<void(ServiceClient::Response)>> held;
};

}  // namespace parvel::app::screens::testing

#endif  // PARVEL_APP_SCREENS_TESTING_SCRIPTED_TOOLS_SERVICE_H_
