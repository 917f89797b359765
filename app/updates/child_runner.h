// The background updater's children: the installed app's executable, the
// worker copy's and the packaged service's, each started only with the
// arguments and time limit the update machinery uses, never anything else.
//
// A child's standard input is the null device and its standard error the
// updater's own (one journal for the whole run). At its time limit, or
// when the caller's context ends, the child's process group is asked to
// end (SIGTERM) and killed (SIGKILL) once the grace has passed, so no child
// can hold the updater and its locks for ever, nor keep a quitting app
// waiting. Each call owns its child; thread-safe.
#ifndef PARVEL_APP_UPDATES_CHILD_RUNNER_H_
#define PARVEL_APP_UPDATES_CHILD_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/updates/worker_places.h"
#include "internal/base/context.h"

namespace parvel::app::updates {

inline constexpr std::string_view kReplyTemplate = ".agent-reply.XXXXXX";
// Output of this many bytes or more counts as too large.
inline constexpr size_t kMaxReplyBytes = 4096;

class ChildRunner {
 public:
  using Seconds = std::chrono::duration<double>;
  struct Limits {
    // The limit of every run for output.
    Seconds output_timeout{45};
    // From the termination request to the kill.
    Seconds grace{5};
    // The same once the caller's context has ended: short, as whoever
    // cancelled (an app that quits) waits for the child's end.
    Seconds cancel_grace{1};
  };

  explicit ChildRunner(WorkerPlaces places) : ChildRunner(std::move(places), Limits()) {}
  ChildRunner(WorkerPlaces places, Limits limits)
      : places_(std::move(places)), limits_(limits) {}

  // Runs executable with arguments (without argv[0]) when the pair is one
  // the updater starts, standard output to output (or the null device when
  // it is -1). The exit status; -1 when refused, not started, ended by a
  // signal, past its time limit or cut short by the end of ctx.
  int32_t RunExecutable(const base::Context& ctx, const std::string& executable,
                        const std::vector<std::string>& arguments, int output,
                        std::optional<Seconds> timeout) const;

  // The standard output of a run that exited 0 within the output time
  // limit, when it is shorter than kMaxReplyBytes and UTF-8; nothing
  // otherwise. The output passes through an unlinked file in the workspace.
  std::optional<std::string> RunForOutput(const std::string& executable,
                                          const std::vector<std::string>& arguments) const;

  // The installed app's service command: "--parvel-update-service", the
  // command and the target when there is one, run for output.
  std::optional<std::string> RunService(const std::string& command,
                                        const std::optional<std::string>& target) const;

  // Runs the app executable of app, which must be the worker copy or the
  // installed app; -1 for any other bundle.
  int32_t RunApp(const base::Context& ctx, const std::string& app,
                 const std::vector<std::string>& arguments, int output,
                 std::optional<Seconds> timeout) const;

  // Whether the updater starts executable with arguments under timeout.
  bool Permitted(const std::string& executable, const std::vector<std::string>& arguments,
                 bool has_timeout) const;

 private:
  WorkerPlaces places_;
  Limits limits_;
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_CHILD_RUNNER_H_
