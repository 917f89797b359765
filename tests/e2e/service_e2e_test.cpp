// ParvelService from the outside: start-up, single instance, signals, the
// failure report, the installed-image watch, the IPC door and the secure
// store, each run in a HOME of its own.
#include "tests/e2e/service_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/platform/secure_store.h"

namespace parvel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(ServiceE2ETest, CopyOutsideTheFixedPlaceRefusesToStart) {
  const std::string copy = dir_ + "/ParvelService";
  fs::copy_file(kService, copy);
  auto child = Start(copy);
  EXPECT_EQ(child->Wait(30s), 2);
  EXPECT_EQ(child->Stderr(), "parvel-service: instance installation_changed\n");
  EXPECT_EQ(child->Stdout(), "");
  EXPECT_FALSE(fs::exists(ReportPath()));
}

TEST_F(ServiceE2ETest, SingleInstanceAnswersAndStopsOnSignal) {
  ASSERT_TRUE(base::MakeDirs(ConfigDir(), 0700));
  ASSERT_TRUE(base::WriteFileAtomic(ReportPath(), R"({"code":"runtime_unavailable"})"));

  auto first = Start();
  auto status = AwaitReady(*first);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->request_id, "e2e-status");
  EXPECT_EQ(status->service_version, "1.0.5");
  EXPECT_FALSE(fs::exists(ReportPath())) << "the report of an earlier start is removed";
  EXPECT_EQ(ModeOf(ConfigDir() + "/agent.lock"), 0600u);

  auto second = Start();
  EXPECT_EQ(second->Wait(30s), 0);
  EXPECT_EQ(second->Stderr(), "");
  EXPECT_EQ(second->Stdout(), "");
  EXPECT_TRUE(first->Running());

  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(30s), 0);
  EXPECT_EQ(first->Stderr().find("parvel-service:"), std::string::npos) << first->Stderr();
  EXPECT_FALSE(fs::exists(ReportPath()));

  // The lock went with the first instance.
  auto third = Start();
  ASSERT_TRUE(AwaitReady(*third));
  third->Signal(SIGINT);
  EXPECT_EQ(third->Wait(30s), 0);
}

TEST_F(ServiceE2ETest, FailedStartLeavesAReportTheNextStartRemoves) {
  // A regular file where the socket belongs: the IPC server cannot start.
  const std::string socket_dir = home_ + "/.cache/parvel";
  ASSERT_TRUE(base::MakeDirs(socket_dir, 0700));
  ASSERT_TRUE(base::WriteFileAtomic(SocketPath(), "not a socket"));

  auto failed = Start();
  EXPECT_EQ(failed->Wait(30s), 1);
  EXPECT_EQ(failed->Stderr(), "parvel-service: startup runtime_unavailable\n");
  auto report = base::ReadFileNoFollow(ReportPath());
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->starts_with(R"({"code":"runtime_unavailable","version":"1.0.5","at":)"))
      << *report;
  EXPECT_EQ(ModeOf(ReportPath()), 0600u);

  ASSERT_EQ(::unlink(SocketPath().c_str()), 0);
  auto next = Start();
  ASSERT_TRUE(AwaitReady(*next));
  EXPECT_FALSE(fs::exists(ReportPath()));
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(30s), 0);
}

TEST_F(ServiceE2ETest, ReplacingTheInstalledExecutableStopsTheService) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));

  // The same bytes under a new file: the staged app stays valid and signed,
  // but the running image is no longer the installed one.
  const std::string replacement = kService + ".e2e-new";
  fs::copy_file(kService, replacement, fs::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(replacement.c_str(), 0755), 0);
  ASSERT_EQ(::rename(replacement.c_str(), kService.c_str()), 0);

  // Three changed checks two seconds apart.
  EXPECT_EQ(service->Wait(20s), 0) << service->Stderr();
  EXPECT_EQ(service->Stderr().find("parvel-service:"), std::string::npos) << service->Stderr();
  EXPECT_FALSE(fs::exists(ReportPath()));
}

TEST_F(ServiceE2ETest, StatusOverTheSocketFromASignedClient) {
  auto service = Start();
  auto status = AwaitReady(*service);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->request_id, "e2e-status");
  ASSERT_FALSE(status->error) << status->error->code;
  EXPECT_NE(status->payload.find("\"version\":\"1.0.5\""), std::string::npos) << status->payload;

  // The app's own way of asking.
  base::ProcessOptions probe_options;
  probe_options.timeout = 20s;
  probe_options.env = env_;
  auto probe = base::RunProcess(base::Context::Background(), kProbe,
                                {"--socket", SocketPath(), "status.get"}, probe_options);
  ASSERT_TRUE(probe) << probe.error().Text();
  EXPECT_EQ(probe->exit_status, 0) << probe->stdout_bytes;
  EXPECT_NE(probe->stdout_bytes.find("\"agent_version\":\"1.0.5\""), std::string::npos)
      << probe->stdout_bytes;
  EXPECT_NE(probe->stdout_bytes.find("\"state\":\"running\""), std::string::npos)
      << probe->stdout_bytes;

  // A client that is not signed code of the product gets nothing.
  const std::string unsigned_peer = dir_ + "/peer";
  fs::copy_file(kPeer, unsigned_peer);
  base::ProcessOptions options;
  options.timeout = 10s;
  options.env = env_;
  auto run = base::RunProcess(base::Context::Background(), unsigned_peer,
                              {"--socket", SocketPath(), "--request", kStatusRequest}, options);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_status, 4) << run->stdout_bytes;  // connection closed

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);
}

TEST_F(ServiceE2ETest, ContractOperationsOfAFreshDevice) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));

  const auto status = Probe("status.get");
  const boost::json::value payload = PayloadOf(status);
  ASSERT_TRUE(payload.is_object());
  const auto& record = payload.as_object();
  EXPECT_EQ(record.at("schema_version"), 1);
  EXPECT_EQ(record.at("state"), "running");
  EXPECT_EQ(record.at("version"), "1.0.5");
  EXPECT_EQ(record.at("quota").at("state"), "unavailable");
  EXPECT_EQ(record.at("device_authorization").at("login_state"), "signed_out");
  EXPECT_EQ(record.at("pid"), service->pid());

  // The dispatcher logs the request once, as one JSON line of known fields.
  const std::string id(status.at("request_id").as_string());
  const std::string line =
      R"({"event":"ipc_request","operation":"status.get","request_id":")" + id + "\"}\n";
  const std::string err = service->Stderr();
  const size_t at = err.find(line);
  EXPECT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(id, at + line.size()), std::string::npos) << err;
  EXPECT_EQ(err.find(id), at + line.find(id)) << err;

  // No control plane is configured: no onboarding service. The daemon's
  // "LOGIN_UNAVAILABLE" is not one of the app's stable codes, so the router
  // answers it as a retryable failure.
  EXPECT_EQ(ErrorOf(Probe("onboarding.start", "{}")), "network_unavailable/retry");

  const boost::json::value dashboard = PayloadOf(Probe("dashboard.open", "{}"));
  ASSERT_TRUE(dashboard.is_object());
  const std::string url(dashboard.at("url").as_string());
  auto parsed = boost::urls::parse_absolute_uri(url);
  ASSERT_TRUE(parsed) << url;
  EXPECT_EQ(parsed->scheme(), "https");
  EXPECT_EQ(parsed->path(), "/");

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0) << service->Stderr();
}

TEST_F(ServiceE2ETest, SettingsUpdateIsStrictAndSurvivesARestart) {
  const boost::json::value updated =
      boost::json::parse(R"({"notifications_enabled":true,"reporting_interval_sec":120})");
  {
    auto service = Start();
    ASSERT_TRUE(AwaitReady(*service));
    EXPECT_EQ(PayloadOf(Probe("settings.update", R"({"reporting_interval_sec":120})")), updated);

    // Each refusal would change notifications too if any part applied. The
    // daemon's "SCHEMA_INVALID" reaches the app as a retryable failure.
    for (const char* refused : {
             R"({"notifications_enabled":false,"colour":"blue"})",
             R"({"notifications_enabled":false,"reporting_interval_sec":59})",
             R"({"notifications_enabled":false,"reporting_interval_sec":86401})",
         }) {
      EXPECT_EQ(ErrorOf(Probe("settings.update", refused)), "network_unavailable/retry") << refused;
    }
    EXPECT_EQ(PayloadOf(Probe("settings.get", "{}")), updated);
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(30s), 0) << service->Stderr();
  }
  auto again = Start();
  ASSERT_TRUE(AwaitReady(*again));
  EXPECT_EQ(PayloadOf(Probe("settings.get", "{}")), updated);
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(30s), 0);
}

TEST_F(ServiceE2ETest, SecureStoreKeepsValuesPrivate) {
  auto service = Start();
  ASSERT_TRUE(AwaitReady(*service));
  // The service prepared its store's folders at start.
  const std::string store_dir = SecureStoreRoot() + "/com.parvel.app.agent.secure-store";
  EXPECT_EQ(ModeOf(SecureStoreRoot()), 0700u);
  EXPECT_EQ(ModeOf(store_dir), 0700u);
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(30s), 0);

  platform::linux_os::FileSecureStore store(SecureStoreRoot(), "com.parvel.app.agent.secure-store");
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(store.Put(ctx, "parvel/local-ingest/private-key", "secret"));
  std::string file;
  for (const auto& entry : fs::directory_iterator(store_dir)) file = entry.path();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(ModeOf(file), 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());

  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto got = store.Get(ctx, "parvel/local-ingest/private-key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), platform::ErrSecureCorrupt)) << got.error().Text();
}

TEST_F(ServiceE2ETest, UnwritableConfigurationFolderNeedsPermission) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root writes into any folder; this check runs as an unprivileged user";
  }
  ASSERT_TRUE(base::MakeDirs(ConfigDir(), 0700));
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0500), 0);
  auto child = Start();
  EXPECT_EQ(child->Wait(30s), 2);
  EXPECT_EQ(child->Stderr(), "parvel-service: instance permission_required\n");
  ASSERT_EQ(::chmod(ConfigDir().c_str(), 0700), 0);
  EXPECT_FALSE(fs::exists(ReportPath()));
}

TEST_F(ServiceE2ETest, UpdateCheckCommandLine) {
  auto check = Start(kService, {"--check-updates"});
  EXPECT_EQ(check->Wait(30s), 1);
  EXPECT_EQ(check->Stderr(), "update check: update_profile_unavailable\n");
  EXPECT_EQ(check->Stdout(), "");
  EXPECT_FALSE(fs::exists(ConfigDir())) << "the command line never starts the service";
}

}  // namespace
}  // namespace parvel::e2e
