// For tests of what talks to the service through the app's bridge: a
// fixture whose bridge reaches a signed service stand-in that answers each
// request envelope with a function of it.
#ifndef PARVEL_APP_SERVICE_CLIENT_TESTING_FAKE_SERVICE_H_
#define PARVEL_APP_SERVICE_CLIENT_TESTING_FAKE_SERVICE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/service-client/service_client.h"
#include "internal/base/files.h"
#include "internal/platform/fake/fake_code_signing.h"
#include "internal/platform/fake/fake_ipc_client.h"

namespace parvel::app::service_client::testing {

using platform::fake::FakeCodeSigning;
using platform::fake::FakeIpcClient;

// A client whose bridge's calls are answered by a function of the request
// envelope.
class FakeServiceTest : public ::testing::Test {
 protected:
  using Answer = std::function<base::Result<std::string>(const ServiceRequest& request)>;

  void SetUp() override {
    ::unsetenv("PARVEL_RELEASE_TEST_ORIGIN");
    auto dir = base::MakeTempDir("parvel-service-client-test");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    const std::string bundle = dir_ + "/Parvel Desktop APP.app";
    ASSERT_TRUE(base::MakeDirs(bundle + "/Contents/MacOS", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(bundle + "/Contents/MacOS/Parvel", "app", {.mode = 0755}));
    auto signing = std::make_shared<FakeCodeSigning>();
    signing->SetCode(
        bundle + "/Contents/Helpers/ParvelService.app",
        {"com.parvel.app.agent", "7QJ2LXK9VD", true, "00112233445566778899aabbccddeeff00112233"});
    client_ = std::make_shared<FakeIpcClient>(
        [this](const base::Context&, const platform::IpcCallOptions&,
               std::string_view bytes) -> base::Result<std::string> {
          auto request = DecodeServiceRequest(bytes);
          EXPECT_TRUE(request) << bytes;
          if (!request) return base::Fail("undecodable request");
          std::lock_guard lock(mu_);
          return answer_(*request);
        });
    bridge_ = std::make_shared<ParvelServiceXPCBridge>(ParvelServiceXPCBridge::Options{
        .service_name = std::string(kServiceName),
        .bundle = bundle,
        .install_parent = dir_,
        .code_signing = signing,
        .client = client_,
    });
  }
  void TearDown() override {
    bridge_.reset();
    (void)base::RemoveAll(dir_);
  }

  void SetAnswer(Answer answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Answers every request with this reply, "{id}" standing for its id.
  void Reply(std::string reply) {
    SetAnswer([reply](const ServiceRequest& r) {
      std::string out = reply;
      if (auto at = out.find("{id}"); at != std::string::npos) out.replace(at, 4, r.request_id);
      return base::Result<std::string>(out);
    });
  }

  std::string dir_;
  std::mutex mu_;
  std::function<base::Result<std::string>(const ServiceRequest&)> answer_;
  std::shared_ptr<FakeIpcClient> client_;
  std::shared_ptr<ParvelServiceXPCBridge> bridge_;
};

}  // namespace parvel::app::service_client::testing

#endif  // PARVEL_APP_SERVICE_CLIENT_TESTING_FAKE_SERVICE_H_
