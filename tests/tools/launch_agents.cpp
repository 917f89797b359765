// parvel-launch-agents: the app's launch agents and background-update
// eligibility from the command line, for tests and CI; never installed.
//
//   parvel-launch-agents channel BUNDLE      prints "dev", "uat" or "none"
//   parvel-launch-agents feed CHANNEL        prints the channel's feed address
//   parvel-launch-agents status|register|unregister [--updater] BUNDLE
//
// The last form acts on BUNDLE's service agent (with --updater: its updater
// agent) through the systemd user units of the current user, with the
// manager's tool ($PARVEL_SYSTEMCTL, else /usr/bin/systemctl), and prints
// the agent's status number afterwards
// (0 not registered, 1 enabled, 2 masked, 3 no property list).
//
// Exit status: 0 done; 1 failed ("domain:code" on standard error); 2 bad
// usage.
#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/shell/background_updates.h"
#include "internal/platform/domain_error.h"
#include "internal/platform/linux/systemd_launch_agents.h"
#include "tests/tools/bundle_path.h"

namespace {

using namespace parvel;

constexpr const char* kUsage =
    "usage: parvel-launch-agents channel BUNDLE\n"
    "       parvel-launch-agents feed CHANNEL\n"
    "       parvel-launch-agents status|register|unregister [--updater] BUNDLE\n";

using tools::BundlePath;

int Failed(const base::Error& err) {
  std::fprintf(stderr, "%s\n", platform::DomainCode(err).value_or("Parvel:0").c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "channel") {
    const auto channel = app::shell::BackgroundUpdateService::Channel(BundlePath(args[1]));
    std::printf("%s\n",
                channel ? std::string(app::service_client::ChannelText(*channel)).c_str() : "none");
    return 0;
  }
  if (args.size() == 2 && args[0] == "feed") {
    const auto channel = app::service_client::InAppUpdateChannelFromText(args[1]);
    if (!channel) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    auto feed = app::service_client::Feed(*channel);
    if (!feed) {
      std::fprintf(stderr, "%s\n", feed.error().Text().c_str());
      return 1;
    }
    std::printf("%s\n", feed->c_str());
    return 0;
  }
  const bool act =
      !args.empty() && (args[0] == "status" || args[0] == "register" || args[0] == "unregister");
  const bool updater = args.size() == 3 && args[1] == "--updater";
  if (!act || args.size() != (updater ? 3u : 2u) || args.back().empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string bundle = BundlePath(args.back());
  auto agents = platform::linux_os::SystemdLaunchAgents::ForCurrentUser();
  if (!agents) {
    std::fputs("HOME is not set\n", stderr);
    return 1;
  }
  const std::string_view plist =
      updater ? platform::kUpdaterAgentPlistName : platform::kServiceAgentPlistName;
  const base::Context ctx = base::Context::Background();
  base::Status done = base::Ok();
  if (args[0] == "register") {
    done = updater ? app::shell::BackgroundUpdateService::RegisterLocal(ctx, *agents, bundle)
                   : agents->Register(ctx, bundle, plist);
  } else if (args[0] == "unregister") {
    done = updater ? app::shell::BackgroundUpdateService::UnregisterLocal(ctx, *agents, bundle)
                   : agents->Unregister(ctx, bundle, plist);
  }
  if (!done) return Failed(done.error());
  std::printf("%d\n", static_cast<int>(agents->Status(bundle, plist)));
  return 0;
}
