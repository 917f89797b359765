// The real Claude Code, as npm installs it (pinned in tests/peers/assistants),
// against the staged ParvelService: the service, paired through the fake
// control plane, configures it over its socket, and one "claude -p" with no
// model service to reach exports its logs and metrics on its own, with the
// endpoint and bearer it reads from the settings the service wrote.
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/httpserver/raw_client_testing.h"
#include "internal/otelreceiver/otlp_test_util.h"
#include "tests/e2e/service_fixture.h"

namespace parvel::e2e {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace otelreceiver::testing;

const std::string kClaude = std::string(PARVEL_NODE_DIR) + "/assistants/node_modules/.bin/claude";
// In the prompt and nowhere else: it must not reach a telemetry item.
constexpr char kCanary[] = "parvel-canary-8c41d7e2";

// The "service.name" values of the resources of one stored export request.
template <typename Request>
std::set<std::string> ServiceNames(const std::string& bytes) {
  Request request;
  EXPECT_TRUE(request.ParseFromString(bytes));
  std::set<std::string> names;
  const auto add = [&](const auto& elements) {
    for (const auto& element : elements) {
      for (const auto& attribute : element.resource().attributes()) {
        if (attribute.key() == "service.name") names.insert(attribute.value().string_value());
      }
    }
  };
  if constexpr (std::is_same_v<Request, ExportLogsServiceRequest>) {
    add(request.resource_logs());
  } else {
    add(request.resource_metrics());
  }
  return names;
}

// One outbox row as stored, its kind and its export request's bytes.
struct StoredExport {
  std::string row;
  std::string kind;
  std::string bytes;
};

class ClaudeCodeE2ETest : public ControlPlaneE2ETest {
 protected:
  int Stored(const std::string& kind) {
    return std::stoi(Sql("SELECT count(*) FROM outbox WHERE kind = '" + kind + "'"));
  }

  // Every stored row, with its payload's export request decoded.
  std::vector<StoredExport> Exports() {
    std::vector<StoredExport> found;
    std::istringstream rows(Sql("SELECT kind || ' ' || CAST(payload AS TEXT) FROM outbox"));
    for (std::string row; std::getline(rows, row);) {
      const std::string kind = row.substr(0, row.find(' '));
      const json::value envelope = json::parse(row.substr(kind.size() + 1));
      EXPECT_EQ("otel." + Text(envelope, "signal"), kind);
      const auto bytes = base::Base64Decode(Text(envelope, "payload_base64"));
      EXPECT_TRUE(bytes) << row;
      found.push_back({row, kind, bytes ? *bytes : std::string()});
    }
    return found;
  }

  // How many stored log records are Claude Code's user-prompt event: the
  // one that carried the prompt's text.
  int PromptEvents() {
    int events = 0;
    for (const StoredExport& e : Exports()) {
      if (e.kind != "otel.logs") continue;
      ExportLogsServiceRequest request;
      if (!request.ParseFromString(e.bytes)) continue;
      for (const auto& resource : request.resource_logs()) {
        for (const auto& scope : resource.scope_logs()) {
          for (const auto& record : scope.log_records()) {
            for (const auto& attribute : record.attributes()) {
              const std::string& name = attribute.value().string_value();
              if (attribute.key() == "event.name" &&
                  (name == "user_prompt" || name == "claude_code.user_prompt")) {
                ++events;
              }
            }
          }
        }
      }
    }
    return events;
  }
};

TEST_F(ClaudeCodeE2ETest, RealCliExportsLogsAndMetricsWithoutThePrompt) {
  ASSERT_EQ(::access(kClaude.c_str(), X_OK), 0)
      << kClaude << " is missing: scripts/install-deps installs the test peers";
  // Installed where the connectors look for it.
  ASSERT_TRUE(base::MakeDirs(home_ + "/.local/bin", 0755));
  fs::create_symlink(kClaude, home_ + "/.local/bin/claude");
  StartFake();
  StartService();
  ASSERT_FALSE(PairAndConnect().empty());

  const json::value preview =
      PayloadOf(Probe("connector.configure.preview", R"({"connector_ids":["claude_code"]})"));
  ASSERT_TRUE(preview.is_object());
  const json::value applied = PayloadOf(
      Probe("connector.configure.apply", R"({"preview_id":")" + Text(preview, "preview_id") +
                                             R"(","connector_ids":["claude_code"]})"));
  ASSERT_TRUE(applied.is_object());
  ASSERT_EQ(Text(applied.at("results").at(0), "status"), "configured") << json::serialize(applied);
  // The settings ask Claude Code to send the prompt's text with its logs: what
  // keeps it out of the stored telemetry is the service.
  const auto settings = base::ReadFileNoFollow(home_ + "/.claude/settings.json");
  ASSERT_TRUE(settings);
  EXPECT_EQ(Text(json::parse(*settings).at("env"), "OTEL_LOG_USER_PROMPTS"), "1") << *settings;

  // Offline: the model service, and through the proxy variables every other
  // host it might try, is a loopback port that refuses, and with no retries
  // the CLI gives up at once. Telemetry is switched on by the settings file
  // alone; only the export intervals are shortened.
  httpserver::RefusingPort nowhere;
  ASSERT_NE(nowhere.port(), 0);
  const std::string tmp = dir_ + "/tmp";  // its scratch files go with the test's
  ASSERT_TRUE(base::MakeDirs(tmp, 0700));
  base::ProcessOptions options;
  options.timeout = Scaled(60s);
  options.term_grace = 5s;
  options.max_stderr = 4096;
  options.env = {"HOME=" + home_,
                 "PATH=/usr/bin:/bin",
                 "LANG=C",
                 "TMPDIR=" + tmp,
                 "ANTHROPIC_BASE_URL=" + nowhere.url(),
                 "ANTHROPIC_API_KEY=sk-ant-offline-e2e",
                 "CLAUDE_CODE_MAX_RETRIES=0",
                 "HTTPS_PROXY=" + nowhere.url(),
                 "HTTP_PROXY=" + nowhere.url(),
                 "NO_PROXY=127.0.0.1",
                 "DISABLE_AUTOUPDATER=1",
                 "DISABLE_ERROR_REPORTING=1",
                 "DISABLE_TELEMETRY=1",
                 "OTEL_METRIC_EXPORT_INTERVAL=500",
                 "OTEL_LOGS_EXPORT_INTERVAL=500"};
  auto run = base::RunProcess(base::Context::Background(), kClaude,
                              {"-p", std::string("say hi ") + kCanary}, options);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_NE(run->exit_status, 0) << "a model answered: " << run->stdout_bytes;

  // The premise first: the event that carried the prompt, and the
  // metrics, reached the store. Without them the canary's absence below
  // would show nothing.
  const bool arrived =
      Await([&] { return PromptEvents() > 0 && Stored("otel.metrics") > 0; }, 30s);
  ASSERT_TRUE(arrived) << (PromptEvents() == 0 ? "the prompt event never arrived"
                                               : "the metrics never arrived")
                       << "; stored: " << Sql("SELECT kind, count(*) FROM outbox GROUP BY kind")
                       << "\nclaude: " << run->stdout_bytes << run->stderr_bytes;

  // Every stored item is Claude Code's own export, and none holds the prompt.
  const std::vector<StoredExport> exports = Exports();
  for (const StoredExport& e : exports) {
    EXPECT_EQ(e.row.find(kCanary), std::string::npos) << e.row;
    EXPECT_EQ(e.bytes.find(kCanary), std::string::npos) << e.kind;
    std::set<std::string> services;
    if (e.kind == "otel.logs") {
      services = ServiceNames<ExportLogsServiceRequest>(e.bytes);
    } else if (e.kind == "otel.metrics") {
      services = ServiceNames<ExportMetricsServiceRequest>(e.bytes);
    }
    EXPECT_EQ(services, std::set<std::string>{"claude-code"}) << e.kind;
  }
  EXPECT_GE(exports.size(), 2u);
}

}  // namespace
}  // namespace parvel::e2e
