// Whether processes of one user run under given names: what the connector
// probes ask to tell a running assistant from an installed one.
//
// A process runs "under a name" when the last element of the path it runs
// from, or of the first word of its command line, is that name, compared
// with case. Names that could not be such an element (empty, holding a
// separator, white space or a line break) are never looked for. Every
// answer is a fresh look; nothing is cached. Implementations are
// thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_PROCESS_INSPECTOR_H_
#define PARVEL_INTERNAL_PLATFORM_PROCESS_INSPECTOR_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace parvel::platform {

class ProcessInspector {
 public:
  virtual ~ProcessInspector() = default;
  // True when some process of the user runs under one of names; false also
  // when the processes could not be listed within the time limit or ctx.
  virtual bool Running(const base::Context& ctx, const std::vector<std::string>& names) = 0;
};

// The optional second question, asked where an installed program can only
// be found through its running process.
class RunningExecutableInspector {
 public:
  virtual ~RunningExecutableInspector() = default;
  // The first absolute path under which a process of the user runs under
  // one of names; nullopt when none does or the listing failed.
  virtual std::optional<std::string> RunningExecutable(const base::Context& ctx,
                                                       const std::vector<std::string>& names) = 0;
};

// The names that can be looked for, in order.
std::vector<std::string> RequestedProcessNames(const std::vector<std::string>& names);

// Whether command (a path or the first word of a command line) runs under
// one of names; a command holding a tab or a line break never does.
bool CommandMatches(std::string_view command, const std::vector<std::string>& names);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_PROCESS_INSPECTOR_H_
