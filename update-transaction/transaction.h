// The background update transaction: replaces the installed app with a
// staged candidate so that a crash, a kill or a power loss at any step
// leaves a complete app in place and a journal from which the next run
// finishes or undoes the step.
//
// All shared state lives in the channel's state folder (the transaction's
// workspace); the value keeps none of its own beyond its members and may be
// copied. Operations that change the journal or the candidate take the
// state folder's lock first and never wait for it: a lock held elsewhere
// ends them at once with busy, false or no change. Readers take no lock and
// rely on the rename of the record write, which always shows a complete
// record. The update locks refuse the superuser.
//
// Errors carry the kinds of workspace.h (test with base::Is); errors of the
// injected operations and of reading, writing and flushing a record pass
// through unchanged. The injected operations are called synchronously on
// the calling thread.
#ifndef PARVEL_UPDATE_TRANSACTION_TRANSACTION_H_
#define PARVEL_UPDATE_TRANSACTION_TRANSACTION_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/platform/unified_log.h"
#include "update-transaction/file_steps.h"
#include "update-transaction/records.h"
#include "update-transaction/workspace.h"

namespace parvel::update_transaction {

// Outcome of the operations that change the installation.
enum class Result { kIdle, kBusy, kStaged, kCommitted, kRolledBack, kSuppressed, kDeferred };

// "idle", "busy", "staged", "committed", "rolledBack", "suppressed",
// "deferred".
std::string_view ResultRawValue(Result result);

// What an exit offer or its acceptance came to: made, refused (nothing to
// offer or to accept), or busy (the state folder's lock is held elsewhere,
// for as long as one short step takes: ask again a moment later).
enum class TrayExitStep { kDone, kRefused, kBusy };

// The raw value of the failure kind err is ("unsafeLocation",
// "unexpectedBuild", "invalidJournal", "io", "recoveryRequired"); empty for
// an error passed through from elsewhere.
std::string_view FailureRawValue(const base::Error& err);

// Where each update channel keeps its transaction.
struct BackgroundUpdateStatePaths {
  BackgroundUpdateStatePaths() = delete;
  // root/"dev" for the channel "dev", root/"uat" for "uat", nothing for any
  // other text ("prod", "Dev", "").
  static std::optional<std::string> Workspace(std::string_view root, std::string_view channel);
};

// The category of the transaction's log lines.
inline constexpr std::string_view kLogCategory = "BackgroundUpdates";

// The session's private folder, $XDG_RUNTIME_DIR/parvel: on the file
// system that the end of the session and a reboot clear. Nothing without
// a runtime folder.
std::optional<std::string> SessionFolder();

// What tests replace: the durable file steps, the clock, the log and the
// session's folder.
struct TransactionSeams {
  using Clock = std::function<TimePoint()>;
  using Log = std::function<void(platform::LogLevel level, std::string_view text)>;
  FileSteps steps = RealFileSteps();
  Clock clock = [] { return std::chrono::system_clock::now(); };
  Log log = [](platform::LogLevel level, std::string_view text) {
    platform::WriteUnifiedLog(kLogCategory, level, text);
  };
  // Where the environment of the tray an offer was made to is kept: never
  // on a disk, since it holds whatever secrets the user exports. Nothing:
  // none is kept.
  std::optional<std::string> session_folder = SessionFolder();
};

class BackgroundUpdateTransaction {
 public:
  // The build identity of the app bundle at a path, or why it is not an
  // acceptable build.
  using Validate = std::function<base::Result<std::string>(const std::string& bundle)>;
  // Stops the background service before a swap (target version, whether
  // the service is enabled); true when the swap may go ahead.
  using Stop =
      std::function<bool(const std::optional<std::string>& target_version, bool service_enabled)>;
  // Starts or re-checks the service after a swap; true when it is ready.
  using Start = std::function<bool(bool service_enabled)>;
  // Whether the background service is enabled; nothing when that cannot be
  // told.
  using ServiceEnabled = std::function<std::optional<bool>()>;
  // Relaunches the tray with the installed build's identity and the offer's
  // token; true once it acknowledged.
  using Relaunch = std::function<bool(const std::string& identity, const std::string& token)>;
  using Clock = TransactionSeams::Clock;
  using Seams = TransactionSeams;

  // Touches no file. Left out, service_enabled and relaunch answer true.
  BackgroundUpdateTransaction(std::string installed, std::string workspace, Validate validate,
                              Stop stop, Start start, ServiceEnabled service_enabled = nullptr,
                              Relaunch relaunch = nullptr, Seams seams = {});

  const std::string& installed() const { return installed_; }
  const std::string& workspace() const { return workspace_; }
  // The staged candidate: workspace/"Candidate.app".
  std::string candidate() const;

  // --- Queries; none takes the lock.

  // A journal file is in folder, or the folder cannot be trusted.
  static bool HasJournal(const std::string& folder);
  // The journal in folder forbids replacing the app or opening the tray:
  // unreadable, in any phase but staged, or staged with an accepted offer.
  static bool HasBlockingJournal(const std::string& folder);
  // folder holds a readable journal in phase committed.
  static bool HasCommittedJournal(const std::string& folder);
  bool HasPendingTransaction() const { return HasJournal(workspace_); }
  // The open journal allows build to be installed now.
  bool MatchesInstalledBuild(const std::string& build) const;

  // The journal of folder, checked; nothing when the folder or the journal
  // does not exist.
  static base::Result<std::optional<Journal>> ReadJournal(const std::string& folder);
  // The records beside the journal; nothing when absent.
  base::Result<std::optional<std::string>> ReadFailedBuild() const;
  base::Result<std::optional<TrayReady>> ReadTrayReady() const;

  // --- Locking and identities.

  // The state folder's lock: an open descriptor that holds it until
  // closed, or nothing when another open description holds it (another
  // process, or another descriptor of this one). Once taken, it first
  // removes stale temporaries that crashed writes left behind.
  base::Result<std::optional<base::UniqueFd>> AcquireLock() const;
  // The checked identity of the bundle at path.
  base::Result<std::string> Identity(const std::string& bundle) const;
  // ErrUnexpectedBuild unless the installed app is installed_identity and
  // the candidate is candidate_identity.
  base::Status VerifyPair(const std::string& installed_identity,
                          const std::string& candidate_identity) const;

  // --- The tray.

  // The tray must not open: the journal is unreadable, in any phase but
  // staged, or staged with an accepted offer.
  bool BlocksTrayOpening() const { return HasBlockingJournal(workspace_); }
  // Opens (or renews) an exit offer to the running tray on behalf of
  // worker, valid for 10 s from now. Refused (nothing changes) when there
  // is no staged journal, the offer was accepted, or the installed app is
  // no longer the journal's "from"; busy when the lock is. A non-empty
  // environment (the tray's environment block) is kept for the new offer
  // and this boot, in the session's folder (0700, the record 0600), before
  // the offer is written, so that whichever run of this session relaunches
  // the tray has it; without a usable session folder nothing is kept.
  base::Result<TrayExitStep> OfferTrayExit(TimePoint now, int32_t worker,
                                           std::string_view environment = {}) const;
  // The environment kept for the offer token in this boot: nothing when
  // none was kept for it or the record or its folder cannot be trusted.
  std::optional<std::vector<std::string>> ReadTrayEnvironment(std::string_view token) const;
  // The tray accepts the open offer: done when the offer is open and within
  // its window at now, allowed agrees to its worker and the installed app
  // and the candidate are still the journal's builds. A journal without an
  // open offer is refused without taking the lock; busy when the lock is.
  base::Result<TrayExitStep> AcceptTrayExit(
      TimePoint now, const std::function<bool(int32_t worker)>& allowed) const;
  // A tray relaunched with token on build may open.
  bool PermitsTrayLaunch(std::string_view token, const std::string& build) const;
  // Records the relaunched tray's acknowledgement; ErrInvalidJournal when
  // PermitsTrayLaunch refuses it.
  base::Status AcknowledgeTray(const TrayReady& ready) const;
  // "tray-ready.json" holds exactly this acknowledgement.
  bool TrayIsReady(std::string_view token, const std::string& build, int32_t pid) const;

  // --- Staging.

  // Stages the build expected (target version target_version): prepare
  // must leave it at candidate(). kBusy, kSuppressed or kStaged.
  base::Result<Result> Stage(const std::string& expected, const std::string& target_version,
                             const std::function<base::Status()>& prepare) const;
  // Removes a staged journal whose offer was not accepted, and the
  // candidate; with if_invalid only when the installed app or the
  // candidate is no longer the journal's build.
  base::Status DiscardStaged(bool if_invalid = false) const;

  // --- Installing.

  // Swaps the staged candidate into the installed place with the service
  // stopped around it, restarts the service and the tray (when it quit for
  // this journal), and keeps the new build or puts the old one back; with
  // a journal in any other phase, finishes that journal first. The lock is
  // held throughout, across every call of the injected operations. allowed
  // is asked at most once, before anything changes; false means no switch
  // now. kIdle, kBusy, kStaged, kCommitted, kRolledBack or kDeferred.
  base::Result<Result> InstallStaged(const std::function<bool()>& allowed) const;

  // --- The legacy layout (a journal directly in the update workspace; the
  // transaction's workspace is then that folder).

  // Finishes a committed journal without touching the installed app or the
  // service, keeping the replaced builds in "Legacy Archive". True when it
  // did; false when there is no folder, no journal or a journal in another
  // phase. ErrRecoveryRequired while the lock is held elsewhere.
  base::Result<bool> RecoverLegacyCommitted() const;
  // Clears the legacy leftovers out of the workspace once no journal is
  // left: "Previous.app" into destination (root/"dev" or root/"uat") when
  // that is safe and free, everything else into "Legacy Archive". Takes the
  // workspace's lock, then destination's: the one nesting of state-folder
  // locks. ErrInvalidJournal while a journal is there.
  base::Status ArchiveLegacyArtifacts(const std::optional<std::string>& destination) const;

 private:
  // The crash-safe write of a record under name in the state folder: its
  // temporary is the step "temp:<name>", its rename into place commit_step.
  base::Status Write(std::string_view bytes, std::string_view name,
                     std::string_view commit_step) const;
  // The same write of the record name to the file destination in folder.
  base::Status WriteIn(const std::string& folder, const std::string& destination,
                       std::string_view bytes, std::string_view name,
                       std::string_view commit_step) const;
  base::Status WriteJournal(const Journal& journal) const;
  base::Status SyncDirectory(const std::string& folder) const;
  // Removes what crashed writes left in folder, and from the state folder
  // the tray environment an earlier build kept there.
  void RemoveLeftovers() const;
  void RemoveStaleTemporaries(const std::string& folder) const;
  // The session folder, when it is a private folder of this user (made
  // 0700 first with create); nothing otherwise.
  std::optional<std::string> UsableSessionFolder(bool create) const;
  // The kept tray environment of this state folder in the session folder:
  // one file per state folder, named after its path.
  std::optional<std::string> TrayEnvironmentPath(bool create = false) const;
  // Removes a folder of the user in the state folder, never following a
  // link; ErrUnsafeLocation for anything else in its place.
  base::Status RemoveScratch(const std::string& folder) const;
  // ErrUnexpectedBuild unless the candidate is absent or is expected.
  base::Status VerifyCandidateIfPresent(const std::string& expected) const;
  // Removes the kept tray environment and the journal (ErrIo), each a
  // durable step, and flushes the folder.
  base::Status RemoveJournal() const;
  // ErrUnexpectedBuild unless the bundle's identity is expected.
  base::Status ExpectIdentity(const std::string& bundle, const std::string& expected) const;
  // Renames from to to, never replacing an entry at to; ErrIo.
  base::Status RenameExclusive(std::string_view step, const std::string& from,
                               const std::string& to) const;
  std::string InWorkspace(std::string_view name) const;

  // The steps of installing, each on the journal as last read or written.
  base::Result<Result> Reconcile(Journal journal) const;
  base::Result<Result> Restore(Journal journal) const;
  base::Status FinishCommit(const Journal& journal) const;
  base::Result<Result> FinishWithoutSwitch(const Journal& journal) const;
  // Exchanges the candidate and the installed app in one step.
  base::Status Swap() const;
  // Relaunches the tray on build when it quit for this journal.
  bool LaunchTray(const Journal& journal, const std::string& build) const;

  // The legacy archive's steps.
  base::Status VerifyArchivableArtifact(std::string_view name) const;
  base::Status PrepareLegacyArchive() const;
  base::Status ArchiveOwnedArtifact(std::string_view name) const;

  std::string installed_;
  std::string workspace_;
  Validate validate_;
  Stop stop_;
  Start start_;
  ServiceEnabled service_enabled_;
  Relaunch relaunch_;
  Seams seams_;
};

// The line a worker started by the tray writes on its standard output to
// tell the tray that an exit offer waits.
struct PreparedUpdateHandoff {
  PreparedUpdateHandoff() = delete;
  // "parvel-prepared-handoff\n".
  static const std::string& Message();
  // Writes Message() to fd with one write; true when every byte went out.
  // A closed reading end answers false and never ends the process: SIGPIPE
  // is blocked in the calling thread around the write and a SIGPIPE it
  // raised is consumed. Thread-safe.
  static bool Notify(int fd = 1);
};

}  // namespace parvel::update_transaction

#endif  // PARVEL_UPDATE_TRANSACTION_TRANSACTION_H_
