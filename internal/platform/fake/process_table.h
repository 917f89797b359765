// A process inspector over a table of processes that a test fills, with the
// matching rules of the real one, and a count of the questions asked.
// Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_PROCESS_TABLE_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_PROCESS_TABLE_H_

#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/process_inspector.h"

namespace parvel::platform::fake {

class ProcessTable final : public ProcessInspector, public RunningExecutableInspector {
 public:
  struct Process {
    std::string executable;
    std::string argv0;
  };

  void Add(Process p) {
    std::lock_guard lock(mu_);
    processes_.push_back(std::move(p));
  }

  bool Running(const base::Context&, const std::vector<std::string>& names) override {
    return Find(names, false).has_value();
  }
  std::optional<std::string> RunningExecutable(const base::Context&,
                                               const std::vector<std::string>& names) override {
    return Find(names, true);
  }

  // The names of every question, in order.
  std::vector<std::vector<std::string>> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::optional<std::string> Find(const std::vector<std::string>& names, bool absolute) {
    std::lock_guard lock(mu_);
    asked_.push_back(names);
    const std::vector<std::string> wanted = RequestedProcessNames(names);
    for (const auto& p : processes_) {
      for (const std::string* command : {&p.executable, &p.argv0}) {
        if ((!absolute || command->starts_with('/')) && CommandMatches(*command, wanted)) {
          return *command;
        }
      }
    }
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::vector<Process> processes_;
  std::vector<std::vector<std::string>> asked_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_PROCESS_TABLE_H_
