/*
 * Table tests for source routing: each case builds a logs request from attribute lists, collects
 * its resource lists and checks which connector resolveSourceConnector picks, or that it rejects
 * the request. A second test checks the collectors for traces and metrics.
 */
#include "internal/otelreceiver/routing.h"

#include <gtest/gtest.h>

#include <variant>

namespace parvel::otelreceiver {
namespace {

// One attribute: a string value, an integer value, or no value at all.
struct Attr {
  std::string key;
  // std::monostate leaves the KeyValue without any value, so has_value() is false for it.
  std::variant<std::string, int64_t, std::monostate> value;
};
using Resource = std::vector<Attr>;

// A logs request with one element per resource; nullopt gives an element
// without a resource.
LogsRequest Request(const std::vector<std::optional<Resource>>& resources) {
  LogsRequest request;
  for (const auto& resource : resources) {
    auto* element = request.add_resource_logs();
    // The element is still added, so nullopt yields an element with no resource, while an empty
    // Resource yields a resource with no attributes.
    if (!resource) continue;
    auto* r = element->mutable_resource();
    for (const Attr& a : *resource) {
      auto* kv = r->add_attributes();
      kv->set_key(a.key);
      if (const auto* s = std::get_if<std::string>(&a.value)) {
        kv->mutable_value()->set_string_value(*s);
      } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
        kv->mutable_value()->set_int_value(*i);
      }
    }
  }
  return request;
}

Resource Service(std::string name) { return {{"service.name", std::move(name)}}; }

TEST(RoutingTest, ResolveSourceConnector) {
  // One byte longer than the 256-byte bound that the "longer than 256 bytes" case expects to be
  // rejected.
  const std::string long_name(257, 'c');
  // Less obvious rows: "unknown claim" routes to codex because an unrecognised parvel.connector.id
  // is ignored; "other attributes are ignored" passes since SERVICE.VERSION folds to no routing
  // key, so neither its capitals nor its integer value matter; "key in capitals" fails because the
  // folded key matches but its raw spelling differs; "Copilot with a resource naming nothing"
  // fails because every resource under the Copilot credential needs a recognised service.
  const struct {
    std::string name;
    std::string admission;
    std::vector<std::optional<Resource>> resources;
    // nullopt means resolveSourceConnector must reject the request.
    std::optional<std::string> routed;
  } cases[] = {
      {"claude services",
       "claude_code",
       {Service("claude-code"), Service("claude-code-desktop")},
       "claude_code"},
      {"resources disagree",
       "claude_code",
       {Service("claude-code"), Service("codex_exec")},
       std::nullopt},
      {"mixed case and a trailing blank", "codex", {Service("Codex_Exec ")}, "codex"},
      {"key in capitals", "codex", {{{{"Service.Name", "codex_exec"}}}}, std::nullopt},
      {"key with a blank", "codex", {{{{" service.name", "codex_exec"}}}}, std::nullopt},
      {"known claim against the credential",
       "codex",
       {{{{"parvel.connector.id", "claude_code"}}}},
       std::nullopt},
      {"unknown claim", "codex", {{{{"parvel.connector.id", "cursor"}}}}, "codex"},
      {"another connector's data",
       "codex",
       {{{{"service.name", "claude-code"}, {"parvel.connector.id", "claude_code"}}}},
       std::nullopt},
      {"claim against its service",
       "claude_code",
       {{{{"service.name", "claude-code"}, {"parvel.connector.id", "codex"}}}},
       std::nullopt},
      {"Copilot carries Claude Code data",
       "github_copilot",
       {Service("claude-code")},
       "claude_code"},
      {"Copilot carries Codex data", "github_copilot", {Service("codex_exec")}, "codex"},
      {"Copilot with a resource naming nothing",
       "github_copilot",
       {Service("copilot-chat"), Resource{}},
       std::nullopt},
      {"Copilot with an unrecognised service", "github_copilot", {Service("my-app")}, std::nullopt},
      {"Copilot with an element without resource",
       "github_copilot",
       {Service("copilot-chat"), std::nullopt},
       std::nullopt},
      {"Copilot with mixed senders",
       "github_copilot",
       {Service("claude-code"), Service("codex_exec")},
       std::nullopt},
      {"Copilot without resources", "github_copilot", {}, std::nullopt},
      {"Copilot's own data", "github_copilot", {Service("copilot-chat")}, "github_copilot"},
      {"no resources", "claude_code", {}, "claude_code"},
      {"resources without attributes", "claude_code", {Resource{}, std::nullopt}, "claude_code"},
      {"unrecognised service", "codex", {Service("my-app")}, "codex"},
      {"two service names",
       "codex",
       {{{{"service.name", "codex_exec"}, {"service.name", "codex_exec"}}}},
       std::nullopt},
      {"two claims",
       "codex",
       {{{{"parvel.connector.id", "codex"}, {"parvel.connector.id", "codex"}}}},
       std::nullopt},
      {"a tab in the name", "codex", {Service("codex_exec\t")}, std::nullopt},
      {"a name longer than 256 bytes", "codex", {Service(long_name)}, std::nullopt},
      {"a blank name", "codex", {Service("   ")}, std::nullopt},
      {"a name that is no string", "codex", {{{{"service.name", int64_t{7}}}}}, std::nullopt},
      {"a name without value", "codex", {{{{"service.name", std::monostate{}}}}}, std::nullopt},
      {"other attributes are ignored",
       "codex",
       {{{{"SERVICE.VERSION", int64_t{1}}, {"service.name", "codex_exec"}}}},
       "codex"},
  };
  for (const auto& c : cases) {
    // The resource lists point into this request, so it has to stay alive until the call below
    // returns.
    const LogsRequest request = Request(c.resources);
    EXPECT_EQ(resolveSourceConnector(c.admission, logsResourceAttributes(request)), c.routed)
        << c.name;
  }
}

TEST(RoutingTest, ResourceListsOfEverySignal) {
  TracesRequest traces;
  traces.add_resource_spans();
  // The first element has no resource; the second has one attribute that carries only a key.
  traces.add_resource_spans()->mutable_resource()->add_attributes()->set_key("k");
  const ResourceAttributes lists = traceResourceAttributes(traces);
  ASSERT_EQ(lists.size(), 2u);
  // An element without a resource still yields a list: the shared empty one.
  EXPECT_EQ(lists[0]->size(), 0);
  EXPECT_EQ(lists[1]->size(), 1);
  MetricsRequest metrics;
  // A request with no elements yields no lists at all.
  EXPECT_TRUE(metricsResourceAttributes(metrics).empty());
}

}  // namespace
}  // namespace parvel::otelreceiver
