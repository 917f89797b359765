// ParvelService's entry: the update-check command line, or the service's
// start-up stages, its run behind the IPC server and its ordered shutdown.
//
// Exit statuses: 0 a normal end (a signal, the installed image replaced, the
// daemon stopped) or another instance already running; 2 a failed start-up
// stage; 1 the IPC server failing to start. A failed stage prints one line
// "parvel-service: <stage> <code>" on standard error and, once the instance
// lock is held, writes the code to "agent-startup.json" for the app.
#ifndef PARVEL_CMD_PARVEL_SERVICE_SERVICE_H_
#define PARVEL_CMD_PARVEL_SERVICE_SERVICE_H_

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/parvel-service/update_command.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time_text.h"
#include "internal/nativeipc/xpc_server.h"
#include "internal/serviceapp/runtime.h"
#include "internal/serviceapp/secure_storage.h"

namespace parvel::service {

// The six start-up codes.
inline constexpr std::string_view kStartupCodes[] = {
    "installation_changed",    "receiver_port_in_use",       "permission_required",
    "legacy_service_conflict", "legacy_service_stop_failed", "runtime_unavailable"};

// The start-up code of an error, from the first rule that matches anywhere
// in its chain: the installation changed; the address in use; a permission
// error (EACCES, EPERM); a legacy retirement code; else
// "runtime_unavailable".
std::string StartupErrorCode(const base::Error& err);

// SIGINT and SIGTERM held back in the calling thread and the threads it
// starts. The service manager may stop the service at any moment of its
// start (the first registration stops the service it has just started), and
// the libraries' and the program's own static initializers alone take tens
// of milliseconds: the program's entry holds them before any of those runs,
// so that a stop waits for the handlers and ends the service as any stop
// does, never by the signal's default action. RunService releases them once
// its handlers are in place, or at once for the update command.
void HoldStopSignals();
void ReleaseStopSignals();

// Whether a start-up stage that failed with err while a stop was asked for
// was cut short by it: the service's context ended under it (or, for the
// platform preparation, the stage refused to begin once it had), or a child
// the stage ran was ended by a stop signal (the manager sends SIGTERM to
// every process of the service's group at once). Any other error is a
// failure of the stage's own, reported as such even when a stop came at the
// same moment.
bool CutShortByAStop(const base::Error& err);

// Whether err holds a child ended by SIGTERM or SIGINT.
bool EndedByAStopSignal(const base::Error& err);

// One line "parvel-service: <text>" on standard error: why the service ends.
void StopLine(std::string_view text);

// The failure report: the standard-error line always, the file only once a
// report folder is set.
class StartupReporter {
 public:
  StartupReporter(std::string version, std::FILE* err,
                  std::function<base::Time()> now = [] { return base::Now(); })
      : version_(std::move(version)), err_(err), now_(std::move(now)) {}

  // Set once the instance lock is held.
  void SetReportDirectory(std::string dir) { dir_ = std::move(dir); }

  void ReportStartupFailure(std::string_view stage, const base::Error& err);
  // Replaces "agent-startup.json" crash-safely with {"code","version","at"};
  // silent on failure, as the report is only a hint for the app.
  void PersistStartupFailure(std::string_view code);

 private:
  std::string version_;
  std::FILE* err_;
  std::function<base::Time()> now_;
  std::string dir_;
};

// Runs a built runtime behind the IPC server.
class PlatformHost {
 public:
  virtual ~PlatformHost() = default;
  virtual base::Status Run(const base::Context& ctx, serviceapp::Runtime& runtime) = 0;
  virtual base::Status Close() = 0;
};

struct HostOptions {
  // The socket to listen on; empty: the service's own path.
  std::string socket_path;
  // The root public key that clients' code signatures must chain to.
  std::string root_public_key_file;
};

// The IPC server of the mach-service name, with the runtime's router.
class LinuxPlatformHost final : public PlatformHost {
 public:
  explicit LinuxPlatformHost(HostOptions options) : options_(std::move(options)) {}
  ~LinuxPlatformHost() override { (void)Close(); }
  base::Status Run(const base::Context& ctx, serviceapp::Runtime& runtime) override;
  // Stops the server and waits for the requests in flight; idempotent.
  base::Status Close() override;

 private:
  HostOptions options_;
  std::unique_ptr<nativeipc::Router> router_;
  std::unique_ptr<nativeipc::XPCServer> server_;
};

struct PlatformComposition {
  std::shared_ptr<serviceapp::SecureStorage> Storage;
  serviceapp::Config Config;
  std::unique_ptr<PlatformHost> Host;
};

// The secure store behind its gate (prepared once here), the runtime
// configuration of this platform, and the host.
base::Result<PlatformComposition> NewPlatformComposition(const base::Context& ctx,
                                                         const std::string& state_path);

// The whole life of the process; returns its exit status. Expects the stop
// signals held (HoldStopSignals).
int RunService(const std::vector<std::string>& args);

}  // namespace parvel::service

#endif  // PARVEL_CMD_PARVEL_SERVICE_SERVICE_H_
