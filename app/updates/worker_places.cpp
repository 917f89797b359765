/*
 * Turns an install parent and a user configuration folder into the updater's paths, sends update
 * log lines to one process-wide sink or else to the platform's unified log, and deletes workspace
 * artifacts only after checks on type, owner and path. WorkerPlaces::For only joins texts and
 * touches no file; Current does the same for this user and returns nothing when the configuration
 * folder is unknown. The sink is a single std::function behind a single mutex. MemoryUpdateLog
 * installs itself as that sink when built and clears it when destroyed, so while a second one
 * lives, whichever is destroyed first empties the sink for both.
 */
#include "app/updates/worker_places.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/updates/build_identity.h"
#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "internal/installation/settings.h"
#include "update-transaction/transaction.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

// For joins this beside installed: "/home/u/Applications" gives "/home/u/Applications/Parvel
// Control.app".
constexpr std::string_view kLegacyBundleName = "Parvel Control.app";

// Function-local statics are built on first use, so a write made during another static's
// construction still finds the mutex and the sink.
std::mutex& SinkMutex() {
  static std::mutex mu;
  return mu;
}

UpdateLog::Sink& CurrentSink() {
  static UpdateLog::Sink sink;
  return sink;
}

}  // namespace

// A sibling of worker in the same workspace: ".../Background Updates/Worker.next.app".
std::string WorkerPlaces::WorkerNext() const {
  return base::JoinPath(workspace, kWorkerNextBundleName);
}

std::string WorkerPlaces::ServiceExecutable() const {
  return base::JoinPath(installed,
                        std::string(kServiceBundle) + "/Contents/MacOS/ParvelService");
}

// WorkspaceIn adds the workspace's own subpath, so "/home/u/.config" becomes
// "/home/u/.config/Parvel/Background Updates", and worker is placed inside it.
WorkerPlaces WorkerPlaces::For(std::string_view install_parent, std::string_view config_dir) {
  WorkerPlaces places;
  places.installed = base::JoinPath(install_parent, installation::kAppBundleName);
  places.legacy = base::JoinPath(install_parent, kLegacyBundleName);
  places.workspace = update_transaction::WorkspaceIn(config_dir);
  places.worker = base::JoinPath(places.workspace, kWorkerBundleName);
  return places;
}

std::optional<WorkerPlaces> WorkerPlaces::Current() {
  auto config = base::UserConfigDir();
  if (!config) return std::nullopt;
  return For(installation::InstallParent(), *config);
}

std::string AppExecutableOf(std::string_view bundle) {
  return base::JoinPath(bundle, kAppExecutable);
}

void UpdateLog::Default(std::string_view text) { Write(platform::LogLevel::kDefault, text); }
void UpdateLog::Error(std::string_view text) { Write(platform::LogLevel::kError, text); }

void UpdateLog::Write(platform::LogLevel level, std::string_view text) {
  WriteIn(update_transaction::kLogCategory, level, text);
}

// The lock is held while the sink runs, so SetSink cannot swap the sink out mid-call. Because
// std::mutex is not recursive, a sink must not write to UpdateLog itself.
void UpdateLog::WriteIn(std::string_view category, platform::LogLevel level,
                        std::string_view text) {
  {
    std::lock_guard lock(SinkMutex());
    if (CurrentSink()) {
      CurrentSink()(category, level, text);
      return;
    }
  }
  // This is reached only when no sink is set, and it runs after the lock is released.
  platform::WriteUnifiedLog(category, level, text);
}

void UpdateLog::SetSink(Sink sink) {
  std::lock_guard lock(SinkMutex());
  CurrentSink() = std::move(sink);
}

// Each entry keeps the category it was written under, which replaces Entry's default. The sink
// takes mu_ so that Entries can read from another thread.
MemoryUpdateLog::MemoryUpdateLog() {
  UpdateLog::SetSink([this](std::string_view category, platform::LogLevel level,
                            std::string_view text) {
    std::lock_guard lock(mu_);
    entries_.push_back(Entry{level, std::string(text), std::string(category)});
  });
}

// This keeps later writes from calling into the destroyed object through the captured this.
MemoryUpdateLog::~MemoryUpdateLog() { UpdateLog::SetSink(nullptr); }

std::vector<MemoryUpdateLog::Entry> MemoryUpdateLog::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// The channel's text selects the folder: dev gives workspace + "/dev", and prod gives nothing.
std::optional<std::string> StateDirectory(const WorkerPlaces& places,
                                          service_client::InAppUpdateChannel channel) {
  return update_transaction::BackgroundUpdateStatePaths::Workspace(
      places.workspace, service_client::ChannelText(channel));
}

base::Status RemoveOwnedArtifact(const std::string& path) {
  struct stat st {};
  // lstat examines a link itself, not its target. A missing path counts as already removed, and
  // any other lstat failure is refused.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(ErrPreflight);
  }
  // The owner must be the real uid, and only folders and regular files pass, so links, FIFOs and
  // devices are refused.
  if (st.st_uid != ::getuid() || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
    return base::Fail(ErrPreflight);
  }
  // This catches a path that passes lstat but runs through a linked parent, such as
  // tmp/link/inner.
  if (!update_transaction::ResolvesToItself(path)) return base::Fail(ErrPreflight);
  return base::RemoveAll(path);
}

}  // namespace parvel::app::updates
