// The daemon behind the real native router, as the app reaches it.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/core/daemon.h"
#include "internal/nativeipc/router.h"

namespace parvel::core {
namespace {

// Wires a daemon into the router the app talks to and records every log line the daemon writes.
// daemon is declared before router, so the router, which holds only a raw pointer to it, is
// destroyed first.
struct RoutedDaemon {
  RoutedDaemon() {
    DaemonConfig config;
    config.version = "1.0.5";
    config.settings = std::make_shared<settings::Service>(nullptr);
    config.dashboard_url = std::string(kDefaultDashboardURL);
    // Lines are appended under mu; the tests read them after their calls return.
    config.log_writer = [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
    daemon = NewDaemon(config);
    (void)daemon->Start();
    nativeipc::RouterConfig rc;
    rc.daemon = daemon.get();
    rc.service_version = "1.0.5";
    router = std::make_unique<nativeipc::Router>(std::move(rc));
  }

  // Sends one request through the full path: encode, HandleEnvelope as the "ui" caller, then
  // decode. EXPECT_TRUE records each step's failure, and value_or lets the call still return an
  // empty Response.
  nativeipc::Response Call(std::string op, std::string payload = "{}") {
    nativeipc::Request request;
    // A fixed id, repeated in the log line checked in AppOperations.
    request.request_id = "11111111-2222-4333-8444-555555555555";
    request.operation = std::move(op);
    request.payload = std::move(payload);
    auto bytes = nativeipc::EncodeRequest(request);
    EXPECT_TRUE(bytes);
    auto reply = router->HandleEnvelope("ui", *bytes);
    EXPECT_TRUE(reply);
    auto response = nativeipc::DecodeResponse(reply.value_or(""));
    EXPECT_TRUE(response);
    return response.value_or(nativeipc::Response{});
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<nativeipc::Router> router;
};

TEST(RoutedDaemon, AppOperations) {
  RoutedDaemon d;
  nativeipc::Response status = d.Call("status.get");
  ASSERT_FALSE(status.error) << status.error->code;
  EXPECT_TRUE(status.payload.starts_with(R"({"schema_version":1,"state":"running","version":"1.0.5")"));
  EXPECT_NE(status.payload.find(R"("device_authorization":{"login_state":"signed_out")"), std::string::npos);
  EXPECT_NE(status.payload.find(R"("quota":{"state":"unavailable")"), std::string::npos);
  // One request leaves exactly one ipc_request line, ending in a newline.
  ASSERT_EQ(d.lines.size(), 1u);
  EXPECT_EQ(d.lines[0],
            "{\"event\":\"ipc_request\",\"operation\":\"status.get\","
            "\"request_id\":\"11111111-2222-4333-8444-555555555555\"}\n");

  EXPECT_EQ(d.Call("settings.update", R"({"reporting_interval_sec":120})").payload,
            R"({"notifications_enabled":true,"reporting_interval_sec":120})");
  // The unknown member "prompt" makes the whole update fail.
  EXPECT_TRUE(d.Call("settings.update", R"({"reporting_interval_sec":120,"prompt":1})").error);
  // The failed update changed nothing, so the earlier value 120 remains.
  EXPECT_EQ(d.Call("settings.get").payload, R"({"notifications_enabled":true,"reporting_interval_sec":120})");
  EXPECT_EQ(d.Call("dashboard.open").payload, R"({"url":"https://app.parvel.com/"})");
  // Without a control plane the onboarding operations are unavailable.
  EXPECT_TRUE(d.Call("onboarding.start").error);
}

// A payload holding a number beyond the double range (which the JSON parser
// reads as infinity) is answered with a refusal in a well-formed envelope,
// never carried on as invalid JSON; Call checks that the reply decodes.
TEST(RoutedDaemon, PayloadNumbersBeyondTheDoubleRange) {
  RoutedDaemon d;
  for (const char* op : {"settings.update", "settings.get", "dashboard.open", "sync.retry",
                         "connector.configure.preview"}) {
    // An out-of-range number in an unknown member, in a known member and inside an array must each
    // produce an error and no payload.
    for (const char* payload : {R"({"x":1e400})", R"({"reporting_interval_sec":1e400})", "[0e900]"}) {
      nativeipc::Response r = d.Call(op, payload);
      ASSERT_TRUE(r.error) << op << " " << payload;
      EXPECT_TRUE(r.payload.empty());
    }
  }
  // This fixture was never updated, so 300 is the starting interval; reading it back confirms that
  // none of the refused updates applied.
  EXPECT_EQ(d.Call("settings.get").payload, R"({"notifications_enabled":true,"reporting_interval_sec":300})");
}

}  // namespace
}  // namespace parvel::core
