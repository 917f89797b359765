// Fakes of the service manager, process table, code checks and keychain that
// the legacy retirement and clean-up (and the app's orphan termination) work
// with. A test sets the state of the world; the fakes change it as the real
// system would (disable marks the job disabled, bootout unloads it, SIGTERM
// ends a process) and record every call. Not thread-safe: their users run on
// one thread.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_LEGACY_PRODUCT_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_LEGACY_PRODUCT_H_

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/job_control.h"
#include "internal/platform/legacy_code_check.h"
#include "internal/platform/legacy_keychain.h"
#include "internal/platform/processes.h"

namespace parvel::platform::fake {

class FakeJobControl final : public JobControl {
 public:
  // The world.
  std::vector<std::string> item_paths;
  std::map<std::string, base::Result<LaunchItemDefinition>> items;  // by path
  std::optional<LoadedJob> loaded;                                  // nullopt: absent
  bool disabled = false;
  // Results that Print returns before it reports the world (front first).
  std::deque<base::Result<LoadedJob>> scripted_prints;
  std::optional<base::Error> disabled_error, disable_error, bootout_error;
  // Called after a successful bootout (a test stops its process there).
  std::function<void()> on_bootout;

  // "read <path>", "print", "disabled", "disable", "bootout" with the label.
  std::vector<std::string> calls;

  std::vector<std::string> ItemPaths(std::string_view home, std::string_view label) override;
  base::Result<LaunchItemDefinition> ReadItem(const base::Context& ctx,
                                              const std::string& path) override;
  base::Result<LoadedJob> Print(const base::Context& ctx, std::string_view label) override;
  base::Result<bool> Disabled(const base::Context& ctx, std::string_view label) override;
  base::Status Disable(const base::Context& ctx, std::string_view label) override;
  base::Status Bootout(const base::Context& ctx, std::string_view label) override;
};

// A process table. A process that has ended stays in the table, readable,
// as an unreaped zombie does; only a hold tells that it has ended.
class FakeProcesses final : public Processes {
 public:
  struct Process {
    std::string executable;
    uint64_t identity = 0;  // also its start time
    bool mine = true;       // runs as the current user (getuid), else as another
    bool ended = false;
    bool ignores_sigterm = false;
    // Polls of a hold that still see it running after SIGTERM.
    int polls_to_end = 0;
    // It ends right after it is first held.
    bool ends_when_held = false;
  };
  std::map<int64_t, Process> processes;
  // Identity answers for a pid, front first, before the table is asked.
  std::map<int64_t, std::deque<uint64_t>> scripted_identities;
  // List fails with this error.
  std::optional<base::Error> list_error;
  // Every signal sent through a hold: (pid, signal).
  std::vector<std::pair<int64_t, int>> signals;

  uint64_t Identity(int64_t pid, std::string_view executable) override;
  bool Alive(int64_t pid, uint64_t identity) override;
  base::Result<std::vector<int64_t>> List() override;
  base::Result<std::unique_ptr<HeldProcess>> Hold(int64_t pid) override;
  std::optional<ProcessRecord> Read(int64_t pid) override;

  // The uid a process of the table runs as.
  static uid_t UidOf(const Process& p);
};

class FakeLegacyCode final : public LegacyCodeCheck {
 public:
  bool running_ok = true;
  bool file_ok = true;
  std::vector<std::string> files_checked;
  bool VerifyRunning(int64_t) override { return running_ok; }
  bool VerifyFile(const base::Context&, const std::string& path) override {
    files_checked.push_back(path);
    return file_ok;
  }
};

class FakeLegacyKeychain final : public LegacyKeychain {
 public:
  std::map<std::pair<std::string, std::string>, std::string> items;  // (service, account)
  std::map<std::string, base::Error> read_errors;                    // by service
  std::map<std::string, base::Error> delete_errors;                  // by service
  std::vector<std::string> calls;  // "read <service> <account>", "delete <service>"

  base::Result<base::SecretBytes> Read(std::string_view service,
                                       std::string_view account) override;
  base::Status DeleteService(std::string_view service) override;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_LEGACY_PRODUCT_H_
