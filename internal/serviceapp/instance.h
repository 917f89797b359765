// The service's single-instance lock, the managed-installation lease, and
// the watch over the installed executable.
//
// Before the service builds anything it proves that it runs from its fixed
// installed path, takes (for a managed installation) a shared lease on a
// root-owned lock file, then an exclusive lock on "agent.lock" in its
// configuration folder. While it runs, the image watch compares the
// installed executable with the one captured at start and ends the service
// when it was replaced or removed.
//
// Ownership, mode, type and link-count failures are ErrPermissionDenied
// (which carries the code "EACCES"); a path or image that is not the
// installed one is ErrInstallationChanged; another instance holding the lock
// is ErrServiceAlreadyRunning. Other failures are the system's errors.
#ifndef PARVEL_INTERNAL_SERVICEAPP_INSTANCE_H_
#define PARVEL_INTERNAL_SERVICEAPP_INSTANCE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/unique_fd.h"
#include "internal/installation/managed_installation.h"

namespace parvel::serviceapp {

inline const base::Error ErrInstallationChanged("installation_changed");
inline const base::Error ErrServiceAlreadyRunning("parvel service already running");
inline const base::Error& ErrPermissionDenied = installation::ErrPermissionDenied;
using installation::FileLock;

inline constexpr char kInstanceLockName[] = "agent.lock";
inline constexpr char kStartupReportName[] = "agent-startup.json";

// An exclusive, non-blocking lock on path, created 0600 (its folder 0700)
// when missing. Every folder up to "/" must be a real folder, the lock
// folder the user's and not group- or world-writable, the file the user's,
// private, regular and with one link. Nothing is ever written to it.
base::Result<FileLock> AcquireInstanceAt(const std::string& path);

// The executable as it was when captured.
struct InstalledImage {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};

  // Captures path again: the same file, size and modification time.
  bool Unchanged() const;
};

// Refuses a link anywhere on the path (ErrInstallationChanged) and a file
// that is not regular.
base::Result<InstalledImage> CaptureInstalledImage(const std::string& path);

// Calls unchanged() on every tick; the third changed tick in a row calls
// cancel and returns. Returns when next_tick() returns false (ctx ended or
// the ticks stopped).
void WatchInstalledImage(const std::function<void()>& cancel,
                         const std::function<bool()>& unchanged,
                         const std::function<bool()>& next_tick);

// The watch task: when image is unchanged now, a thread that checks it
// every interval until ctx ends (or the returned thread is destroyed);
// otherwise cancel is called at once and no thread starts.
std::jthread StartInstallLifecycleMonitor(
    const base::Context& ctx, base::CancelFunc cancel, const InstalledImage& image,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(2));

// The user configuration folder: $XDG_CONFIG_HOME when absolute, else
// $HOME/.config; an empty HOME is an error.
base::Result<std::string> UserConfigDir();

struct InstanceOptions {
  std::string executable;            // this process's executable path
  std::string installed_executable;  // the only path it may run from
  bool managed = false;              // the bundle declares a managed installation
  std::string lease_path;            // the managed-installation lease
  std::string config_dir;            // the user configuration folder
};

// What a started instance holds until it ends. Destroying it (or Release)
// drops the instance lock first, then the lease.
class ServiceInstance {
 public:
  void Release() {
    lock_.Release();
    lease_.Release();
  }
  ~ServiceInstance() { Release(); }
  ServiceInstance(ServiceInstance&&) = default;
  ServiceInstance& operator=(ServiceInstance&&) = default;

  // The folder of the start-up report ("Parvel" in the configuration folder).
  const std::string& ReportDir() const { return report_dir_; }
  const InstalledImage& Image() const { return image_; }

 private:
  friend base::Result<ServiceInstance> AcquireServiceInstance(const InstanceOptions&);
  ServiceInstance() = default;

  FileLock lease_;
  FileLock lock_;
  std::string report_dir_;
  InstalledImage image_;
};

// Lease (when managed), then the exact installed path and its image, then
// the instance lock in <config_dir>/Parvel; removes an old start-up report.
// Every failure releases what was taken.
base::Result<ServiceInstance> AcquireServiceInstance(const InstanceOptions& options);

// ErrInstallationChanged when ctx has already ended; otherwise retire().
base::Status PreparePlatformStartup(const base::Context& ctx,
                                    const std::function<base::Status()>& retire);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_INSTANCE_H_
