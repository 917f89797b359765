// The app's side of the update transaction: which state folder the
// running build's channel binds a transaction to (its channel folder, or
// the workspace itself while only a legacy journal lies there), how a
// state folder is made and checked, and the operations every transaction
// the app builds carries: the build check, stopping and starting the
// background service through the installed app's service commands, asking
// whether the service takes part, and relaunching the tray after a switch.
//
// Nothing here keeps state between calls: each call reads the disk, the
// bundle and the processes afresh. The operations run on the calling
// thread.
#ifndef PARVEL_APP_SHELL_HANDOVER_UPDATE_BINDING_H_
#define PARVEL_APP_SHELL_HANDOVER_UPDATE_BINDING_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/updates/worker_places.h"
#include "internal/base/error.h"
#include "internal/platform/defaults.h"
#include "update-transaction/records.h"
#include "update-transaction/transaction.h"

namespace parvel::app::shell {

using service_client::InAppUpdateChannel;
using update_transaction::BackgroundUpdateTransaction;

inline constexpr std::string_view kRegistrationAttemptName = "RegistrationAttempt";
inline constexpr size_t kMaxRegistrationAttemptBytes = 255;
// The tray's launch mode after a background switch; the relaunch token
// follows it.
inline constexpr std::string_view kBackgroundRelaunchArgument = "--parvel-background-relaunch";

enum class LegacyCommitRecovery { kUnavailable, kClear, kBlocked };
// "unavailable", "clear", "blocked".
std::string_view LegacyCommitRecoveryName(LegacyCommitRecovery recovery);

// The folder a channel's transaction binds to in root: the channel folder
// while root holds no journal, root itself while only root does, nothing
// while both do (and for prod). A folder that cannot be trusted counts as
// holding a journal.
std::optional<std::string> TransactionDirectory(InAppUpdateChannel channel,
                                                const std::string& root);

// Makes sure folder is a usable state folder: the workspace itself (then
// only the workspace is checked), or its "dev" or "uat", created 0700 when
// missing. An existing folder of another owner or device, with group or
// other bits, or reached through a link fails with ErrPreflight and is left
// as it is; any other folder fails before anything is made.
base::Status EnsureStateDirectory(const updates::WorkerPlaces& places, const std::string& folder);

// A journal lies directly in the workspace, judged by lstat alone; an
// untrustworthy workspace counts as one.
bool HasLegacyJournal(const updates::WorkerPlaces& places);

// What the transaction's operations consult. ForCurrentUser reaches the
// machine; tests replace members.
struct UpdateBinding {
  using RunService = std::function<std::optional<std::string>(
      const std::string& command, const std::optional<std::string>& target)>;

  updates::WorkerPlaces places;
  // The running app's bundle: its channel and update key choose the
  // transaction.
  std::string bundle;
  // The build identity of a bundle for a channel and key (ErrPreflight).
  std::function<base::Result<std::string>(const std::string& bundle, InAppUpdateChannel channel,
                                          std::string_view key)>
      identity;
  // The trays of the installed app running now.
  std::function<std::vector<int64_t>()> running_trays;
  // Background updates are authorized and no manual install is under way.
  std::function<bool()> may_replace;
  // The bundle's version is newer than the installed app's.
  std::function<bool(const std::string& bundle)> is_newer_candidate;
  // The installed app's service command; its output, or nothing on any
  // failure.
  RunService run_service;
  // The environment block a running tray was started with, read while it
  // runs as the installed build; nothing otherwise. A tray relaunched after
  // a switch gets the environment of the tray that quit for it.
  std::function<std::optional<std::string>(int64_t pid)> tray_environment;
  // Relaunches the installed tray (RelaunchInstalledTray).
  std::function<bool(const std::string& build, const std::string& token)> relaunch;
  // The code hash a bundle's signature names, unchecked (updates::CodeHash).
  std::function<std::optional<std::string>(const std::string& bundle)> code_hash;
  // pid runs bundle's app executable as signed code pinned to hash
  // (updates::IsTrustedProcess); empty: no process is trusted.
  std::function<bool(int64_t pid, const std::string& bundle, std::string_view hash)>
      is_trusted_process;
  // Where outcomes are recorded.
  std::shared_ptr<platform::Defaults> defaults;

  // The binding of the running app at bundle for this user; nothing when
  // the user's places are unknown.
  static std::optional<UpdateBinding> ForCurrentUser(std::string bundle);
};

// The running bundle's background channel and its 32-byte update key.
struct BindingProfile {
  InAppUpdateChannel channel;
  std::string key;
};
std::optional<BindingProfile> ProfileOf(const std::string& bundle);

// The five operations a transaction bound to state carries.
struct TransactionOperations {
  BackgroundUpdateTransaction::Validate validate;
  BackgroundUpdateTransaction::Stop stop;
  BackgroundUpdateTransaction::Start start;
  BackgroundUpdateTransaction::ServiceEnabled service_enabled;
  BackgroundUpdateTransaction::Relaunch relaunch;
};
TransactionOperations MakeOperations(const UpdateBinding& binding, InAppUpdateChannel channel,
                                     const std::string& key, const std::string& state);

// A transaction over the installed app bound to state, with the binding's
// operations. Touches no file.
BackgroundUpdateTransaction MakeTransaction(const UpdateBinding& binding,
                                            InAppUpdateChannel channel, std::string key,
                                            std::string state);

// The transaction of the running build's channel where TransactionDirectory
// puts it; nothing without a channel, a key or a single place.
std::optional<BackgroundUpdateTransaction> CurrentTransaction(const UpdateBinding& binding);

// Relaunches the installed tray for build with token (RelaunchTray) on
// the machine, with environment, or else the environment the current
// transaction kept for token.
bool RelaunchInstalledTray(const UpdateBinding& binding, const std::string& build,
                           const std::string& token,
                           std::optional<std::vector<std::string>> environment = std::nullopt);

// Finishes a committed legacy journal under Schedule.lock when this build
// may; never raises.
LegacyCommitRecovery RecoverLegacyCommitIfAvailable(const UpdateBinding& binding);

// The tray relaunch's view of the machine; tests script it.
class RelaunchHost {
 public:
  using Clock = std::chrono::steady_clock;

  // A process the relaunch started.
  class Launched {
   public:
    virtual ~Launched() = default;
    virtual int64_t Pid() const = 0;
    virtual bool Terminated() = 0;
    virtual void ForceTerminate() = 0;
  };

  virtual ~RelaunchHost() = default;
  virtual Clock::time_point Now() = 0;
  virtual void Sleep(Clock::duration d) = 0;
  virtual std::vector<int64_t> RunningTrays() = 0;
  // Starts the installed app with arguments and exactly environment
  // ("NAME=value" entries), detached, outside the caller's service unit
  // where the user's service manager answers; nothing on failure.
  virtual std::unique_ptr<Launched> Open(const std::vector<std::string>& arguments,
                                         const std::vector<std::string>& environment) = 0;
  // pid runs the installed app's build with code hash hash.
  virtual bool Trusted(int64_t pid, std::string_view hash) = 0;
  // Kills a running tray when it still runs the build of hash.
  virtual void ForceTerminateTray(int64_t pid, std::string_view hash) = 0;
};

inline constexpr std::chrono::seconds kRelaunchWait{15};
inline constexpr std::chrono::seconds kRelaunchStable{1};
inline constexpr std::chrono::milliseconds kRelaunchPoll{200};
inline constexpr std::chrono::seconds kRelaunchCleanup{3};

// What the relaunch checks about the installed build before it opens it.
struct RelaunchTarget {
  // The state folder of the current transaction; nothing: no transaction.
  std::optional<std::string> state;
  std::optional<std::string> installed_hash;
  bool installed_idle_updates = false;
  // The environment ("NAME=value" entries) of the tray that quit for the
  // switch; nothing: no tray is known to open again.
  std::optional<std::vector<std::string>> environment;
};

// Relaunches the installed tray for build with token: true once a tray of
// that build acknowledged token in the state folder and kept matching for
// a second; false after at most 15 s (two opens), with any started or
// running tray of the new build killed. Without the environment of the tray
// that quit it opens nothing and answers true: the login item opens the
// tray at the next login, and a tray that cannot show is no reason to undo
// an update.
bool RelaunchTray(RelaunchHost& host, const RelaunchTarget& target, const std::string& build,
                  const std::string& token);

// The host over this machine for the installed app of places.
std::unique_ptr<RelaunchHost> MachineRelaunchHost(const updates::WorkerPlaces& places);

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_HANDOVER_UPDATE_BINDING_H_
