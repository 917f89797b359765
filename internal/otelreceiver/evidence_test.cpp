/*
 * Tests the evidence drawn from OTLP resource attributes. extractEvidence turns a connector id and
 * a list of resource attribute sets into Evidence entries of connector, provider and surface, each
 * stamped with the given receive time. ExtractLogsEvidence and ExtractTracesEvidence apply it to
 * whole export requests. connectorHint reads a serialized body for a path and names a connector,
 * provider and surface. The table cases fix how service.name and app.entrypoint choose a surface,
 * and when a resource yields nothing.
 */
#include "internal/otelreceiver/evidence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/otelreceiver/otlp_test_util.h"

namespace parvel::otelreceiver {
namespace {

using testing::AddString;
// A nonzero receive time: the request test expects base::kZeroTime to give no evidence at all, so
// every other case needs a time other than zero.
const base::Time kT = base::Time{} + std::chrono::seconds(1700000000);

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Adds the pairs in order with no merging, so a key can appear twice, as the last table case
// needs.
Attributes Resource(const Pairs& pairs) {
  Attributes attributes;
  for (const auto& [key, value] : pairs) AddString(&attributes, key, value);
  return attributes;
}

// Renders each entry as "connector/provider/surface;", so an empty list renders as the empty
// string and a want of "" means no evidence.
std::string Shown(const std::vector<Evidence>& list) {
  std::string out;
  for (const auto& e : list) out += e.ConnectorID + "/" + e.Provider + "/" + e.Surface + ";";
  return out;
}

// The cases show that service.name is matched after trimming and without letter case ("
// Codex-App-Server " still matches). app.entrypoint is matched exactly, so "Desktop" gives the
// surface unknown. A parvel.connector.id naming another connector yields nothing.
TEST(EvidenceTest, ResourcesNameTheirSurface) {
  const struct {
    const char* name;
    std::string connector;
    Pairs resource;
    std::string want;  // empty: no evidence
  } cases[] = {
      {"Claude Code CLI",
       "claude_code",
       {{"service.name", "claude-code"}},
       "claude_code/anthropic-claude-code/cli;"},
      {"app server from the desktop",
       "codex",
       {{"service.name", "codex-app-server"}, {"app.entrypoint", "desktop"}},
       "codex/openai-codex/desktop;"},
      {"app server, name in capitals, from the CLI",
       "codex",
       {{"service.name", " Codex-App-Server "}, {"app.entrypoint", "cli"}},
       "codex/openai-codex/cli;"},
      {"entrypoint spelled with a capital",
       "codex",
       {{"service.name", "codex-app-server"}, {"app.entrypoint", "Desktop"}},
       "codex/openai-codex/unknown;"},
      {"no entrypoint",
       "codex",
       {{"service.name", "codex-app-server"}},
       "codex/openai-codex/unknown;"},
      {"entrypoint of another service is ignored",
       "codex",
       {{"service.name", "codex_exec"}, {"app.entrypoint", "desktop"}},
       "codex/openai-codex/cli;"},
      {"Copilot data routed to Claude Code",
       "claude_code",
       {{"service.name", "claude-code-desktop"}, {"parvel.connector.id", "claude_code"}},
       "claude_code/anthropic-claude-code/desktop;"},
      {"claims another connector",
       "claude_code",
       {{"service.name", "claude-code"}, {"parvel.connector.id", "codex"}},
       ""},
      {"another connector's service", "codex", {{"service.name", "copilot-chat"}}, ""},
      {"unknown service", "codex", {{"service.name", "cursor"}}, ""},
      {"no service", "codex", {{"parvel.connector.id", "codex"}}, ""},
      // Only the first attribute of a name counts.
      {"first service name unsafe",
       "codex",
       {{"service.name", "codex\x01"}, {"service.name", "codex_exec"}},
       ""},
  };
  // Each case passes a single resource, so at most one Evidence comes back and got[0] is the only
  // entry whose time is checked.
  for (const auto& c : cases) {
    ResourceAttributes resources;
    const Attributes attributes = Resource(c.resource);
    resources.push_back(&attributes);
    const auto got = extractEvidence(c.connector, resources, kT);
    EXPECT_EQ(Shown(got), c.want) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(got[0].ReceivedAt, kT);
    }
  }
}

// Of these four resources, the one claiming codex is dropped and the second "claude-code" repeats
// the cli surface already seen, so only two entries come out, in first-seen order.
TEST(EvidenceTest, RequestsGiveTheFirstOfEachSurface) {
  LogsRequest request;
  for (const Pairs& resource : {
           Pairs{{"service.name", "claude-code"}},
           Pairs{{"service.name", "claude-code"}, {"parvel.connector.id", "codex"}},
           Pairs{{"service.name", "claude-code-desktop"}},
           Pairs{{"service.name", "claude-code"}},
       }) {
    *request.add_resource_logs()->mutable_resource()->mutable_attributes() = Resource(resource);
  }
  // A resource_logs with no resource at all must be passed over without failing the whole request.
  request.add_resource_logs();  // no resource: skipped
  EXPECT_EQ(Shown(ExtractLogsEvidence("claude_code", &request, kT)),
            "claude_code/anthropic-claude-code/cli;claude_code/anthropic-claude-code/desktop;");
  // An empty connector id, a zero receive time and a null request each give an empty list.
  EXPECT_TRUE(ExtractLogsEvidence("", &request, kT).empty());
  EXPECT_TRUE(ExtractLogsEvidence("claude_code", &request, base::kZeroTime).empty());
  EXPECT_TRUE(ExtractTracesEvidence("claude_code", nullptr, kT).empty());
}

TEST(EvidenceTest, ConnectorHintFromTheBody) {
  // ServiceExport builds a metrics export with one resource named copilot-chat. Copying it appends
  // a second, and the first is then renamed vim, so the hint has to come from a resource other
  // than the first.
  auto copilot = testing::ServiceExport(&MetricsRequest::add_resource_metrics, "copilot-chat");
  copilot.mutable_resource_metrics()->Add()->CopyFrom(copilot.resource_metrics(0));
  *copilot.mutable_resource_metrics(0)->mutable_resource()->mutable_attributes() =
      Resource({{"service.name", "vim"}});
  // The path names the signal, and the body is the serialized metrics export request.
  const auto hint = connectorHint("/v1/metrics", copilot.SerializeAsString());
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->connector_id + "/" + hint->provider + "/" + hint->surface,
            "github_copilot/github-copilot/ide");
  // A body that does not decode, and one that names nothing.
  EXPECT_FALSE(connectorHint("/v1/traces", "not protobuf"));
  EXPECT_FALSE(connectorHint("/v1/logs", ""));
}

}  // namespace
}  // namespace parvel::otelreceiver
