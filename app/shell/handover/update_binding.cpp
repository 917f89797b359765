/*
 * Binds the generic update transaction to this machine. It picks the journal folder for the
 * running build's channel, wraps the binding's callbacks as the transaction's validate, stop,
 * start, service-enabled and relaunch operations, and CurrentTransaction builds a new transaction
 * from them on each call. RecoverLegacyCommitIfAvailable finishes a committed journal left in the
 * workspace root, under the schedule lock. RelaunchTray opens the tray after a switch and waits
 * for its acknowledgement, talking to the machine only through a RelaunchHost. MachineHost is the
 * real host: it starts the tray detached, in a systemd user scope when one can be made, and judges
 * trays by their code hash.
 */
#include "app/shell/handover/update_binding.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "app/shell/background_updates.h"
#include "app/shell/update_go_ahead.h"
#include "app/updates/build_identity.h"
#include "app/updates/child_runner.h"
#include "app/updates/process_trust.h"
#include "app/updates/update_outcomes.h"
#include "app/updates/update_profile.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/base/utf8.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/file_defaults.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/systemd_launch_agents.h"
#include "update-transaction/workspace.h"

namespace parvel::app::shell {

namespace {

using update_transaction::kJournalName;

// A channel's folder directly under root, named by the channel's text.
std::string ChannelFolder(const std::string& root, InAppUpdateChannel channel) {
  return base::JoinPath(root, service_client::ChannelText(channel));
}

// The answer of stop when the service command did not confirm: the
// registration-attempt marker tells whether this very build started the
// service last. Anything odd about the marker keeps the switch back.
bool MarkerAllowsSwitch(const std::string& marker, const std::string& identity) {
  struct stat st{};
  // No marker at all allows the switch; any other lstat failure refuses it.
  if (::lstat(marker.c_str(), &st) != 0) return errno == ENOENT;
  // Only a small regular file with a single link, owned by this user, is read; a symlink or any
  // other file type refuses.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      st.st_size > static_cast<off_t>(kMaxRegistrationAttemptBytes)) {
    return false;
  }
  // Re-checked on the descriptor: the entry may have changed since lstat.
  base::UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return false;
  struct stat held{};
  if (::fstat(fd.get(), &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino ||
      !S_ISREG(held.st_mode) || held.st_uid != ::geteuid() || held.st_nlink != 1) {
    return false;
  }
  // One byte more than the limit is read, so a file that grew past it after the lstat is caught.
  std::string text(kMaxRegistrationAttemptBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // An interrupted read is retried; any other error refuses.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxRegistrationAttemptBytes) return false;
  text.resize(got);
  if (!base::ValidUtf8(text)) return false;
  // The switch is allowed only when the marker names an identity other than this build's; an exact
  // match keeps it back.
  return text != identity;
}

}  // namespace

std::string_view LegacyCommitRecoveryName(LegacyCommitRecovery recovery) {
  switch (recovery) {
    case LegacyCommitRecovery::kUnavailable:
      return "unavailable";
    case LegacyCommitRecovery::kClear:
      return "clear";
    case LegacyCommitRecovery::kBlocked:
      return "blocked";
  }
  // Reached only for a value outside the enum; such a value reads as unavailable.
  return "unavailable";
}

std::optional<std::string> TransactionDirectory(InAppUpdateChannel channel,
                                                const std::string& root) {
  // Prod builds never have a transaction folder.
  if (channel == InAppUpdateChannel::kProd) return std::nullopt;
  std::string folder = ChannelFolder(root, channel);
  // With no journal in the root the channel folder is used. With one there and none in the channel
  // folder the root is used. With journals in both places no folder is chosen.
  if (!BackgroundUpdateTransaction::HasJournal(root)) return folder;
  if (!BackgroundUpdateTransaction::HasJournal(folder)) return root;
  return std::nullopt;
}

base::Status EnsureStateDirectory(const updates::WorkerPlaces& places, const std::string& state) {
  PARVEL_RETURN_IF_ERROR(updates::EnsureWorkspace(places.workspace));
  // EnsureWorkspace runs first, so the root exists and has been checked before its channel folder
  // is compared or made.
  const std::string workspace = base::CleanPath(places.workspace);
  // Compared as folders: a trailing separator names the same one.
  const std::string folder = base::CleanPath(state);
  if (folder == workspace) return base::Ok();
  // Only the dev and uat channel folders may be made here; any other path is refused.
  if (folder != ChannelFolder(workspace, InAppUpdateChannel::kDev) &&
      folder != ChannelFolder(workspace, InAppUpdateChannel::kUat)) {
    return base::Fail(updates::ErrPreflight);
  }
  // EEXIST lets a folder made earlier go on to the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(updates::ErrPreflight);
  }
  struct stat st{};
  struct stat root{};
  if (::lstat(folder.c_str(), &st) != 0 || ::lstat(workspace.c_str(), &root) != 0) {
    return base::Fail(updates::ErrPreflight);
  }
  // The folder must be a directory this user owns, on the workspace's device, with no group or
  // other permission bits; because lstat is used, a symlink fails the directory test.
  if (st.st_uid != ::geteuid() || st.st_dev != root.st_dev || (st.st_mode & 077) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return base::Fail(updates::ErrPreflight);
  }
  char resolved[PATH_MAX];
  // realpath must return the cleaned path unchanged, so the path is absolute and no part of it is
  // a symlink.
  if (::realpath(folder.c_str(), resolved) == nullptr || folder != resolved) {
    return base::Fail(updates::ErrPreflight);
  }
  return base::Ok();
}

bool HasLegacyJournal(const updates::WorkerPlaces& places) {
  // Legacy means a journal in the workspace root rather than in a channel folder.
  return BackgroundUpdateTransaction::HasJournal(places.workspace);
}

// Fails for a build with no channel, or one whose Info.plist yields no public key for that
// channel.
std::optional<BindingProfile> ProfileOf(const std::string& bundle) {
  auto channel = BackgroundUpdateService::Channel(bundle);
  if (!channel) return std::nullopt;
  // A bundle without an Info.plist reads as an empty dictionary: no key.
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist"));
  if (!info) return std::nullopt;
  auto key = updates::PublicKeyFor(*channel, *info);
  if (!key) return std::nullopt;
  return BindingProfile{*channel, std::move(*key)};
}

TransactionOperations MakeOperations(const UpdateBinding& binding, InAppUpdateChannel channel,
                                     const std::string& key, const std::string& state) {
  const std::string installed = binding.places.installed;
  const std::string marker = base::JoinPath(state, kRegistrationAttemptName);
  const std::string candidate = base::JoinPath(state, update_transaction::kCandidateName);

  // Each lambda copies the binding and the strings it uses, so the operations stay valid after
  // this call and after the binding they came from is gone.
  auto validate = [binding, channel, key](const std::string& bundle) {
    return binding.identity(bundle, channel, key);
  };
  auto stop = [binding, channel, key, installed, marker, candidate](
                  const std::optional<std::string>& target, bool service_enabled) {
    // Any running tray refuses the stop before a service command runs.
    if (!binding.running_trays().empty()) return false;
    // With a target, the app must be replaceable, the candidate's short version must equal the
    // target and the candidate must be newer.
    if (target) {
      if (!binding.may_replace()) return false;
      auto info = platform::linux_os::ReadPlist(base::JoinPath(candidate, "Contents/Info.plist"));
      if (!info || info->AsDictionary() == nullptr) return false;
      auto version = updates::Version(*info);
      if (!version || *version != *target) return false;
      if (!binding.is_newer_candidate(candidate)) return false;
    }
    auto identity = binding.identity(installed, channel, key);
    if (!identity) return false;
    // With the service on it is quiesced towards the target; with it off it is only checked to be
    // inactive. Either way the stop is confirmed only when the command prints this build's
    // identity.
    auto output = service_enabled ? binding.run_service("quiesce", target)
                                  : binding.run_service("verify-inactive", std::nullopt);
    if (output && *output == *identity) return true;
    // An unconfirmed stop towards a target always refuses. Only a plain stop may fall back on the
    // marker, and only after checking again that no tray has started.
    if (target) return false;
    if (!binding.running_trays().empty()) return false;
    return MarkerAllowsSwitch(marker, *identity);
  };
  auto start = [binding, channel, key, installed](bool service_enabled) {
    auto identity = binding.identity(installed, channel, key);
    if (!identity) return false;
    // Starts the service, or with it off only checks that it is inactive; success needs this
    // build's identity as the output.
    auto output = binding.run_service(service_enabled ? "start" : "verify-inactive", std::nullopt);
    return output && *output == *identity;
  };
  auto enabled = [binding, installed, candidate]() -> std::optional<bool> {
    auto output = binding.run_service("participation", std::nullopt);
    if (!output) return std::nullopt;
    // "enabled" gives true. "inactive" gives false only when both the installed app and the
    // candidate support independent updates. Any other answer, or a failed command, gives nothing.
    if (*output == "enabled") return true;
    if (*output == "inactive" && updates::SupportsIndependentUpdates(installed) &&
        updates::SupportsIndependentUpdates(candidate)) {
      return false;
    }
    return std::nullopt;
  };
  auto relaunch = [binding](const std::string& build, const std::string& token) {
    return binding.relaunch(build, token);
  };
  return TransactionOperations{std::move(validate), std::move(stop), std::move(start),
                               std::move(enabled), std::move(relaunch)};
}

BackgroundUpdateTransaction MakeTransaction(const UpdateBinding& binding,
                                            InAppUpdateChannel channel, std::string key,
                                            std::string state) {
  // The operations copy the state path, so it can then be moved into the transaction.
  TransactionOperations ops = MakeOperations(binding, channel, key, state);
  return BackgroundUpdateTransaction(binding.places.installed, std::move(state),
                                     std::move(ops.validate), std::move(ops.stop),
                                     std::move(ops.start), std::move(ops.service_enabled),
                                     std::move(ops.relaunch));
}

// Built again on every call, so every answer reads the journal afresh; no channel, no folder or no
// key gives nothing.
std::optional<BackgroundUpdateTransaction> CurrentTransaction(const UpdateBinding& binding) {
  auto channel = BackgroundUpdateService::Channel(binding.bundle);
  if (!channel) return std::nullopt;
  auto folder = TransactionDirectory(*channel, binding.places.workspace);
  if (!folder) return std::nullopt;
  auto profile = ProfileOf(binding.bundle);
  if (!profile) return std::nullopt;
  return MakeTransaction(binding, *channel, std::move(profile->key), std::move(*folder));
}

LegacyCommitRecovery RecoverLegacyCommitIfAvailable(const UpdateBinding& binding) {
  const std::string& workspace = binding.places.workspace;
  // When the metadata check succeeds and answers false, or the root has no journal file, there is
  // nothing to recover.
  if (auto st = update_transaction::SafeWorkspaceMetadata(workspace); st) {
    if (!*st) return LegacyCommitRecovery::kClear;
    struct stat journal{};
    if (::lstat(base::JoinPath(workspace, kJournalName).c_str(), &journal) != 0 &&
        errno == ENOENT) {
      return LegacyCommitRecovery::kClear;
    }
  }
  // Only a committed journal in the root can be recovered here.
  if (!BackgroundUpdateTransaction::HasCommittedJournal(workspace)) {
    return LegacyCommitRecovery::kUnavailable;
  }
  auto lock = updates::AcquireLockResult(workspace, updates::kScheduleLockName);
  // Any lock result other than acquired answers unavailable.
  if (lock.kind != updates::LockResult::Kind::kAcquired) return LegacyCommitRecovery::kUnavailable;
  // The lock is held until lock.fd closes on the way out.
  auto channel = BackgroundUpdateService::Channel(binding.bundle);
  if (!channel) return LegacyCommitRecovery::kBlocked;
  auto folder = updates::StateDirectory(binding.places, *channel);
  // A journal already in the channel's own folder blocks, since both journals would then exist at
  // once.
  if (!folder || BackgroundUpdateTransaction::HasJournal(*folder)) {
    return LegacyCommitRecovery::kBlocked;
  }
  auto profile = ProfileOf(binding.bundle);
  if (!profile) return LegacyCommitRecovery::kBlocked;
  if (OtherEnvironmentBlocksReplacement(binding.places, *channel)) {
    return LegacyCommitRecovery::kBlocked;
  }
  // Bound to the workspace root, where the legacy journal lives.
  auto transaction = MakeTransaction(binding, *channel, std::move(profile->key), workspace);
  auto recovered = transaction.RecoverLegacyCommitted();
  // A failed recovery is logged and, when defaults exist, recorded as needsRepair.
  if (!recovered) {
    updates::UpdateLog::Error("The previous update could not finish safely: " +
                              updates::FailureReason(recovered.error()));
    if (binding.defaults) updates::RecordOutcome(*binding.defaults, "needsRepair", *channel);
    return LegacyCommitRecovery::kBlocked;
  }
  // True means the commit was finished, which is recorded as committed.
  if (*recovered) {
    if (binding.defaults) updates::RecordOutcome(*binding.defaults, "committed", *channel);
    return LegacyCommitRecovery::kClear;
  }
  // Nothing was recovered: the answer is clear only if the root's journal is gone by now.
  return HasLegacyJournal(binding.places) ? LegacyCommitRecovery::kUnavailable
                                          : LegacyCommitRecovery::kClear;
}

// --- The tray relaunch.

bool RelaunchTray(RelaunchHost& host, const RelaunchTarget& target, const std::string& build,
                  const std::string& token) {
  // Without a state folder no acknowledgement can be read.
  if (!target.state) return false;
  std::string hash;
  // The hash is the last non-empty '|' field of build: "1.0.5|abc" gives "abc", and a build with
  // no bar is itself.
  for (size_t start = 0; start <= build.size();) {
    size_t bar = build.find('|', start);
    if (bar == std::string::npos) bar = build.size();
    if (bar > start) hash = build.substr(start, bar - start);
    start = bar + 1;
  }
  if (hash.empty()) return false;
  // The installed app must have exactly that hash and must support idle updates.
  if (!target.installed_hash || *target.installed_hash != hash) return false;
  if (!target.installed_idle_updates) return false;
  // The token in canonical form is both the launch argument and what the acknowledgement must
  // carry.
  auto upper = update_transaction::CanonicalUUID(token);
  if (!upper) return false;
  // With no known environment nothing is opened, yet true is returned, leaving the tray to the
  // next login.
  if (!target.environment) {
    updates::UpdateLog::Default(
        "Parvel was not reopened: the desktop it ran on is unknown; it opens at the next login");
    return true;
  }
  const std::vector<std::string> arguments{std::string(kBackgroundRelaunchArgument), *upper};
  const std::string ready_path = base::JoinPath(*target.state, update_transaction::kTrayReadyName);

  std::unique_ptr<RelaunchHost::Launched> launched;
  int opens = 0;
  int64_t tracked = 0;  // none: no tray matched on the last pass
  RelaunchHost::Clock::time_point stable_since{};
  const auto deadline = host.Now() + kRelaunchWait;
  while (host.Now() < deadline) {
    const std::vector<int64_t> trays = host.RunningTrays();
    // Opening is synchronous here, so no open is ever in flight on a pass.
    if (trays.empty()) {
      // At most two opens: the third pass that finds no tray ends the wait early.
      if (opens > 1) break;
      ++opens;
      launched = host.Open(arguments, *target.environment);
    }
    bool matched = false;
    for (int64_t pid : trays) {
      // The acknowledgement is read again for each tray on each pass; it must name the canonical
      // token, this build and that very pid, and the pid must be trusted with the hash.
      auto bytes = update_transaction::ReadRecordBytes(ready_path);
      if (!bytes || !*bytes) continue;
      auto ready = update_transaction::DecodeTrayReady(**bytes);
      if (!ready || ready->token != *upper || ready->build != build || ready->pid != pid) continue;
      if (!host.Trusted(pid, hash)) continue;
      matched = true;
      // A newly matched pid restarts the stability clock; the same pid must stay matched for
      // kRelaunchStable before success.
      if (tracked != pid) {
        tracked = pid;
        stable_since = host.Now();
      }
      if (host.Now() - stable_since >= kRelaunchStable) return true;
      break;
    }
    // A pass without a match forgets the tracked pid, so stability has to start over.
    if (!matched) tracked = 0;
    host.Sleep(kRelaunchPoll);
  }

  // Give up: nothing of the new build may be left half started.
  if (launched && !launched->Terminated() && host.Trusted(launched->Pid(), hash)) {
    launched->ForceTerminate();
  }
  // Every other running tray is handed to the host, which checks the hash before killing it.
  for (int64_t pid : host.RunningTrays()) {
    if (launched && pid == launched->Pid()) continue;
    host.ForceTerminateTray(pid, hash);
  }
  // Waits a bounded time for the trays and the child to go, and reports failure whatever happens.
  const auto cleanup = host.Now() + kRelaunchCleanup;
  while (host.Now() < cleanup &&
         (!host.RunningTrays().empty() || (launched && !launched->Terminated()))) {
    host.Sleep(kRelaunchPoll);
  }
  return false;
}

namespace {

// pidfd_open and pidfd_send_signal are reached through syscall directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// A child started detached from this process: its own session, standard
// streams on the null device. Held by a pidfd and reaped when it ends, so
// no zombie stays.
class DetachedChild final : public RelaunchHost::Launched {
 public:
  DetachedChild(pid_t pid, base::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  // The destructor only tries a reap that does not block; it never kills.
  ~DetachedChild() override { Terminated(); }

  int64_t Pid() const override { return pid_; }
  bool Terminated() override {
    if (ended_) return true;
    siginfo_t info{};
    // With WNOHANG a zero si_pid means the child still runs; ECHILD means it was already reaped,
    // which also counts as ended.
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0) {
      ended_ = true;
    } else if (errno == ECHILD) {
      ended_ = true;
    }
    return ended_;
  }
  void ForceTerminate() override {
    // SIGKILL goes through the pidfd, and only while the child is not known to have ended.
    if (!ended_) PidfdKill(pidfd_.get());
  }
  // Kills the child and waits until it has ended.
  void Abandon() {
    ForceTerminate();
    siginfo_t info{};
    // Blocks until the child is reaped, retrying only on EINTR.
    while (!ended_ && ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    ended_ = true;
  }
  // Waits until the child runs executable (true) or has ended (false), for
  // at most wait; a child still between the two then is killed.
  bool AwaitExec(const std::string& executable, std::chrono::milliseconds wait) {
    const std::string exe_link = "/proc/" + std::to_string(pid_) + "/exe";
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string target(PATH_MAX, '\0');
    while (std::chrono::steady_clock::now() < deadline) {
      // Unreaped, the child keeps its pid: the link is its own.
      const ssize_t n = ::readlink(exe_link.c_str(), target.data(), target.size());
      // The exe link changes once the child has exec'd the given executable; for systemd-run that
      // is the tray itself, exec'd in place.
      if (n > 0 && std::string_view(target.data(), static_cast<size_t>(n)) == executable) {
        return true;
      }
      struct pollfd ended{pidfd_.get(), POLLIN, 0};
      // A readable pidfd means the child has ended; otherwise each try waits up to 10 ms.
      if (::poll(&ended, 1, 10) > 0) break;
    }
    Abandon();
    return false;
  }

 private:
  pid_t pid_;
  base::UniqueFd pidfd_;
  bool ended_ = false;
};

// Starts argv[0] at path with argv and environment, detached; nothing when
// it could not be started.
std::unique_ptr<DetachedChild> StartDetached(const std::string& path,
                                             std::vector<std::string> argv_text,
                                             std::vector<std::string> environment) {
  // The pointer arrays are built before fork and point into argv_text and environment, which live
  // until this call returns.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Opened before fork; O_CLOEXEC closes this descriptor in the exec'd program, while the copies
  // made by dup2 stay open.
  base::UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::setsid();
    // In the child: a new session, then stdin, stdout and stderr on the null device; exit status
    // 127 if exec fails.
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd.get(), fd);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // Our own unreaped child: its pid cannot be reused before we wait.
  base::UniqueFd pidfd(PidfdOpen(pid));
  // A child that cannot be held by a pidfd is killed and reaped at once.
  if (!pidfd) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::make_unique<DetachedChild>(pid, std::move(pidfd));
}

// How long systemd-run may take to register a scope and exec the tray;
// its own bus calls give up after 25 s.
constexpr std::chrono::seconds kScopeStartWait{10};

class MachineHost final : public RelaunchHost {
 public:
  MachineHost(updates::WorkerPlaces places, std::unique_ptr<platform::CodeSigning> signing)
      : places_(std::move(places)), signing_(std::move(signing)) {}

  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(Clock::duration d) override { std::this_thread::sleep_for(d); }
  std::vector<int64_t> RunningTrays() override {
    return updates::RunningTrays(processes_, places_);
  }
  std::unique_ptr<Launched> Open(const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment) override {
    // The installed app's executable, followed by the given arguments.
    const std::string executable = updates::AppExecutableOf(places_.installed);
    std::vector<std::string> command{executable};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The manager ends every process left in the updater's unit when the
    // run ends: the tray starts in a transient scope of its own, as desktop
    // launchers start applications. systemd-run execs the tray in the
    // process it runs in, so the child's pid is the tray's.
    if (auto scope = base::FindExecutable("systemd-run", base::PathFolders())) {
      // --user uses the user manager, --scope runs the command in the foreground inside a new
      // scope unit, --quiet silences its messages and -- ends its own options.
      std::vector<std::string> scoped{*scope, "--user", "--scope", "--quiet", "--"};
      scoped.insert(scoped.end(), command.begin(), command.end());
      auto launched = StartDetached(*scope, std::move(scoped), environment);
      // Without a user manager it fails before it execs anything.
      if (launched && launched->AwaitExec(executable, kScopeStartWait)) return launched;
    }
    // Reached when no systemd-run is found or the scope did not exec within kScopeStartWait; in
    // that case AwaitExec has already killed and reaped the systemd-run child.
    return StartDetached(executable, std::move(command), environment);
  }
  bool Trusted(int64_t pid, std::string_view hash) override {
    // With no signing no process is ever trusted.
    return signing_ &&
           updates::IsTrustedProcess(processes_, *signing_, pid, places_.installed, hash);
  }
  void ForceTerminateTray(int64_t pid, std::string_view hash) override {
    // Held first, so the kill reaches the process that was judged.
    auto held = processes_.Hold(pid);
    // A process that has already exited or is no longer trusted is left alone.
    if (!held || (*held)->Exited() || !Trusted(pid, hash)) return;
    (void)(*held)->Signal(SIGKILL);
  }

 private:
  updates::WorkerPlaces places_;
  std::unique_ptr<platform::CodeSigning> signing_;
  platform::linux_os::ProcProcesses processes_;
};

}  // namespace

std::unique_ptr<RelaunchHost> MachineRelaunchHost(const updates::WorkerPlaces& places) {
  // A missing root key leaves signing empty, so Trusted refuses every pid.
  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
  std::unique_ptr<platform::CodeSigning> held;
  if (signing) held = std::move(*signing);
  return std::make_unique<MachineHost>(places, std::move(held));
}

// Builds the real binding: the defaults, signing, process table and launch agent handles are
// shared pointers captured by the callbacks, so every copy of the binding shares them.
std::optional<UpdateBinding> UpdateBinding::ForCurrentUser(std::string bundle) {
  auto places = updates::WorkerPlaces::Current();
  if (!places) return std::nullopt;
  auto folder = platform::linux_os::FileDefaults::DefaultFolder();
  std::shared_ptr<platform::Defaults> defaults =
      std::make_shared<platform::linux_os::FileDefaults>(folder.value_or(std::string()));
  std::shared_ptr<platform::CodeSigning> signing;
  if (auto made = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(
          installation::RootPublicKeyFile())) {
    signing = std::move(*made);
  }
  auto processes = std::make_shared<platform::linux_os::ProcProcesses>();
  std::shared_ptr<platform::LaunchAgents> agents =
      platform::linux_os::SystemdLaunchAgents::ForCurrentUser();

  UpdateBinding binding;
  binding.places = *places;
  binding.bundle = std::move(bundle);
  binding.defaults = defaults;
  binding.identity = [signing](const std::string& path, InAppUpdateChannel channel,
                               std::string_view key) -> base::Result<std::string> {
    // Without signing every identity check fails.
    if (!signing) return base::Fail(updates::ErrPreflight);
    return updates::Identity(*signing, path, channel, key);
  };
  binding.running_trays = [processes, p = *places] { return updates::RunningTrays(*processes, p); };
  binding.may_replace = [defaults, agents, p = *places] {
    // Replacing needs launch agents, authorization and a manual install that is idle at this
    // moment.
    return agents && IsAuthorized(*defaults, *agents, p) && ManualInstallIdle(*defaults, base::Now());
  };
  binding.is_newer_candidate = [p = *places](const std::string& candidate) {
    return IsNewerCandidate(p, candidate);
  };
  binding.code_hash = [](const std::string& path) { return updates::CodeHash(path); };
  binding.is_trusted_process = [signing, processes](int64_t pid, const std::string& path,
                                                    std::string_view hash) {
    return signing && updates::IsTrustedProcess(*processes, *signing, pid, path, hash);
  };
  // One runner is shared by every copy of the binding.
  binding.run_service = [runner = std::make_shared<updates::ChildRunner>(*places)](
                            const std::string& command, const std::optional<std::string>& target) {
    return runner->RunService(command, target);
  };
  binding.tray_environment = [signing, processes, installed = places->installed](
                                 int64_t pid) -> std::optional<std::string> {
    // The environment is taken only from a process trusted to run the installed app with its
    // current hash.
    auto hash = updates::CodeHash(installed);
    if (!signing || !hash) return std::nullopt;
    return updates::TrustedEnvironment(*processes, *signing, pid, installed, *hash);
  };
  // The relaunch reads the binding afresh, so it captures a copy of the
  // binding without itself.
  binding.relaunch = [binding](const std::string& build, const std::string& token) {
    return RelaunchInstalledTray(binding, build, token);
  };
  return binding;
}

bool RelaunchInstalledTray(const UpdateBinding& binding, const std::string& build,
                           const std::string& token,
                           std::optional<std::vector<std::string>> environment) {
  RelaunchTarget target;
  // An environment from the caller wins over the one saved with the token.
  target.environment = std::move(environment);
  // With no transaction the target has no state folder, and RelaunchTray then refuses.
  if (auto transaction = CurrentTransaction(binding)) {
    target.state = transaction->workspace();
    if (!target.environment) target.environment = transaction->ReadTrayEnvironment(token);
  }
  // Hash and idle-update support are read from the installed app as it is at this moment.
  target.installed_hash = updates::CodeHash(binding.places.installed);
  target.installed_idle_updates = updates::SupportsIdleUpdates(binding.places.installed);
  auto host = MachineRelaunchHost(binding.places);
  return RelaunchTray(*host, target, build, token);
}

}  // namespace parvel::app::shell
