// The user's service manager as the legacy retirement sees it: launch item
// files, and the jobs loaded from them, by label.
//
// Errors: ErrJobAbsent when the manager does not know a loaded job of that
// label (also when no user manager is running at all: then nothing is
// loaded); ErrJobDescriptionInvalid when the manager's description of a job
// cannot be read unambiguously; anything else is a failure of the manager
// or its tool. Implementations are safe from any thread.
#ifndef PARVEL_INTERNAL_PLATFORM_JOB_CONTROL_H_
#define PARVEL_INTERNAL_PLATFORM_JOB_CONTROL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::platform {

inline const base::Error ErrJobAbsent("launch job absent");
inline const base::Error ErrJobDescriptionInvalid("launch job description invalid");

// What a launch item file declares.
struct LaunchItemDefinition {
  std::string label;
  std::string program;
  std::vector<std::string> program_arguments;
};

// A loaded job: its program and process (0: loaded, not running).
struct LoadedJob {
  std::string program;
  int64_t pid = 0;
};

class JobControl {
 public:
  virtual ~JobControl() = default;
  // The files that may define label, in the order to inspect them.
  virtual std::vector<std::string> ItemPaths(std::string_view home, std::string_view label) = 0;
  // Reads the definition in an item file.
  virtual base::Result<LaunchItemDefinition> ReadItem(const base::Context& ctx,
                                                      const std::string& path) = 0;
  virtual base::Result<LoadedJob> Print(const base::Context& ctx, std::string_view label) = 0;
  // Whether the manager will not load label again (at the next login).
  virtual base::Result<bool> Disabled(const base::Context& ctx, std::string_view label) = 0;
  virtual base::Status Disable(const base::Context& ctx, std::string_view label) = 0;
  // Unloads the job, stopping its process; ErrJobAbsent when not loaded.
  virtual base::Status Bootout(const base::Context& ctx, std::string_view label) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_JOB_CONTROL_H_
