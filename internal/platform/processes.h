// Running processes, robust against a reused process id.
//
// Two ways to speak of a process. By identity: its start time in
// microseconds since the Unix epoch, 0 meaning "no verified process"; a
// process id with an identity names one process even after the id is
// reused. By hold (HeldProcess): a handle on the process itself (on Linux a
// pidfd), through which it is signalled and watched, so that neither can
// reach another process that later gets the same id. Thread-safe.
#ifndef PARVEL_INTERNAL_PLATFORM_PROCESSES_H_
#define PARVEL_INTERNAL_PLATFORM_PROCESSES_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/ipc.h"

namespace parvel::platform {

// The process has ended (it may not have been reaped yet).
inline const base::Error ErrProcessGone("process has ended");

// What the kernel says of a process.
struct ProcessRecord {
  uid_t uid = 0;            // effective user
  uint64_t start_time = 0;  // the identity: start in microseconds since the epoch
  std::string executable;   // the file it runs (empty when unreadable)
  bool operator==(const ProcessRecord&) const = default;
};

// A process held by a handle of its own; closing it releases the hold. Not
// thread-safe.
class HeldProcess {
 public:
  virtual ~HeldProcess() = default;
  virtual int64_t Pid() const = 0;
  // The record read while the process was held and still running.
  virtual const ProcessRecord& Record() const = 0;
  // Whether the process has ended; an unreaped zombie has.
  virtual bool Exited() = 0;
  // Sends sig to this very process: ErrProcessGone once it has ended.
  virtual base::Status Signal(int sig) = 0;
  // The process as a peer whose code a CodeSigning can check.
  virtual IpcPeer Peer() const = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The identity of pid when it runs as the current user from exactly
  // executable; 0 otherwise.
  virtual uint64_t Identity(int64_t pid, std::string_view executable) = 0;
  // Whether pid is still the process of that identity, run by the current
  // user. An identity of 0 is never alive.
  virtual bool Alive(int64_t pid, uint64_t identity) = 0;

  // The ids of all processes, in the order the system lists them; an error
  // when they cannot be listed.
  virtual base::Result<std::vector<int64_t>> List() = 0;
  // Holds pid and reads its record: ErrProcessGone when it has ended or
  // never was, another error when it cannot be held or read.
  virtual base::Result<std::unique_ptr<HeldProcess>> Hold(int64_t pid) = 0;
  // The record of pid now, without holding it (the executable may be left
  // empty); nullopt when it cannot be read.
  virtual std::optional<ProcessRecord> Read(int64_t pid) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_PROCESSES_H_
