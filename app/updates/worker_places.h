// Where the background updater's pieces live, its log, and the removal of
// what it owns in its workspace.
//
// All paths are plain texts compared as texts: a place is trusted only when
// it also resolves to itself, which the checks that use it test.
#ifndef PARVEL_APP_UPDATES_WORKER_PLACES_H_
#define PARVEL_APP_UPDATES_WORKER_PLACES_H_

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service-client/wire_records.h"
#include "internal/base/error.h"
#include "internal/platform/unified_log.h"

namespace parvel::app::updates {

inline constexpr std::string_view kWorkerBundleName = "Worker.app";
inline constexpr std::string_view kWorkerNextBundleName = "Worker.next.app";
// The app's executable inside any of its bundles.
inline constexpr std::string_view kAppExecutable = "Contents/MacOS/Parvel";

struct WorkerPlaces {
  // The installed app, "<install parent>/Parvel Desktop APP.app".
  std::string installed;
  // Where the earlier product's app sat, beside installed.
  std::string legacy;
  // The update workspace: the lock files, Worker.app and the state folders.
  std::string workspace;
  // The private copy of the app that runs the updates.
  std::string worker;

  std::string WorkerNext() const;
  // The packaged service's executable inside installed.
  std::string ServiceExecutable() const;

  // The places of install_parent and the user configuration folder
  // config_dir.
  static WorkerPlaces For(std::string_view install_parent, std::string_view config_dir);
  // The places of this build and user; nothing when the user's
  // configuration folder is unknown.
  static std::optional<WorkerPlaces> Current();
};

// The executable of the app bundle at bundle.
std::string AppExecutableOf(std::string_view bundle);

// The update code's log lines (category "BackgroundUpdates", the in-app
// installation's "updates"): one line per entry on standard error, or into
// the sink a test installs.
inline constexpr std::string_view kInAppLogCategory = "updates";

class UpdateLog {
 public:
  using Sink = std::function<void(std::string_view category, platform::LogLevel level,
                                  std::string_view text)>;

  static void Default(std::string_view text);
  static void Error(std::string_view text);
  static void Write(platform::LogLevel level, std::string_view text);
  static void WriteIn(std::string_view category, platform::LogLevel level, std::string_view text);
  // Replaces where entries go (empty: standard error again).
  static void SetSink(Sink sink);
};

// Collects the log's entries while it lives, for tests.
class MemoryUpdateLog {
 public:
  struct Entry {
    platform::LogLevel level;
    std::string text;
    std::string category = "BackgroundUpdates";
    bool operator==(const Entry&) const = default;
  };
  MemoryUpdateLog();
  ~MemoryUpdateLog();
  MemoryUpdateLog(const MemoryUpdateLog&) = delete;
  MemoryUpdateLog& operator=(const MemoryUpdateLog&) = delete;
  std::vector<Entry> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The channel's state folder in workspace: "dev" and "uat" have one,
// "prod" none. Touches nothing.
std::optional<std::string> StateDirectory(const WorkerPlaces& places,
                                          service_client::InAppUpdateChannel channel);

// Removes path when it is the user's own folder or regular file at a path
// that resolves to itself; a missing path is no error. ErrPreflight for
// any other finding; the removal's own error as it is.
base::Status RemoveOwnedArtifact(const std::string& path);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_WORKER_PLACES_H_
