// The updater timer's launch of the app ("--parvel-background-update"):
// the installed app checks its installation, the workspace, its own build
// and the private worker copy, then becomes that copy in the same process
// (execv), where the same mode runs the update itself. Every refusal is
// logged once with its reason and ends the launch before any update work.
#ifndef PARVEL_APP_UPDATES_SCHEDULED_ENTRY_H_
#define PARVEL_APP_UPDATES_SCHEDULED_ENTRY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/service-client/wire_records.h"
#include "app/updates/background_update_worker.h"
#include "app/updates/worker_places.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/processes.h"

namespace parvel::app::updates {

enum class EntryLocation { kCanonical, kWorker, kUnsupported };

enum class EntryFailure {
  kInvalidLocation,
  kInstallation,
  kWorkspace,
  kProfile,
  kApplicationIdentity,
  kWorkerIdentity,
  kExecutable,
  kValidation,
};

struct EntryEvent {
  enum class Kind { kReceived, kRejected, kExecFailed, kHandingOff };
  Kind kind = Kind::kReceived;
  EntryLocation location = EntryLocation::kUnsupported;
  EntryFailure failure = EntryFailure::kValidation;
  int32_t error = 0;  // errno of kExecFailed

  static EntryEvent Received(EntryLocation l) { return {Kind::kReceived, l, {}, 0}; }
  static EntryEvent Rejected(EntryFailure f) { return {Kind::kRejected, {}, f, 0}; }
  static EntryEvent ExecFailed(int32_t e) { return {Kind::kExecFailed, {}, {}, e}; }
  static EntryEvent HandingOff() { return {Kind::kHandingOff, {}, {}, 0}; }
  bool operator==(const EntryEvent&) const = default;
};

std::string_view LocationName(EntryLocation location);
std::string_view FailureText(EntryFailure failure);

// Logs one event of the entry.
void ReportScheduledEntry(const EntryEvent& event);

struct ScheduledEntry {
  std::string installed;
  std::string worker;
  // The checks before the hand-over; the first failure, or nothing.
  std::function<std::optional<EntryFailure>()> validate_handoff;
  // Replaces the process image; returns only on failure, with an errno.
  std::function<int32_t(const std::string& path, const std::vector<std::string>& arguments)>
      replace_process;
  // The update run inside the worker copy.
  std::function<bool()> schedule_worker;
  std::function<void(const EntryEvent&)> report = ReportScheduledEntry;
};

// The launch from the running bundle bundle; true only for a worker run
// that succeeded (a successful hand-over does not return).
bool RunScheduledEntry(const ScheduledEntry& entry, const std::string& bundle);

// What the hand-over checks read about the running build.
struct HandoffEnvironment {
  platform::CodeSigning* signing = nullptr;
  platform::Processes* processes = nullptr;
  // The running bundle's background channel, when it has one.
  std::function<std::optional<service_client::InAppUpdateChannel>()> channel;
  // The running bundle's update key for that channel.
  std::function<std::optional<std::string>(service_client::InAppUpdateChannel)> key;
  // The folder the installed app must be in.
  std::string install_parent;
  int64_t pid = 0;
};

// The hand-over checks in order; the first failing one.
std::optional<EntryFailure> ValidateScheduledHandoff(const WorkerPlaces& places,
                                                     const HandoffEnvironment& env);

using ExecFunction = std::function<int(const char* path, char* const argv[])>;

// Becomes the worker copy's executable when path and arguments are exactly
// it with the scheduled mode; EINVAL otherwise, else the errno of exec.
// The environment is kept; descriptors of ours are close-on-exec.
int32_t ReplaceWithPrivateWorker(const WorkerPlaces& places, const std::string& path,
                                 const std::vector<std::string>& arguments,
                                 const ExecFunction& exec);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_SCHEDULED_ENTRY_H_
