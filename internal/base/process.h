// Child processes: run a program with an argument vector (never through a
// shell), bounded in time and in captured output.
//
// The child starts in a process group of its own with standard input from
// /dev/null, the default signal dispositions, an empty signal mask and the
// soft open-file limit this process was given (RaiseOpenFileLimit raises
// this process's own only). When the time limit passes or the caller's
// context ends, the whole group is killed (SIGKILL, after SIGTERM and a
// grace where the options ask for one) and reaped before the call returns,
// so nothing the tool started outlives the call. Thread-safe: each call
// owns its child.
#ifndef PARVEL_INTERNAL_BASE_PROCESS_H_
#define PARVEL_INTERNAL_BASE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace parvel::base {

// The child exited with a status other than 0 (the status: ExitStatus()).
inline const Error ErrProcessExit("process exited with a failure status");
// The child was killed by a signal it did not get from us (the signal:
// TermSignal()).
inline const Error ErrProcessSignaled("process killed by a signal");
// The time limit passed; the process group was killed.
inline const Error ErrProcessTimeout("process time limit exceeded");
// Standard output went beyond its cap; the process group was killed.
inline const Error ErrProcessOutputTooLarge("process output too large");

struct ProcessOptions {
  // Zero means no limit of its own (the context still bounds the run).
  std::chrono::steady_clock::duration timeout{0};
  // Standard output beyond this many bytes fails the run.
  size_t max_stdout = 65536;
  // Standard error is kept for diagnostics up to this many bytes and
  // silently cut beyond; 0 discards it.
  size_t max_stderr = 0;
  // Standard error goes into the same pipe as standard output, so both are
  // captured together, in the order written, in stdout_bytes under the one
  // cap of max_stdout (max_stderr is then unused).
  bool merge_stderr = false;
  // Replaces the environment when set ("KEY=value" entries).
  std::optional<std::vector<std::string>> env;
  // When set, the child's standard output goes to this descriptor (the
  // caller keeps it open) instead of being captured; max_stdout and
  // merge_stderr are then unused.
  int stdout_fd = -1;
  // The child writes its standard error where this process writes its own
  // (max_stderr and merge_stderr are then unused).
  bool inherit_stderr = false;
  // At the time limit the group first gets SIGTERM and this long to end
  // before SIGKILL; zero kills at once. Either way the run fails with
  // ErrProcessTimeout and no process of the group is left.
  std::chrono::steady_clock::duration term_grace{0};
  // When the caller's context ends the group first gets SIGTERM and this
  // long to end before SIGKILL; zero kills at once. Either way the run
  // fails wrapping the context's error and no process of the group is left.
  std::chrono::steady_clock::duration cancel_grace{0};
};

struct ProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int exit_status = 0;
};

// Runs program (an absolute or relative path; no PATH search) with args
// (without argv[0], which is the program). Fails when the program cannot
// start, on the time limit (ErrProcessTimeout), when ctx ends (wrapping
// ctx.Err()), on too much output (ErrProcessOutputTooLarge), or when the
// child dies from a signal (ErrProcessSignaled). A non-zero exit status is
// not a failure here: it is in the result.
Result<ProcessOutput> RunProcess(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const ProcessOptions& options = {});

// RunProcess, and a non-zero exit status also fails, with an error that Is
// ErrProcessExit and carries the status (ExitStatus).
Result<ProcessOutput> RunCommand(const Context& ctx, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const ProcessOptions& options = {});

// The exit status carried by an error of RunCommand, at any depth.
std::optional<int> ExitStatus(const Error& err);

// The signal that killed the child, carried by an ErrProcessSignaled error
// of RunProcess or RunCommand, at any depth.
std::optional<int> TermSignal(const Error& err);

// Starts program with args in a session of its own, working folder "/",
// set up as RunProcess's children are, and does not wait for it: the pid
// once it started. With null_stdio its standard input, output and error are
// the null device; otherwise they are this process's. The caller ends
// before the child matters to it, or reaps it.
Result<pid_t> SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                            bool null_stdio = true);

// The absolute folders of the PATH variable, in order; relative and empty
// entries are skipped, as a program that must not depend on its working
// folder searches.
std::vector<std::string> PathFolders();

// The first of folders holding name as an executable regular file
// (following links), as a shell's command search finds it; nullopt when
// none does or name is empty or holds a "/".
std::optional<std::string> FindExecutable(std::string_view name,
                                          const std::vector<std::string>& folders);

}  // namespace parvel::base

#endif  // PARVEL_INTERNAL_BASE_PROCESS_H_
