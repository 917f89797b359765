// parvel-update-worker: the background updater's shared pieces one at a
// time on the current user's workspace, for tests; never installed.
//
//   places                          the four places as one JSON line
//   ensure-workspace                "ok"
//   lock NAME [--hold]              "acquired", "busy" or "unsafe"; --hold
//                                   keeps the lock until stdin closes
//   identity BUNDLE                 the bundle's build identity
//   prepare-worker [--replacing]    Worker.app's identity once made
//   trusted PID BUNDLE              "true" or "false" (BUNDLE's own hash)
//   trays                           the running trays' pids
//   run-for-output [--timeout S] [--grace S] EXE ARG...
//                                   the child's output, bytes exactly
//   record OUTCOME CHANNEL          the stored outcome
//   next-check CHANNEL RFC3339      the logged line's time
//
// The worker's side of the service hand-over; run from a signed Worker.app
// (this tool at its Contents/MacOS/Parvel) it is the installed app's
// trusted parent. The transaction is bound for the bundle the tool runs in
// (the installed app's profile when it runs outside one):
//   service COMMAND [TARGET]        the installed app's output exactly
//   binding                         "dev", "uat", "root" or "none"
//   state-dir NAME                  "ok" once workspace/NAME is a state folder
//   stop [--target V] [--disabled]  the bound transaction's operation:
//   start [--disabled]              "true" or "false"
//   service-enabled                 "true", "false" or "none"
//   relaunch [--kept] BUILD TOKEN   "true" or "false"; this tool's
//                                   environment stands for the quitting
//                                   tray's, or with --kept the one the
//                                   transaction kept for TOKEN
//   recover-legacy                  "unavailable", "clear" or "blocked"
//
// The tray's side, as the installed app's tray would answer:
//   accept-exit                     "true" when the worker's open exit offer
//                                   is accepted (the tray counts as idle)
//   blocks-tray                     "true" when a tray must not open
//
// The channel and key are those of the installed app's profile. One answer
// line (run-for-output: the bytes) and exit 0; a failure or no answer exits
// 1 with the reason and the log on stderr; bad usage exits 2.
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/background_updates.h"
#include "app/shell/handover/tray_side.h"
#include "app/shell/handover/update_binding.h"
#include "app/updates/build_identity.h"
#include "app/updates/child_runner.h"
#include "app/updates/process_trust.h"
#include "app/updates/update_outcomes.h"
#include "app/updates/update_profile.h"
#include "app/updates/worker_copy.h"
#include "app/updates/worker_places.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/file_defaults.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/proc_processes.h"

namespace {

using namespace parvel;
using app::updates::WorkerPlaces;
namespace service_client = app::service_client;
using service_client::InAppUpdateChannel;

int Usage() {
  std::fputs("usage: parvel-update-worker COMMAND [operands] (see the source)\n", stderr);
  return 2;
}

int Answer(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

int Fail(std::string_view why) {
  std::fprintf(stderr, "error: %.*s\n", static_cast<int>(why.size()), why.data());
  return 1;
}

std::optional<double> Seconds(const std::string& text) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The installed app's background channel and its update key.
struct Profile {
  InAppUpdateChannel channel;
  std::string key;
};
std::optional<Profile> InstalledProfile(const WorkerPlaces& places) {
  auto channel = app::shell::BackgroundUpdateService::Channel(places.installed);
  if (!channel) return std::nullopt;
  auto info = platform::linux_os::ReadPlist(places.installed + "/Contents/Info.plist");
  if (!info) return std::nullopt;
  auto key = app::updates::PublicKeyFor(*channel, *info);
  if (!key) return std::nullopt;
  return Profile{*channel, *key};
}

std::optional<InAppUpdateChannel> ChannelOperand(const std::string& text) {
  auto channel = service_client::InAppUpdateChannelFromText(text);
  if (channel != InAppUpdateChannel::kDev && channel != InAppUpdateChannel::kUat) {
    return std::nullopt;
  }
  return channel;
}

// The bundle this tool runs in, else the installed app.
std::string BindingBundle(const WorkerPlaces& places) {
  if (auto self = installation::SelfExecutablePath()) {
    if (auto bundle = installation::BundleOfExecutable(*self)) return *bundle;
  }
  return places.installed;
}

std::string_view Bool(bool value) { return value ? "true" : "false"; }

int RunHandover(const WorkerPlaces& places, const std::vector<std::string>& args) {
  const std::string& command = args[0];
  const size_t operands = args.size() - 1;
  if (command == "service" && (operands == 1 || operands == 2)) {
    const app::updates::ChildRunner runner(places);
    auto output = runner.RunService(
        args[1], operands == 2 ? std::optional<std::string>(args[2]) : std::nullopt);
    if (!output) return 1;
    std::fwrite(output->data(), 1, output->size(), stdout);
    return 0;
  }
  if (command == "state-dir" && operands == 1) {
    auto ensured = app::shell::EnsureStateDirectory(places, base::JoinPath(places.workspace, args[1]));
    if (!ensured) return Fail(ensured.error().Text());
    return Answer("ok");
  }
  if ((command == "accept-exit" || command == "blocks-tray") && operands == 0) {
    auto tray = app::shell::UpdateBinding::ForCurrentUser(places.installed);
    if (!tray) return Fail("no user configuration folder");
    if (command == "blocks-tray") return Answer(Bool(app::shell::BlocksTrayOpening(*tray)));
    return Answer(Bool(app::shell::AcceptTrayExit(*tray, [] { return true; }) ==
                       update_transaction::TrayExitStep::kDone));
  }
  auto binding = app::shell::UpdateBinding::ForCurrentUser(BindingBundle(places));
  if (!binding) return Fail("no user configuration folder");
  if (command == "recover-legacy" && operands == 0) {
    return Answer(app::shell::LegacyCommitRecoveryName(
        app::shell::RecoverLegacyCommitIfAvailable(*binding)));
  }
  auto transaction = app::shell::CurrentTransaction(*binding);
  if (command == "binding" && operands == 0) {
    if (!transaction) return Answer("none");
    const std::string& folder = transaction->workspace();
    return Answer(folder == places.workspace ? "root" : base::BaseName(folder));
  }
  if (!transaction) return Fail("no transaction can be bound");
  auto profile = app::shell::ProfileOf(binding->bundle);
  if (!profile) return Fail("no background-update profile");
  auto ops = app::shell::MakeOperations(*binding, profile->channel, profile->key,
                                        transaction->workspace());
  if (command == "stop") {
    std::optional<std::string> target;
    bool enabled = true;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--target" && i + 1 < args.size()) {
        target = args[++i];
      } else if (args[i] == "--disabled") {
        enabled = false;
      } else {
        return Usage();
      }
    }
    return Answer(Bool(ops.stop(target, enabled)));
  }
  if (command == "start" && (operands == 0 || (operands == 1 && args[1] == "--disabled"))) {
    return Answer(Bool(ops.start(operands == 0)));
  }
  if (command == "service-enabled" && operands == 0) {
    auto enabled = ops.service_enabled();
    return Answer(enabled ? Bool(*enabled) : "none");
  }
  if (command == "relaunch" && operands == 2) {
    std::vector<std::string> own;
    for (char** e = environ; *e != nullptr; ++e) own.emplace_back(*e);
    return Answer(Bool(app::shell::RelaunchInstalledTray(*binding, args[1], args[2], own)));
  }
  if (command == "relaunch" && operands == 3 && args[1] == "--kept") {
    return Answer(Bool(app::shell::RelaunchInstalledTray(*binding, args[2], args[3])));
  }
  return Usage();
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  auto current = WorkerPlaces::Current();
  if (!current) return Fail("no user configuration folder");
  const WorkerPlaces& places = *current;
  const std::string& command = args[0];
  const size_t operands = args.size() - 1;
  auto signing = [] {
    return platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
        installation::RootPublicKeyFile());
  };

  if (command == "places" && operands == 0) {
    base::JsonWriter json;
    json.BeginObject();
    json.Key("installed").String(places.installed);
    json.Key("legacy").String(places.legacy);
    json.Key("workspace").String(places.workspace);
    json.Key("worker").String(places.worker);
    json.EndObject();
    return Answer(json.str());
  }
  if (command == "ensure-workspace" && operands == 0) {
    auto ensured = app::updates::EnsureWorkspace(places.workspace);
    if (!ensured) return Fail(ensured.error().Text());
    return Answer("ok");
  }
  if (command == "lock" && (operands == 1 || (operands == 2 && args[2] == "--hold"))) {
    auto lock = app::updates::AcquireLockResult(places.workspace, args[1]);
    using Kind = app::updates::LockResult::Kind;
    if (lock.kind != Kind::kAcquired) {
      if (!lock.reason.empty()) std::fprintf(stderr, "%s\n", lock.reason.c_str());
      Answer(lock.kind == Kind::kBusy ? "busy" : "unsafe");
      return 1;
    }
    Answer("acquired");
    std::fflush(stdout);
    if (operands == 2) {
      char b;
      while (::read(STDIN_FILENO, &b, 1) > 0) {
      }
    }
    return 0;
  }
  if (command == "identity" && operands == 1) {
    auto profile = InstalledProfile(places);
    if (!profile) return Fail("the installed app has no background-update profile");
    auto code = signing();
    if (!code) return Fail(code.error().Text());
    auto identity = app::updates::Identity(**code, args[1], profile->channel, profile->key);
    if (!identity) return Fail(identity.error().Text());
    return Answer(*identity);
  }
  if (command == "prepare-worker" &&
      (operands == 0 || (operands == 1 && args[1] == "--replacing"))) {
    auto profile = InstalledProfile(places);
    if (!profile) return Fail("the installed app has no background-update profile");
    auto code = signing();
    if (!code) return Fail(code.error().Text());
    auto prepared = app::updates::PrepareWorker(**code, places, profile->channel, profile->key,
                                                operands == 1);
    if (!prepared) return Fail(prepared.error().Text());
    auto identity = app::updates::Identity(**code, places.worker, profile->channel, profile->key);
    if (!identity) return Fail(identity.error().Text());
    return Answer(*identity);
  }
  if (command == "trusted" && operands == 2) {
    int64_t pid = 0;
    auto [ptr, ec] = std::from_chars(args[1].data(), args[1].data() + args[1].size(), pid);
    if (ec != std::errc() || ptr != args[1].data() + args[1].size()) return Usage();
    auto code = signing();
    if (!code) return Fail(code.error().Text());
    platform::linux_os::ProcProcesses processes;
    const auto hash = app::updates::CodeHash(args[2]);
    const bool trusted =
        hash && app::updates::IsTrustedProcess(processes, **code, pid, args[2], *hash);
    Answer(trusted ? "true" : "false");
    return trusted ? 0 : 1;
  }
  if (command == "trays" && operands == 0) {
    platform::linux_os::ProcProcesses processes;
    std::string line;
    for (int64_t pid : app::updates::RunningTrays(processes, places)) {
      line += (line.empty() ? "" : " ") + std::to_string(pid);
    }
    return Answer(line);
  }
  if (command == "run-for-output") {
    app::updates::ChildRunner::Limits limits;
    size_t i = 1;
    for (; i + 1 < args.size() && (args[i] == "--timeout" || args[i] == "--grace"); i += 2) {
      auto seconds = Seconds(args[i + 1]);
      if (!seconds) return Usage();
      (args[i] == "--timeout" ? limits.output_timeout : limits.grace) =
          app::updates::ChildRunner::Seconds(*seconds);
    }
    if (i >= args.size()) return Usage();
    const app::updates::ChildRunner runner(places, limits);
    auto output = runner.RunForOutput(args[i], std::vector<std::string>(args.begin() + i + 1,
                                                                        args.end()));
    if (!output) return Fail("no output");
    std::fwrite(output->data(), 1, output->size(), stdout);
    return 0;
  }
  if (command == "record" && operands == 2) {
    auto channel = ChannelOperand(args[2]);
    auto folder = platform::linux_os::FileDefaults::DefaultFolder();
    if (!channel || !folder) return Usage();
    platform::linux_os::FileDefaults defaults(*folder);
    app::updates::RecordOutcome(defaults, args[1], *channel);
    auto stored = defaults.String(app::updates::LastOutcomeKey(*channel));
    if (!stored) return Fail("the outcome was not stored");
    return Answer(*stored);
  }
  if (command == "next-check" && operands == 2) {
    auto channel = ChannelOperand(args[1]);
    auto last = base::ParseRFC3339(args[2]);
    if (!channel || !last) return Usage();
    app::updates::LogNextCheck(*channel, *last);
    return Answer(base::FormatSecondsTime(*last + app::updates::kCheckInterval));
  }
  return RunHandover(places, args);
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
