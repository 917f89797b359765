// parvel-installation-probe: what the app's installation gate says of a
// bundle, for tests and CI; never installed.
//
//   parvel-installation-probe [--install-parent DIR] BUNDLE
//
// Prints one line of JSON:
//   {"state":"canonical"|"legacyInstallationPresent"|"moveToApplications",
//    "managed":BOOL,"environment":{NAME:VALUE,...}|null}
// the gate's state for BUNDLE with the installed places below DIR (default:
// the build's install parent), whether BUNDLE is a managed installation, and
// the environment of its packaged service launch agent. A relative BUNDLE is
// taken from the current folder and trailing separators are dropped, as the
// app's own bundle path never has them.
//
// Exit status: 0 printed; 2 bad usage.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/installation_gate.h"
#include "internal/base/json_writer.h"
#include "internal/installation/managed_installation.h"
#include "internal/installation/settings.h"
#include "tests/tools/bundle_path.h"

namespace {

using namespace parvel;

constexpr const char* kUsage = "usage: parvel-installation-probe [--install-parent DIR] BUNDLE\n";

using tools::BundlePath;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> install_parent;
  size_t i = 0;
  if (args.size() > 1 && args[0] == "--install-parent") {
    install_parent = args[1];
    i = 2;
  }
  if (args.size() != i + 1 || args[i].empty() || args[i].starts_with("--")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string bundle = BundlePath(args[i]);
  const app::shell::InstallationGate gate(install_parent.value_or(installation::InstallParent()));

  base::JsonWriter w;
  w.BeginObject();
  w.Key("state").String(app::shell::InstallationStateName(gate.State(bundle)));
  w.Key("managed").Bool(installation::ManagedInstallation::IsManaged(bundle));
  w.Key("environment");
  if (const auto environment = app::shell::InstallationGate::PackagedServiceEnvironment(bundle)) {
    w.BeginObject();
    for (const auto& [name, value] : *environment) w.Key(name).String(value);
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  std::printf("%s\n", w.str().c_str());
  return 0;
}
