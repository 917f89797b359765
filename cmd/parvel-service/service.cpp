#include "cmd/parvel-service/service.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "cmd/parvel-service/settings.h"
#include "internal/base/files.h"
#include "internal/base/json_writer.h"
#include "internal/base/open_files.h"
#include "internal/base/process.h"
#include "internal/base/signal_context.h"
#include "internal/base/unique_fd.h"
#include "internal/installation/managed_installation.h"
#include "internal/installation/settings.h"
#include "internal/platform/legacy_retirement.h"
#include "internal/platform/linux/absent_legacy_product.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/file_secure_store.h"
#include "internal/platform/linux/machine_system_info.h"
#include "internal/platform/linux/systemd_launch_environment.h"
#include "internal/serviceapp/instance.h"

namespace parvel::service {
namespace {

// Runs fn when the scope ends.
class ScopeGuard {
 public:
  explicit ScopeGuard(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (fn_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  std::function<void()> fn_;
};

bool OfferedLegacyCode(const base::Error& err, std::string* code) {
  for (const base::Error& kind :
       {platform::ErrLegacyServiceConflict, platform::ErrLegacyServiceStopFailed}) {
    if (base::Is(err, kind)) {
      *code = kind.Code();
      return true;
    }
  }
  return false;
}

base::Status ForegroundBrowserHandoff(std::string_view) { return base::Ok(); }

serviceapp::Config NativeServiceConfig(const std::shared_ptr<serviceapp::SecureStorage>& storage,
                                       const std::string& state_path) {
  serviceapp::Config config;
  const char* control_plane = std::getenv("PARVEL_CONTROL_PLANE_URL");
  config.binding_environment = control_plane != nullptr ? control_plane : "";
  config.version = ServiceVersion();
  config.secure_store = storage->Store();
  config.secure_storage = storage;
  config.state_path = state_path;
  config.browser = ForegroundBrowserHandoff;
  config.launch_environment = platform::linux_os::NewLaunchEnvironment();
  auto machine = std::make_shared<platform::linux_os::MachineSystemInfo>();
  config.device_id = [machine](const base::Context& ctx) {
    return machine->ReadHardwareUUID(ctx);
  };
  config.system = [machine](const base::Context& ctx)
      -> base::Result<identity::EnrollmentSystem> {
    PARVEL_ASSIGN_OR_RETURN(platform::MacSystemInfo info, machine->ReadSystemInfo(ctx));
    return identity::EnrollmentSystem{info.OperatingSystem, info.OperatingSystemVersion,
                                      info.OperatingSystemBuild, info.Architecture,
                                      info.ModelIdentifier};
  };
  return config;
}

base::Result<std::unique_ptr<serviceapp::Runtime>> NewNativeRuntime(
    const base::Context& ctx, const PlatformComposition* composition) {
  if (composition == nullptr) return base::Fail("platform composition is required");
  return serviceapp::Runtime::New(ctx, composition->Config);
}

serviceapp::InstanceOptions CurrentInstanceOptions(std::string executable) {
  serviceapp::InstanceOptions options;
  options.managed = ReadManagedDistribution(executable);
  options.executable = std::move(executable);
  options.installed_executable = InstalledExecutablePath();
  options.lease_path = std::string(installation::ManagedLeasePath());
  if (auto dir = serviceapp::UserConfigDir()) options.config_dir = *dir;
  return options;
}

}  // namespace

std::string StartupErrorCode(const base::Error& err) {
  // The legacy retirement's failure has its own code, whatever call it
  // wraps (a file it could not read is no permission the user must grant).
  if (std::string code; OfferedLegacyCode(err, &code)) return code;
  if (base::Is(err, serviceapp::ErrInstallationChanged)) return "installation_changed";
  if (base::IsErrno(err, EADDRINUSE)) return "receiver_port_in_use";
  if (base::Is(err, serviceapp::ErrPermissionDenied) || base::IsErrno(err, EACCES) ||
      base::IsErrno(err, EPERM)) {
    return "permission_required";
  }
  return "runtime_unavailable";
}

namespace {

// How long a stage whose child a stop signal ended waits for the service's
// own signal to arrive, which the manager sent at the same moment.
constexpr std::chrono::seconds kStopSignalGrace{2};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HoldStopSignals() {
  const sigset_t stops = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

void ReleaseStopSignals() {
  const sigset_t stops = StopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

bool EndedByAStopSignal(const base::Error& err) {
  const std::optional<int> sig = base::TermSignal(err);
  return sig == SIGTERM || sig == SIGINT;
}

bool CutShortByAStop(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, serviceapp::ErrInstallationChanged) ||
         EndedByAStopSignal(err);
}

void StopLine(std::string_view text) {
  std::fprintf(stderr, "parvel-service: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

void StartupReporter::ReportStartupFailure(std::string_view stage, const base::Error& err) {
  const std::string code = StartupErrorCode(err);
  std::fprintf(err_, "parvel-service: %.*s %s\n", static_cast<int>(stage.size()), stage.data(),
               code.c_str());
  std::fflush(err_);
  PersistStartupFailure(code);
}

void StartupReporter::PersistStartupFailure(std::string_view code) {
  if (dir_.empty()) return;
  const auto at = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch());
  base::JsonWriter w;
  w.BeginObject();
  w.Key("code").String(code);
  w.Key("version").String(version_);
  w.Key("at").Int(at.count());
  w.EndObject();
  const std::string json = std::move(w).Take();

  std::string tmp = base::JoinPath(dir_, ".startup-XXXXXX");
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // exclusive, 0600
  if (!fd) return;
  bool ok = true;
  for (size_t off = 0; ok && off < json.size();) {
    const ssize_t n = ::write(fd.get(), json.data() + off, json.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  if (ok) ok = ::fsync(fd.get()) == 0;
  if (::close(fd.release()) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), base::JoinPath(dir_, serviceapp::kStartupReportName).c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
}

base::Status LinuxPlatformHost::Run(const base::Context& ctx, serviceapp::Runtime& runtime) {
  nativeipc::RouterConfig config = runtime.NativeRouterConfig();
  // Without a usable update profile the router refuses the update check.
  if (UpdateCheck check = PackagedUpdateCheck()) {
    config.check_updates = [check = std::move(check)](const base::Context& ctx)
        -> base::Result<std::string> {
      PARVEL_ASSIGN_OR_RETURN(const updates::Result result, check(ctx));
      return base::ToJson(result);
    };
  } else {
    config.check_updates = nullptr;
  }
  // The earlier product's bearers and keychain items; on this platform
  // there are none, so the reader finds nothing and the removal succeeds.
  auto keychain = std::make_shared<platform::linux_os::EmptyLegacyKeychain>();
  config.prepare_uninstall = [&runtime, keychain](const base::Context& ctx) {
    return runtime.PrepareUninstall(
        ctx,
        [keychain](const base::Context& c) {
          return platform::ReadLegacyClaudeBearers(c, *keychain);
        },
        [keychain](const base::Context& c) {
          return platform::DeleteLegacyKeychainItems(c, *keychain);
        });
  };
  router_ = std::make_unique<nativeipc::Router>(std::move(config));

  auto signing = platform::linux_os::LinuxCodeSigning::FromRootKeyFile(options_.root_public_key_file);
  if (!signing) return base::Fail(base::Wrap(signing.error(), nativeipc::ErrXPCUnavailable.Text()));
  nativeipc::XPCServerOptions server_options;
  server_options.socket_path = options_.socket_path;
  server_options.code_signing = std::move(*signing);
  auto server = nativeipc::NewXPCServer(nativeipc::kXPCServiceName, nullptr, *router_,
                                        std::move(server_options));
  if (!server) return base::Fail(server.error());
  server_ = std::move(*server);

  PARVEL_RETURN_IF_ERROR(runtime.Run(ctx));
  runtime.AwaitRestartTermination(ctx);
  return base::Ok();
}

base::Status LinuxPlatformHost::Close() {
  if (server_) {
    server_->Close();
    server_.reset();
  }
  router_.reset();
  return base::Ok();
}

base::Result<PlatformComposition> NewPlatformComposition(const base::Context& ctx,
                                                         const std::string& state_path) {
  PARVEL_ASSIGN_OR_RETURN(auto store,
                          platform::linux_os::NewSecureStore(std::string(kSecureStoreService)));
  PlatformComposition composition;
  composition.Storage = serviceapp::SecureStorage::New(std::move(store));
  // The outcome is a state the runtime reads, not a failure of start-up.
  composition.Storage->InitializeForeground(ctx);
  composition.Config = NativeServiceConfig(composition.Storage, state_path);
  composition.Host =
      std::make_unique<LinuxPlatformHost>(HostOptions{"", installation::RootPublicKeyFile()});
  return composition;
}

int RunService(const std::vector<std::string>& args) {
  if (IsUpdateCommandLine(args)) {
    // A command line tool: stopped as any other.
    ReleaseStopSignals();
    return RunUpdateCommand(args, stdout, stderr).status;
  }
  StartupReporter reporter(ServiceVersion(), stderr);
  // Every receiver connection holds a descriptor, and the receiver's cap
  // follows the limit. The programs the service runs (systemctl, the image
  // mounter and unpacker, the assistants' own CLIs) get the limit the
  // service was given back (base/process).
  base::RaiseOpenFileLimit();

  auto signals = base::SignalContext::Notify(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) {
    reporter.ReportStartupFailure("startup", signals.error());
    return 2;
  }
  // The handlers are in place: a stop held back since the start is taken
  // now. The signal watcher, started meanwhile, keeps the signals blocked;
  // the threads started from here on take them as this one does.
  ReleaseStopSignals();
  const base::Context root = (*signals)->Ctx();
  // Destroyed last: default signal handling comes back at the very end.
  std::unique_ptr<base::SignalContext> restore_signals = std::move(*signals);

  auto executable = installation::SelfExecutablePath();
  if (!executable) {
    reporter.ReportStartupFailure("instance", executable.error());
    return 2;
  }
  auto instance = serviceapp::AcquireServiceInstance(CurrentInstanceOptions(*executable));
  if (!instance) {
    if (base::Is(instance.error(), serviceapp::ErrServiceAlreadyRunning)) {
      StopLine("another instance is already running");
      return 0;
    }
    reporter.ReportStartupFailure("instance", instance.error());
    return 2;
  }
  reporter.SetReportDirectory(instance->ReportDir());

  auto [service_ctx, cancel_service] = base::Context::WithCancel(root);
  ScopeGuard cancel_guard(cancel_service);
  auto image_changed = std::make_shared<std::atomic<bool>>(false);
  std::jthread watch = serviceapp::StartInstallLifecycleMonitor(
      service_ctx,
      [image_changed, cancel = cancel_service] {
        image_changed->store(true);
        cancel();
      },
      instance->Image());

  // Why the service was asked to end, when it was: a signal, or its
  // executable replaced. Either may come in the middle of start-up (the
  // first registration stops the service it has just started), and then a
  // stage cut short is a normal stop, not a failed start.
  const auto stop_reason = [&]() -> std::optional<std::string> {
    if (const int sig = restore_signals->Received(); sig != 0) {
      return sig == SIGINT    ? "received SIGINT"
             : sig == SIGTERM ? "received SIGTERM"
                              : "received a signal";
    }
    if (image_changed->load()) return "the installed executable was replaced or moved";
    return std::nullopt;
  };
  const auto fail = [&](std::string_view stage, const base::Error& err, int status) {
    std::optional<std::string> reason = stop_reason();
    // The manager signals the whole group at once: the end of a child may
    // be seen here before the service's own signal has been taken.
    if (!reason && EndedByAStopSignal(err)) {
      root.WaitFor(kStopSignalGrace);
      reason = stop_reason();
    }
    if (reason && CutShortByAStop(err)) {
      StopLine("stopping: " + *reason);
      return 0;
    }
    reporter.ReportStartupFailure(stage, err);
    return status;
  };

  if (auto prepared = serviceapp::PreparePlatformStartup(
          service_ctx, [&] { return platform::linux_os::RetireLegacyDaemon(service_ctx); });
      !prepared) {
    return fail("startup", prepared.error(), 2);
  }

  auto composition = NewPlatformComposition(service_ctx, "");
  if (!composition) return fail("platform", composition.error(), 2);
  // Outlives the host's Close: requests still in flight may reach it.
  std::unique_ptr<serviceapp::Runtime> runtime;
  ScopeGuard host_guard([&] { (void)composition->Host->Close(); });

  auto built = NewNativeRuntime(service_ctx, &*composition);
  if (!built) return fail("runtime", built.error(), 2);
  runtime = std::move(*built);
  ScopeGuard runtime_guard([&] { (void)runtime->Close(base::Context::Background()); });

  if (auto ran = composition->Host->Run(service_ctx, *runtime); !ran) {
    return fail("startup", ran.error(), 1);
  }
  // Every end says why, on standard error (the journal under systemd): a
  // stop with status 0 and no word leaves a user nothing to go on.
  std::string reason = "the service runtime ended";
  if (std::optional<std::string> asked = stop_reason()) {
    reason = std::move(*asked);
  } else if (runtime->RestartPrepared()) {
    reason = "a restart was prepared";
  }
  StopLine("stopping: " + reason);
  return 0;
}

}  // namespace parvel::service
