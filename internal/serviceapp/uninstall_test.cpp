// The uninstall preparation over a fake connector configurator.
#include "internal/serviceapp/uninstall.h"

#include <gtest/gtest.h>

#include "internal/nativeipc/envelope.h"

namespace parvel::serviceapp {
namespace {

using connectors::ConnectorOutcome;

// Builds a connector outcome: only the "failed" status also gets a failing status
// (ErrConfigConflict), while every other status succeeds.
ConnectorOutcome Outcome(std::string_view id, std::string_view status,
                         std::string_view recovery = {}) {
  ConnectorOutcome out{connectors::connectorResult(id, status, recovery), base::Ok()};
  if (status == "failed") out.status = base::Fail(connectors::ErrConfigConflict);
  return out;
}

TEST(PrepareUninstall, Table) {
  struct Case {
    std::string name;
    std::map<std::string, ConnectorOutcome> cleanups;
    base::Status removal = base::Ok();
    // The first case gives {} and expects "false", so a default presence must read as absent and
    // readable.
    connectors::ManagedSettingsPresence presence;
    std::string want;  // "true", "false" or the error
    // Whether the legacy remover should have run; it is false where a connector is incomplete,
    // because prepareUninstall returns before removal.
    bool removed = true;
  };
  const auto restored = [](std::string_view id) { return Outcome(id, "restored"); };
  const std::vector<Case> cases = {
      {"both restored, nothing system-wide",
       {{"claude_code", restored("claude_code")}, {"codex", restored("codex")}},
       base::Ok(),
       {},
       "false"},
      {"system-wide hooks remain",
       {{"claude_code", restored("claude_code")}, {"codex", restored("codex")}},
       base::Ok(),
       {true, base::Ok()},
       "true"},
      {"system-wide files unreadable",
       {{"claude_code", restored("claude_code")}, {"codex", restored("codex")}},
       base::Ok(),
       {false, base::Fail(connectors::ErrConfigPermission)},
       "true"},
      {"codex failed",
       {{"claude_code", restored("claude_code")}, {"codex", Outcome("codex", "failed")}},
       base::Ok(),
       {},
       "connector cleanup incomplete",
       false},
      {"claude restored with a recovery word",
       {{"claude_code", Outcome("claude_code", "restored", "verify_configuration_persistence")},
        {"codex", restored("codex")}},
       base::Ok(),
       {},
       "connector cleanup incomplete",
       false},
      {"legacy removal fails",
       {{"claude_code", restored("claude_code")}, {"codex", restored("codex")}},
       base::Fail(base::Error("keychain locked")),
       {},
       "legacy keychain cleanup failed"},
  };
  for (const Case& c : cases) {
    // Any failing expectation below then names its case.
    SCOPED_TRACE(c.name);
    std::vector<std::string> called;
    bool removed = false;
    uninstallConfigurator fake;
    fake.cleanup = [&](const base::Context&, std::string_view id,
                       const connectors::LegacyBearerReader& legacy) {
      // prepareUninstall must hand the bearer reader through, and the one given below is
      // non-empty.
      EXPECT_TRUE(legacy);
      called.emplace_back(id);
      // at throws for an id the case does not list, so an unexpected connector id ends the test.
      return c.cleanups.at(std::string(id));
    };
    fake.managedSettingsPresent = [&] { return c.presence; };
    auto got = prepareUninstall(
        base::Context::Background(), fake,
        [](const base::Context&) { return platform::LegacyBearers{}; },
        [&](const base::Context&) {
          removed = true;
          return c.removal;
        });
    // Both connectors are always attempted, Claude Code first.
    EXPECT_EQ(called, (std::vector<std::string>{"claude_code", "codex"}));
    EXPECT_EQ(removed, c.removed);
    if (got) {
      EXPECT_EQ(*got ? "true" : "false", c.want);
    } else {
      // Only the first want.size() characters are compared, so a longer error text still matches
      // its expected start.
      EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want);
    }
    if (c.want == "legacy keychain cleanup failed") {
      // Besides its text, the error must still be identifiable as ErrUninstallLegacyKeychain
      // through the wrap.
      EXPECT_TRUE(base::Is(got.error(), nativeipc::ErrUninstallLegacyKeychain));
    }
  }
}

TEST(PrepareUninstall, AnEndedContextStopsBeforeTheNextConnector) {
  // The fake cleanup below cancels this context while the first connector runs.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> called;
  uninstallConfigurator fake;
  fake.cleanup = [&, cancel = cancel](const base::Context&, std::string_view id,
                                      const connectors::LegacyBearerReader&) {
    called.emplace_back(id);
    cancel();
    return Outcome(id, "restored");
  };
  fake.managedSettingsPresent = [] { return connectors::ManagedSettingsPresence{}; };
  // No bearer reader is given, since this fake ignores it.
  auto got = prepareUninstall(ctx, fake, nullptr, [](const base::Context&) { return base::Ok(); });
  EXPECT_FALSE(got);
  // prepareUninstall checks ctx.Err() before each connector, so the cancel inside the first
  // cleanup stops it before codex.
  EXPECT_EQ(called, std::vector<std::string>{"claude_code"});
  // Without a configurator nothing is cleaned up.
  EXPECT_FALSE(prepareUninstall(base::Context::Background(), {}, nullptr,
                                [](const base::Context&) { return base::Ok(); }));
}

}  // namespace
}  // namespace parvel::serviceapp
