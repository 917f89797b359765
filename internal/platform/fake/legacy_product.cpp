/*
 * Scriptable job control, process table and legacy keychain whose state is public fields that a
 * test sets and inspects. Every job control and keychain call except ItemPaths appends a text such
 * as "bootout <label>" to calls, so a test can check the order of steps. Scripted queues are used
 * up first, and then the steady fields answer. FakeHeldProcess keeps a reference to its
 * FakeProcesses and looks its pid up on each call, so the table must outlive it and edits to the
 * table show through. No method here takes a lock.
 */
#include "internal/platform/fake/legacy_product.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/platform/secure_store.h"

namespace parvel::platform::fake {

std::vector<std::string> FakeJobControl::ItemPaths(std::string_view, std::string_view) {
  return item_paths;
}

base::Result<LaunchItemDefinition> FakeJobControl::ReadItem(const base::Context&,
                                                            const std::string& path) {
  calls.push_back("read " + path);
  auto it = items.find(path);
  if (it == items.end()) return base::Fail("unreadable item");
  return it->second;
}

base::Result<LoadedJob> FakeJobControl::Print(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("print {}", label));
  // Scripted results, values or errors, are returned once each in order before Print falls back to
  // loaded.
  if (!scripted_prints.empty()) {
    auto result = scripted_prints.front();
    scripted_prints.pop_front();
    return result;
  }
  // Without a loaded job the label counts as absent.
  if (!loaded) return base::Fail(ErrJobAbsent);
  return *loaded;
}

base::Result<bool> FakeJobControl::Disabled(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("disabled {}", label));
  if (disabled_error) return base::Fail(*disabled_error);
  return disabled;
}

base::Status FakeJobControl::Disable(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("disable {}", label));
  if (disable_error) return base::Fail(*disable_error);
  disabled = true;
  return base::Ok();
}

base::Status FakeJobControl::Bootout(const base::Context&, std::string_view label) {
  calls.push_back(fmt::format("bootout {}", label));
  if (bootout_error) return base::Fail(*bootout_error);
  // Booting out a job that is not loaded fails. A success empties loaded, so a later unscripted
  // Print fails with ErrJobAbsent, and on_bootout runs after loaded is cleared.
  if (!loaded) return base::Fail(ErrJobAbsent);
  loaded.reset();
  if (on_bootout) on_bootout();
  return base::Ok();
}

uint64_t FakeProcesses::Identity(int64_t pid, std::string_view executable) {
  // A scripted identity for pid is used once and wins even over a process that is not mine or that
  // runs another executable.
  if (auto it = scripted_identities.find(pid); it != scripted_identities.end() && !it->second.empty()) {
    uint64_t id = it->second.front();
    it->second.pop_front();
    return id;
  }
  auto it = processes.find(pid);
  // 0 means no identity: a missing pid, another user's process, or a different executable.
  if (it == processes.end() || !it->second.mine || it->second.executable != executable) return 0;
  return it->second.identity;
}

bool FakeProcesses::Alive(int64_t pid, uint64_t identity) {
  auto it = processes.find(pid);
  // Identity 0 never counts as alive, so the 0 that Identity returns on a mismatch cannot match.
  return identity != 0 && it != processes.end() && it->second.mine &&
         it->second.identity == identity;
}

// Another user's process is given the current uid plus one, so it differs from getuid().
uid_t FakeProcesses::UidOf(const Process& p) { return p.mine ? ::getuid() : ::getuid() + 1; }

base::Result<std::vector<int64_t>> FakeProcesses::List() {
  if (list_error) return base::Fail(*list_error);
  std::vector<int64_t> pids;
  for (const auto& [pid, p] : processes) pids.push_back(pid);
  return pids;
}

namespace {

class FakeHeldProcess final : public HeldProcess {
 public:
  FakeHeldProcess(FakeProcesses& table, int64_t pid, ProcessRecord record)
      : table_(table), pid_(pid), record_(std::move(record)) {}

  int64_t Pid() const override { return pid_; }
  const ProcessRecord& Record() const override { return record_; }
  // A missing pid counts as exited. Once terminating, each poll counts polls_to_end down, and the
  // process ends on the poll that finds it at or below 0, e.g. a value of 2 ends on the third
  // poll.
  bool Exited() override {
    FakeProcesses::Process* p = Find();
    if (p == nullptr || p->ended) return true;
    if (terminating_ && p->polls_to_end-- <= 0) p->ended = true;
    return p->ended;
  }
  base::Status Signal(int sig) override {
    // Every signal is recorded, even one sent to a process that is gone, which then fails with
    // ErrProcessGone.
    table_.signals.emplace_back(pid_, sig);
    FakeProcesses::Process* p = Find();
    if (p == nullptr || p->ended) return base::Fail(ErrProcessGone);
    if (sig == SIGKILL) p->ended = true;
    // SIGKILL ends the process at once. SIGTERM starts termination unless it is ignored; with
    // polls_to_end 0 the process ends at once, otherwise Exited counts down.
    if (sig == SIGTERM && !p->ignores_sigterm) {
      terminating_ = true;
      if (p->polls_to_end == 0) p->ended = true;
    }
    return base::Ok();
  }
  IpcPeer Peer() const override { return {static_cast<pid_t>(pid_), record_.uid, 0, -1}; }

 private:
  // The entry is looked up on every call rather than kept, so a test that edits or erases it is
  // seen.
  FakeProcesses::Process* Find() {
    auto it = table_.processes.find(pid_);
    return it == table_.processes.end() ? nullptr : &it->second;
  }

  FakeProcesses& table_;
  const int64_t pid_;
  const ProcessRecord record_;
  bool terminating_ = false;
};

}  // namespace

base::Result<std::unique_ptr<HeldProcess>> FakeProcesses::Hold(int64_t pid) {
  auto it = processes.find(pid);
  if (it == processes.end() || it->second.ended) return base::Fail(ErrProcessGone);
  Process& p = it->second;
  // The record is a snapshot of uid, identity and executable taken when the process is held.
  auto held = std::make_unique<FakeHeldProcess>(*this, pid,
                                                ProcessRecord{UidOf(p), p.identity, p.executable});
  // ends_when_held ends the process right after the hold, so its first Exited poll returns true.
  if (p.ends_when_held) p.ended = true;
  return held;
}

std::optional<ProcessRecord> FakeProcesses::Read(int64_t pid) {
  auto it = processes.find(pid);
  if (it == processes.end()) return std::nullopt;
  // Unlike Hold, Read leaves the executable empty.
  return ProcessRecord{UidOf(it->second), it->second.identity, {}};
}

base::Result<base::SecretBytes> FakeLegacyKeychain::Read(std::string_view service,
                                                         std::string_view account) {
  calls.push_back(fmt::format("read {} {}", service, account));
  // An error set for a service fails every read of it before items are looked up.
  if (auto it = read_errors.find(std::string(service)); it != read_errors.end()) {
    return base::Fail(it->second);
  }
  auto it = items.find({std::string(service), std::string(account)});
  if (it == items.end()) return base::Fail(ErrSecureValueNotFound);
  return base::SecretBytes(it->second);
}

base::Status FakeLegacyKeychain::DeleteService(std::string_view service) {
  calls.push_back(fmt::format("delete {}", service));
  if (auto it = delete_errors.find(std::string(service)); it != delete_errors.end()) {
    return base::Fail(it->second);
  }
  // Every item of the service is removed whatever its account; a service with no items fails with
  // ErrSecureValueNotFound.
  bool any = false;
  for (auto it = items.begin(); it != items.end();) {
    if (it->first.first == service) {
      it = items.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (!any) return base::Fail(ErrSecureValueNotFound);
  return base::Ok();
}

}  // namespace parvel::platform::fake
