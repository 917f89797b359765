// The whole service from the outside, along the roads a user takes, in
// order: the staged ParvelService with a HOME of its own pairs with the fake
// control plane, configures Claude Code for the app over its socket, takes
// the real exporter's records with the bearer and port it wrote, uploads
// them signed to the fake ingest, drops what arrives after a revocation,
// takes its edits back for an uninstall, and a second run prepares a
// restart.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "internal/base/files.h"
#include "tests/e2e/service_fixture.h"
#include "tests/fakes/device_requests.h"

namespace parvel::e2e {
namespace {

namespace json = boost::json;

constexpr char kUserSettings[] =
    "{\n  \"model\": \"opus\",\n  \"env\": {\"PATH\": \"/usr/bin\"}\n}\n";
constexpr char kBearerPrefix[] = "Authorization=Bearer ";

class WholeServiceE2ETest : public IngestE2ETest {
 protected:
  std::string ClaudePath() const { return home_ + "/.claude/settings.json"; }

  // The log records of every upload the fake ingest acknowledged.
  size_t UploadedRecords() {
    size_t count = 0;
    for (const auto& r : ingest_->Requests()) {
      if (r.status != 200) continue;
      const json::value body = json::parse(r.body);
      for (const auto& record : body.at("records").as_array()) {
        EXPECT_EQ(Text(record, "signal"), "logs");
        for (const auto& resource : record.at("payload").at("resourceLogs").as_array()) {
          for (const auto& scope : resource.at("scopeLogs").as_array()) {
            count += scope.at("logRecords").as_array().size();
          }
        }
      }
    }
    return count;
  }
};

TEST_F(WholeServiceE2ETest, PairConfigureUploadRevokeUninstallAndRestart) {
  // Claude Code on this machine, with settings of the user's own.
  Script(home_ + "/.local/bin/claude", "echo '2.1.5 (Claude Code)'");
  Write(ClaudePath(), kUserSettings);
  const int port = SeedReceiverPort();  // the second run binds it again
  StartFakes(2);                        // a revocation is seen within a sync or two
  UploadTo();
  StartService();

  // Paired the way a user pairs.
  const std::string installation = PairAndConnect();
  ASSERT_FALSE(installation.empty());
  const std::string device = fake_->Installation(installation)->device_id;

  // The app configures Claude Code: a preview, then the apply of that
  // preview.
  const json::value preview =
      PayloadOf(Probe("connector.configure.preview", R"({"connector_ids":["claude_code"]})"));
  ASSERT_TRUE(preview.is_object());
  const json::array& changes = preview.at("changes").as_array();
  ASSERT_EQ(changes.size(), 1u) << json::serialize(preview);
  EXPECT_EQ(Text(changes[0], "target_path"), ClaudePath());
  const json::value applied = PayloadOf(
      Probe("connector.configure.apply", R"({"preview_id":")" + Text(preview, "preview_id") +
                                             R"(","connector_ids":["claude_code"]})"));
  ASSERT_TRUE(applied.is_object());
  const json::array& results = applied.at("results").as_array();
  ASSERT_EQ(results.size(), 1u) << json::serialize(applied);
  EXPECT_EQ(Text(results[0], "status"), "configured") << json::serialize(applied);

  // What Claude Code reads at its next start: the receiver and a bearer.
  const auto settings = base::ReadFileNoFollow(ClaudePath());
  ASSERT_TRUE(settings);
  const json::value env = json::parse(*settings).at("env");
  const std::string endpoint = Text(env, "OTEL_EXPORTER_OTLP_ENDPOINT");
  EXPECT_EQ(endpoint, "http://127.0.0.1:" + std::to_string(port));
  const std::string headers = Text(env, "OTEL_EXPORTER_OTLP_HEADERS");
  ASSERT_TRUE(headers.starts_with(kBearerPrefix)) << headers;
  const std::string bearer = headers.substr(std::string_view(kBearerPrefix).size());

  // Claude Code's exporter sends two records; each is uploaded signed by
  // the device, acknowledged, and leaves the outbox.
  const std::string logs = endpoint + "/v1/logs";
  const auto [sent, sent_err] = Export(logs, bearer, "claude-code", 2);
  ASSERT_EQ(sent, 0) << sent_err;
  ASSERT_TRUE(Await([&] { return UploadedRecords() == 2; }, 120s))
      << ingest_->Requests().size() << " uploads; outbox "
      << Sql("SELECT status, count(*) FROM outbox GROUP BY status");
  EXPECT_TRUE(Await([&] { return Sql("SELECT count(*) FROM outbox") == "0"; }, 60s));
  const auto uploads = ingest_->Requests();
  EXPECT_EQ(ingest_->Stored().size(), uploads.size());
  for (const auto& r : uploads) {
    EXPECT_EQ(r.status, 200) << r.reply;
    EXPECT_EQ(r.Header("Parvel-Installation"), fakes::Lower(installation));
    EXPECT_EQ(r.Header("Parvel-Device"), fakes::Lower(device));
    EXPECT_TRUE(SignedByDevice(r, installation, device));
  }

  // Revoked at the control plane: the exporter is told its records are
  // done with, and they are neither stored nor uploaded. The receiver
  // stores before it answers, so the outbox is final once the exporter has
  // its answer.
  ASSERT_TRUE(fake_->Revoke(installation));
  AwaitState("revoked");
  const auto [dropped, dropped_err] = Export(logs, bearer, "claude-code", 2);
  EXPECT_EQ(dropped, 0) << dropped_err;
  EXPECT_EQ(Sql("SELECT count(*) FROM outbox"), "0");
  EXPECT_EQ(ingest_->Requests().size(), uploads.size());

  // Uninstalling: Claude Code's settings are the user's own again, and the
  // bearer is gone.
  EXPECT_EQ(json::serialize(PayloadOf(Probe("application.uninstall.prepare", "{}"))),
            R"({"administrator_cleanup_required":false})");
  const auto restored = base::ReadFileNoFollow(ClaudePath());
  ASSERT_TRUE(restored);
  EXPECT_EQ(json::parse(*restored), json::parse(kUserSettings)) << *restored;
  EXPECT_FALSE(*base::Exists(ClaudePath() + ".parvel.backup"));
  EXPECT_EQ(Secret("parvel/otel/claude_code/bearer"), std::nullopt);
  StopService();
  EXPECT_EQ(Sql("PRAGMA integrity_check;"), "ok");

  // A second run on the same state prepares a restart for a newer version
  // and then ends on its own.
  StartService();
  EXPECT_EQ(
      json::serialize(PayloadOf(Probe("agent.prepare_restart", R"({"agent_version":"1.0.6"})"))),
      R"({"state":"restart_ready"})");
  EXPECT_EQ(service_->Wait(90s), 0) << service_->Stderr();
  service_.reset();
}

}  // namespace
}  // namespace parvel::e2e
