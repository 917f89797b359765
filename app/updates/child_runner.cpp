/*
 * Runs the app's own executables as child processes, and only in the combinations Permitted
 * allows. RunApp and RunService are the entry points, and both go through RunExecutable, which
 * returns -1 for any refused or failed run. RunService captures the child's output through
 * RunForOutput. RunForOutput sends stdout to an unlinked temporary file in the workspace and reads
 * back at most kMaxReplyBytes of valid UTF-8.
 */
#include "app/updates/child_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/unique_fd.h"
#include "internal/base/utf8.h"

namespace parvel::app::updates {
namespace {

// These texts match kResumePreparedUpdateArgument and kUpdateServiceArgument, which the worker's
// entry recognises.
constexpr std::string_view kResumeArgument = "--parvel-resume-prepared-update";
constexpr std::string_view kServiceModeArgument = "--parvel-update-service";
constexpr std::string_view kCheckUpdatesArgument = "--check-updates";

std::chrono::steady_clock::duration Steady(ChildRunner::Seconds s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(s);
}

}  // namespace

bool ChildRunner::Permitted(const std::string& executable,
                            const std::vector<std::string>& arguments, bool has_timeout) const {
  // The installed app may run with any arguments, but only under a time limit.
  if (executable == AppExecutableOf(places_.installed)) return has_timeout;
  if (executable == AppExecutableOf(places_.worker)) {
    // The worker copy runs without a limit only for exactly the resume argument.
    return has_timeout ||
           (arguments.size() == 1 && arguments[0] == kResumeArgument);
  }
  if (executable == places_.ServiceExecutable()) {
    // The service needs a limit and exactly the --check-updates argument.
    return has_timeout && arguments.size() == 1 && arguments[0] == kCheckUpdatesArgument;
  }
  return false;
}

int32_t ChildRunner::RunExecutable(const base::Context& ctx, const std::string& executable,
                                   const std::vector<std::string>& arguments, int output,
                                   std::optional<Seconds> timeout) const {
  if (!Permitted(executable, arguments, timeout.has_value())) return -1;
  base::UniqueFd null_output;
  // A negative output descriptor sends stdout to /dev/null. That descriptor closes when
  // null_output leaves scope after the run.
  if (output < 0) {
    null_output.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_output) return -1;
    output = null_output.get();
  }
  base::ProcessOptions options;
  options.stdout_fd = output;
  options.inherit_stderr = true;
  if (timeout) {
    // A limit that rounds to nothing must still limit the run.
    options.timeout = std::max(Steady(*timeout), std::chrono::steady_clock::duration(1));
    options.term_grace = Steady(limits_.grace);
  }
  // The cancellation grace applies to every run, limited or not.
  options.cancel_grace = Steady(limits_.cancel_grace);
  auto run = base::RunProcess(ctx, executable, arguments, options);
  if (!run) return -1;
  return run->exit_status;
}

std::optional<std::string> ChildRunner::RunForOutput(
    const std::string& executable, const std::vector<std::string>& arguments) const {
  std::string name = base::JoinPath(places_.workspace, kReplyTemplate);
  // mkostemp rewrites the trailing template characters of name in place, which is why name.data()
  // is passed.
  base::UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
  if (!file) return std::nullopt;
  // The file is unlinked at once: it vanishes when the descriptor closes, while the child still
  // writes through the descriptor it inherits.
  if (::unlink(name.c_str()) != 0) return std::nullopt;
  if (RunExecutable(base::Context::Background(), executable, arguments, file.get(),
                    limits_.output_timeout) != 0) {
    return std::nullopt;
  }
  std::string reply(kMaxReplyBytes, '\0');
  size_t got = 0;
  while (got < reply.size()) {
    // pread reads from an explicit offset, because the child's writes moved the shared file offset
    // to the end.
    const ssize_t n = ::pread(file.get(), reply.data() + got, reply.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A reply that fills the whole buffer counts as too long, so the longest accepted reply is
  // kMaxReplyBytes - 1 bytes.
  if (got >= kMaxReplyBytes) return std::nullopt;
  reply.resize(got);
  if (!base::ValidUtf8(reply)) return std::nullopt;
  return reply;
}

std::optional<std::string> ChildRunner::RunService(
    const std::string& command, const std::optional<std::string>& target) const {
  // For example, "check" with target "1.2.3" runs the installed app with --parvel-update-service
  // check 1.2.3.
  std::vector<std::string> arguments{std::string(kServiceModeArgument), command};
  if (target) arguments.push_back(*target);
  return RunForOutput(AppExecutableOf(places_.installed), arguments);
}

int32_t ChildRunner::RunApp(const base::Context& ctx, const std::string& app,
                            const std::vector<std::string>& arguments, int output,
                            std::optional<Seconds> timeout) const {
  // The paths are compared as exact strings, so another spelling of the same folder is refused.
  if (app != places_.worker && app != places_.installed) return -1;
  return RunExecutable(ctx, AppExecutableOf(app), arguments, output, timeout);
}

}  // namespace parvel::app::updates
