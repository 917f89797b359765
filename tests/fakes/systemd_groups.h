// The stand-in service manager's groups of processes, where no control
// group can be made for a unit (an unprivileged user without a delegated
// cgroup tree): a unit's run is the process tree below its supervisor, which
// is a child subreaper so that orphans of the tree stay in it. A process
// recorded as the leader of a group of its own (another unit's supervisor,
// or a process that the stand-in systemd-run moved into a scope) leaves the
// group it was started in, with every process it starts.
#ifndef PARVEL_TESTS_FAKES_SYSTEMD_GROUPS_H_
#define PARVEL_TESTS_FAKES_SYSTEMD_GROUPS_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parvel::fakes {

// The stand-in's state folder: $PARVEL_FAKE_SYSTEMD_STATE, else
// $XDG_STATE_HOME/fake-systemd (else ~/.local/state/fake-systemd).
std::string FakeSystemdStateDir();

// Records pid (with its start time, so a reused pid is not taken for it)
// as the leader of a group of its own; false when it could not be recorded.
bool RecordGroupLeader(pid_t pid);

// The live processes of the group below supervisor: its descendants, less
// those below a recorded leader. Zombies are left out.
std::vector<pid_t> GroupProcesses(pid_t supervisor);

// Sends sig to every process of the group below the calling process (a
// child subreaper) but except; how many got it.
size_t SignalGroup(int sig, pid_t except = 0);

// Waits, reaping what ends, until the group below the calling process is
// empty; SIGKILL to what is left at kill_at. log gets one line per step.
void AwaitGroupEnd(std::chrono::steady_clock::time_point kill_at,
                   const std::function<void(const std::string&)>& log);

// Ends the group below the calling process as the manager ends a unit
// whose main process has exited by itself: SIGTERM to every process left,
// SIGKILL to those still there after stop_timeout (AwaitGroupEnd).
void KillGroup(std::chrono::milliseconds stop_timeout,
               const std::function<void(const std::string&)>& log);

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_SYSTEMD_GROUPS_H_
