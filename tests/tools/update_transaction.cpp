// parvel-update-transaction: the update transaction's operations one at a
// time on the current user's update workspace, for tests; never installed.
//
//   parvel-update-transaction [options] COMMAND [operands]
//
// Options (before or after the command):
//   --channel dev|uat|legacy   state folder: workspace/<channel>, or the
//                              workspace itself for legacy (default dev)
//   --installed APP            the installed app (default
//                              $HOME/Applications/Parvel Desktop APP.app)
//   --steps FILE               appends the name of each durable step done
//   --kill-after N             SIGKILL right after the N-th durable step
//   --kill-at NAME[#K]         SIGKILL right after the K-th (default first)
//                              step called NAME
//
// Commands:
//   identity BUNDLE                      the bundle's build identity
//   stage --expected ID --version V      stages workspace/Incoming.app
//   discard [--if-invalid]
//   state                                one JSON line (see README)
//   offer --worker PID [--now S] [--keep-environment]
//                                        with --keep-environment the tool's
//                                        own environment is kept as the
//                                        tray's, in the session's folder
//   accept [--now S] --allow|--deny      "asked <pid>" on stderr when asked
//   permits --token T --build ID
//   ack --token T --build ID --pid P
//   ready --token T --build ID --pid P
//   handoff                              the hand-off line on stdout
//   hold-lock [--seconds N]              "held" (then holds) or "busy"
//   install-staged [--allowed yes|no] [--service-enabled true|false|none]
//       [--stop ok|fail] [--start ok|fail|fail-for ID]
//       [--relaunch ack|fail|fail-for ID] [--calls FILE]
//       [--kill-in service-enabled|stop|start|relaunch[#K]]
//                                        the result; the service and the
//                                        tray are played as the options say
//   recover-legacy                       true or false
//   archive-legacy [--destination dev|uat]
//
// install-staged's service and tray: "fail-for ID" answers false while the
// installed app is the build ID, else as "ok" ("ack"); "ack" plays the
// relaunched tray, acknowledging with the token, the build and this
// process's pid, then answers whether the transaction sees it ready.
// --calls appends a line per call ("serviceEnabled", "stop <version or ->
// <enabled>", "start <enabled>", "relaunch <build> <token>"); --kill-in
// ends the tool with SIGKILL inside the (K-th) call, before it answers.
// recover-legacy and archive-legacy work on the workspace itself, whatever
// the channel.
//
// A build's identity is its short version, "|" and its signature digest,
// for a bundle signed as the app under the configured root. Times S are
// Unix seconds (fractions allowed); --now also fixes the clock the
// operation reads again. Results go to stdout (a raw value, "true" or
// "false"), exit 0 (handoff: 1 when the line did not go out); a failure
// prints "error: <raw value>: <detail>" on stderr ("other" for an error
// that is not one of the transaction's kinds) and exits 1; bad usage 2.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/installation_gate.h"
#include "internal/base/crash_testing.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/user_dirs.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "update-transaction/transaction.h"

namespace {

using namespace parvel;
using update_transaction::BackgroundUpdateTransaction;

constexpr const char* kUsage =
    "usage: parvel-update-transaction [--channel dev|uat|legacy] [--installed APP]\n"
    "         [--steps FILE] [--kill-after N | --kill-at NAME[#K]] COMMAND ...\n"
    "commands: identity BUNDLE | stage --expected ID --version V | discard [--if-invalid]\n"
    "          | state | offer --worker PID [--now S] [--keep-environment]\n"
    "          | accept [--now S] --allow|--deny\n"
    "          | permits --token T --build ID | ack|ready --token T --build ID --pid P\n"
    "          | handoff | hold-lock [--seconds N]\n"
    "          | install-staged [--allowed yes|no] [--service-enabled true|false|none]\n"
    "              [--stop ok|fail] [--start ok|fail|fail-for ID]\n"
    "              [--relaunch ack|fail|fail-for ID] [--calls FILE]\n"
    "              [--kill-in service-enabled|stop|start|relaunch[#K]]\n"
    "          | recover-legacy | archive-legacy [--destination dev|uat]\n";

constexpr std::string_view kAppRequirement =
    "anchor apple generic and identifier \"com.parvel.app\" and "
    "certificate leaf[subject.OU] = \"7QJ2LXK9VD\"";

// Options that take no value.
const std::set<std::string> kSwitches = {"--if-invalid", "--allow", "--deny",
                                         "--keep-environment"};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  bool Has(const std::string& name) const { return values.contains(name); }
};

std::optional<Args> Parse(int argc, char** argv) {
  Args out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (kSwitches.contains(a)) {
      out.switches.insert(a);
    } else if (a.starts_with("--")) {
      if (i + 1 >= argc) return std::nullopt;
      out.values[a] = argv[++i];
      // "fail-for ID" is one value in two words.
      if (out.values[a] == "fail-for") {
        if (i + 1 >= argc) return std::nullopt;
        out.values[a] += std::string(" ") + argv[++i];
      }
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

template <typename T>
std::optional<T> Number(const std::string& text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

update_transaction::TimePoint FromUnixSeconds(double seconds) {
  return update_transaction::TimePoint(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

// The failure kind of err, "other" for an error from elsewhere.
std::string_view RawOf(const base::Error& err) {
  const std::string_view raw = update_transaction::FailureRawValue(err);
  return raw.empty() ? "other" : raw;
}

int Failed(const base::Error& err) {
  const std::string_view raw = RawOf(err);
  std::fprintf(stderr, "error: %.*s: %s\n", static_cast<int>(raw.size()), raw.data(),
               err.Text().c_str());
  return 1;
}

int Print(std::string_view text) {
  std::printf("%.*s\n", static_cast<int>(text.size()), text.data());
  return 0;
}

int PrintBool(bool value) { return Print(value ? "true" : "false"); }

// Appends text and a line feed to the file at path (none when empty).
void AppendLine(const std::string& path, std::string_view text) {
  if (path.empty()) return;
  const std::string line = fmt::format("{}\n", text);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)base::WriteAll(fd, line, path);
    ::close(fd);
  }
}

// A name and a count: NAME or NAME#K (K from 1; default 1). Nothing for a
// bad count.
std::optional<std::pair<std::string, int>> NameAndCount(std::string text) {
  int count = 1;
  if (const size_t hash = text.rfind('#'); hash != std::string::npos) {
    const auto k = Number<int>(text.substr(hash + 1));
    if (!k || *k < 1) return std::nullopt;
    count = *k;
    text.resize(hash);
  }
  return std::pair(std::move(text), count);
}

// Records each durable step and ends the process where the options say.
class StepWatch {
 public:
  StepWatch(std::string log, int kill_after, std::string kill_at, int kill_at_count)
      : log_(std::move(log)),
        kill_after_(kill_after),
        kill_at_(std::move(kill_at)),
        kill_at_count_(kill_at_count) {}

  void Done(std::string_view step) {
    AppendLine(log_, step);
    kill_after_.Step();
    if (!kill_at_.empty() && step == kill_at_ && ++seen_ == kill_at_count_) {
      ::kill(::getpid(), SIGKILL);
    }
  }

 private:
  std::string log_;
  base::testing::KillSwitch kill_after_;
  std::string kill_at_;
  int kill_at_count_;
  int seen_ = 0;
};

// install-staged's service and tray, played as the options say.
class ScriptedPeers {
 public:
  // How stop, start or relaunch answers.
  struct Answer {
    bool ok = true;
    // Answers false while the installed app is this build.
    std::optional<std::string> fails_for;
  };

  // Nothing for options it does not know.
  static std::optional<ScriptedPeers> FromArgs(const Args& args) {
    ScriptedPeers p;
    auto value = [&args](const char* name, const char* fallback) {
      return args.Has(name) ? args.values.at(name) : std::string(fallback);
    };
    const std::string allowed = value("--allowed", "yes");
    const std::string enabled = value("--service-enabled", "true");
    if ((allowed != "yes" && allowed != "no") ||
        (enabled != "true" && enabled != "false" && enabled != "none")) {
      return std::nullopt;
    }
    p.allowed_ = allowed == "yes";
    if (enabled != "none") p.enabled_ = enabled == "true";
    auto stop = ParseAnswer(value("--stop", "ok"), "ok", false);
    auto start = ParseAnswer(value("--start", "ok"), "ok", true);
    auto relaunch = ParseAnswer(value("--relaunch", "ack"), "ack", true);
    auto kill = NameAndCount(value("--kill-in", ""));
    static const std::set<std::string> kCalls = {"", "service-enabled", "stop", "start",
                                                 "relaunch"};
    if (!stop || !start || !relaunch || !kill || !kCalls.contains(kill->first)) {
      return std::nullopt;
    }
    p.stop_ = *stop;
    p.start_ = *start;
    p.relaunch_ = *relaunch;
    p.kill_in_ = kill->first;
    p.kill_in_count_ = kill->second;
    p.calls_ = value("--calls", "");
    return p;
  }

  bool Allowed() const { return allowed_; }

  // Binds the peers to the transaction they answer for; tx must outlive
  // every call.
  void Bind(const BackgroundUpdateTransaction* tx) { tx_ = tx; }

  std::optional<bool> ServiceEnabled() {
    Called("service-enabled", "serviceEnabled");
    return enabled_;
  }
  bool Stop(const std::optional<std::string>& version, bool enabled) {
    Called("stop", fmt::format("stop {} {}", version.value_or("-"), enabled));
    return Answers(stop_);
  }
  bool Start(bool enabled) {
    Called("start", fmt::format("start {}", enabled));
    return Answers(start_);
  }
  bool Relaunch(const std::string& build, const std::string& token) {
    Called("relaunch", fmt::format("relaunch {} {}", build, token));
    if (!Answers(relaunch_)) return false;
    // The relaunched tray: allowed to run, it acknowledges, and the worker
    // waits for that acknowledgement.
    const int32_t pid = ::getpid();
    if (!tx_->AcknowledgeTray({token, build, pid})) return false;
    return tx_->TrayIsReady(token, build, pid);
  }

 private:
  // ok_word, "fail", or (where may_fail_for) "fail-for ID".
  static std::optional<Answer> ParseAnswer(const std::string& text, std::string_view ok_word,
                                           bool may_fail_for) {
    if (text == ok_word) return Answer{};
    if (text == "fail") return Answer{false, std::nullopt};
    if (may_fail_for && text.starts_with("fail-for ")) {
      return Answer{true, text.substr(std::string_view("fail-for ").size())};
    }
    return std::nullopt;
  }

  bool Answers(const Answer& answer) const {
    if (!answer.ok) return false;
    if (!answer.fails_for) return true;
    auto installed = tx_->Identity(tx_->installed());
    return !installed || *installed != *answer.fails_for;
  }

  void Called(const std::string& name, std::string_view line) {
    AppendLine(calls_, line);
    if (name == kill_in_ && ++seen_ == kill_in_count_) ::kill(::getpid(), SIGKILL);
  }

  bool allowed_ = true;
  std::optional<bool> enabled_;
  Answer stop_, start_, relaunch_;
  std::string kill_in_;
  int kill_in_count_ = 1;
  int seen_ = 0;
  std::string calls_;
  const BackgroundUpdateTransaction* tx_ = nullptr;
};

base::Result<std::string> ValidateBundle(platform::CodeSigning& signing,
                                         const platform::CodeRequirement& requirement,
                                         const std::string& bundle) {
  PARVEL_ASSIGN_OR_RETURN(platform::SigningInfo info, signing.CheckStaticCode(bundle));
  if (!requirement.IsSatisfiedBy(info) || info.digest.size() != 40) {
    return base::Fail(bundle + " is not signed as the app");
  }
  const auto version = app::shell::InstallationGate::ShortVersion(bundle);
  if (!version) return base::Fail(bundle + " has no short version");
  return *version + "|" + info.digest;
}

// What a command needs besides its operands.
struct Tool {
  const Args& args;
  const BackgroundUpdateTransaction& tx;
  const update_transaction::FileSteps& steps;
  update_transaction::TimePoint now;
  ScriptedPeers& peers;
};

int State(const Tool& t) {
  namespace ut = update_transaction;
  const std::string& folder = t.tx.workspace();
  auto journal = BackgroundUpdateTransaction::ReadJournal(folder);
  auto failed = t.tx.ReadFailedBuild();
  auto ready = t.tx.ReadTrayReady();
  base::JsonWriter w;
  // A record's JSON; null when it is absent or unreadable.
  auto record = [&w](std::string_view key, std::optional<std::string> json) {
    w.Key(key);
    if (json) {
      w.Raw(*json);
    } else {
      w.Null();
    }
  };
  w.BeginObject();
  record("journal",
         journal && *journal ? std::optional(ut::EncodeJournal(**journal)) : std::nullopt);
  w.Key("error");
  if (journal) {
    w.Null();
  } else {
    w.String(RawOf(journal.error()));
  }
  w.Key("hasJournal").Bool(BackgroundUpdateTransaction::HasJournal(folder));
  w.Key("hasBlockingJournal").Bool(BackgroundUpdateTransaction::HasBlockingJournal(folder));
  w.Key("hasCommittedJournal").Bool(BackgroundUpdateTransaction::HasCommittedJournal(folder));
  w.Key("blocksTrayOpening").Bool(t.tx.BlocksTrayOpening());
  record("failedBuild",
         failed && *failed ? std::optional(ut::EncodeFailedBuild(**failed)) : std::nullopt);
  record("trayReady", ready && *ready ? std::optional(ut::EncodeTrayReady(**ready)) : std::nullopt);
  w.EndObject();
  return Print(w.str());
}

// The token, build and pid operands of permits, ack and ready.
struct TrayOperands {
  std::string token;
  std::string build;
  int32_t pid = 0;
};

std::optional<TrayOperands> ReadTrayOperands(const Args& args, bool with_pid) {
  if (!args.Has("--token") || !args.Has("--build")) return std::nullopt;
  TrayOperands out{args.values.at("--token"), args.values.at("--build"), 0};
  if (with_pid) {
    if (!args.Has("--pid")) return std::nullopt;
    const auto pid = Number<int32_t>(args.values.at("--pid"));
    if (!pid) return std::nullopt;
    out.pid = *pid;
  }
  return out;
}

int Run(const Tool& t) {
  const Args& args = t.args;
  const std::string& command = args.positional[0];
  const size_t operands = args.positional.size() - 1;
  const BackgroundUpdateTransaction& tx = t.tx;

  if (command == "identity" && operands == 1) {
    auto identity = tx.Identity(args.positional[1]);
    return identity ? Print(*identity) : Failed(identity.error());
  }
  if (operands != 0) return 2;
  if (command == "stage" && args.Has("--expected") && args.Has("--version")) {
    const std::string incoming = base::JoinPath(tx.workspace(), "Incoming.app");
    auto staged = tx.Stage(args.values.at("--expected"), args.values.at("--version"), [&] {
      return t.steps.rename("rename:Incoming.app>Candidate.app", incoming, tx.candidate(),
                            RENAME_NOREPLACE);
    });
    return staged ? Print(update_transaction::ResultRawValue(*staged)) : Failed(staged.error());
  }
  if (command == "discard") {
    auto done = tx.DiscardStaged(args.switches.contains("--if-invalid"));
    return done ? 0 : Failed(done.error());
  }
  if (command == "state") return State(t);
  if (command == "offer" && args.Has("--worker")) {
    const auto worker = Number<int32_t>(args.values.at("--worker"));
    if (!worker) return 2;
    std::string environment;
    if (args.switches.contains("--keep-environment")) {
      for (char** e = environ; *e != nullptr; ++e) environment.append(*e).push_back('\0');
    }
    auto done = tx.OfferTrayExit(t.now, *worker, environment);
    return done ? 0 : Failed(done.error());
  }
  if (command == "accept" &&
      args.switches.contains("--allow") != args.switches.contains("--deny")) {
    const bool allow = args.switches.contains("--allow");
    auto accepted = tx.AcceptTrayExit(t.now, [allow](int32_t worker) {
      std::fprintf(stderr, "asked %d\n", worker);
      return allow;
    });
    if (!accepted) return Failed(accepted.error());
    if (*accepted == update_transaction::TrayExitStep::kBusy) return Print("busy");
    return PrintBool(*accepted == update_transaction::TrayExitStep::kDone);
  }
  if (command == "permits") {
    const auto o = ReadTrayOperands(args, false);
    if (!o) return 2;
    return PrintBool(tx.PermitsTrayLaunch(o->token, o->build));
  }
  if (command == "ack") {
    const auto o = ReadTrayOperands(args, true);
    if (!o) return 2;
    auto done = tx.AcknowledgeTray({o->token, o->build, o->pid});
    return done ? 0 : Failed(done.error());
  }
  if (command == "ready") {
    const auto o = ReadTrayOperands(args, true);
    if (!o) return 2;
    return PrintBool(tx.TrayIsReady(o->token, o->build, o->pid));
  }
  if (command == "install-staged") {
    auto result = tx.InstallStaged([&t] { return t.peers.Allowed(); });
    return result ? Print(update_transaction::ResultRawValue(*result)) : Failed(result.error());
  }
  if (command == "recover-legacy") {
    auto recovered = tx.RecoverLegacyCommitted();
    return recovered ? PrintBool(*recovered) : Failed(recovered.error());
  }
  if (command == "archive-legacy") {
    std::optional<std::string> destination;
    if (args.Has("--destination")) {
      destination = update_transaction::BackgroundUpdateStatePaths::Workspace(
          tx.workspace(), args.values.at("--destination"));
      if (!destination) return 2;
    }
    auto done = tx.ArchiveLegacyArtifacts(destination);
    return done ? 0 : Failed(done.error());
  }
  if (command == "handoff") return update_transaction::PreparedUpdateHandoff::Notify(1) ? 0 : 1;
  if (command == "hold-lock") {
    int seconds = 60;
    if (args.Has("--seconds")) {
      const auto n = Number<int>(args.values.at("--seconds"));
      if (!n || *n < 0) return 2;
      seconds = *n;
    }
    auto lock = tx.AcquireLock();
    if (!lock) return Failed(lock.error());
    if (!*lock) return Print("busy");
    Print("held");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = Parse(argc, argv);
  if (!parsed || parsed->positional.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Args& args = *parsed;
  auto option = [&args](const char* name, std::string fallback) {
    return args.Has(name) ? args.values.at(name) : std::move(fallback);
  };

  auto config = base::UserConfigDir();
  if (!config) return Failed(config.error());
  const std::string root = update_transaction::WorkspaceIn(*config);
  const std::string channel = option("--channel", "dev");
  std::string workspace = root;
  const std::string& command = args.positional[0];
  const bool legacy_command = command == "recover-legacy" || command == "archive-legacy";
  if (channel != "legacy" && !legacy_command) {
    auto folder = update_transaction::BackgroundUpdateStatePaths::Workspace(root, channel);
    if (!folder) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    workspace = *folder;
  }
  const char* home = std::getenv("HOME");
  const std::string installed = option(
      "--installed",
      fmt::format("{}/Applications/{}", home != nullptr ? home : "", installation::kAppBundleName));

  int kill_after = 0;
  if (args.Has("--kill-after")) {
    const auto n = Number<int>(args.values.at("--kill-after"));
    if (!n) return 2;
    kill_after = *n;
  }
  const auto kill_at = NameAndCount(option("--kill-at", ""));
  if (!kill_at) return 2;
  auto watch = std::make_shared<StepWatch>(option("--steps", ""), kill_after, kill_at->first,
                                           kill_at->second);
  const auto steps = update_transaction::ObservedFileSteps(
      update_transaction::RealFileSteps(), [watch](std::string_view step) { watch->Done(step); });

  BackgroundUpdateTransaction::Seams seams;
  seams.steps = steps;
  update_transaction::TimePoint now = std::chrono::system_clock::now();
  if (args.Has("--now")) {
    const auto seconds = Number<double>(args.values.at("--now"));
    if (!seconds) return 2;
    now = FromUnixSeconds(*seconds);
    seams.clock = [now] { return now; };
  }

  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
  auto requirement = platform::CodeRequirement::Parse(kAppRequirement);
  if (!requirement) return Failed(requirement.error());
  std::shared_ptr<platform::CodeSigning> checker;
  if (signing) checker = std::move(*signing);
  const base::Error no_root = signing ? base::Error("") : signing.error();
  auto validate = [checker, requirement = *requirement,
                   no_root](const std::string& bundle) -> base::Result<std::string> {
    if (!checker) return base::Fail(no_root);
    return ValidateBundle(*checker, requirement, bundle);
  };
  auto scripted = ScriptedPeers::FromArgs(args);
  if (!scripted) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto peers = std::make_shared<ScriptedPeers>(std::move(*scripted));
  BackgroundUpdateTransaction tx(
      installed, workspace, validate,
      [peers](const std::optional<std::string>& version, bool enabled) {
        return peers->Stop(version, enabled);
      },
      [peers](bool enabled) { return peers->Start(enabled); },
      [peers] { return peers->ServiceEnabled(); },
      [peers](const std::string& build, const std::string& token) {
        return peers->Relaunch(build, token);
      },
      std::move(seams));
  peers->Bind(&tx);

  const int status = Run(Tool{args, tx, steps, now, *peers});
  if (status == 2) std::fputs(kUsage, stderr);
  return status;
}
