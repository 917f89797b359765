// The installer program's two modes. Opened from the top of a mounted
// release image (no operand), the launcher copies its bundle into a private
// "ParvelInstall-<UUID>" folder of the user's temporary folder and starts
// that copy with five operands naming the image and itself; the copy does
// the work, waits briefly for the launcher to end and ejects the image, so
// nothing runs from the image when it is detached.
//
// Everything the user sees goes through Alerts; the process ends with
// status 0 whatever happened. Single-threaded.
#ifndef PARVEL_INSTALLER_ENTRY_H_
#define PARVEL_INSTALLER_ENTRY_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/install.h"
#include "internal/base/error.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/disk_images.h"
#include "internal/platform/processes.h"

namespace parvel::installer {

inline constexpr int kLauncherProbes = 40;
inline constexpr std::chrono::milliseconds kLauncherProbeInterval{50};

// Modal alerts.
class Alerts {
 public:
  virtual ~Alerts() = default;
  // Turns the process into a regular foreground application before its
  // first alert.
  virtual void BecomeForeground() = 0;
  // Shows title and text with buttons in order (the first the default, the
  // last the escape); true exactly when the first was chosen.
  virtual bool Dialog(std::string_view title, std::string_view text,
                      const std::vector<std::string>& buttons) = 0;
};

struct EntryEnvironment {
  Alerts* alerts = nullptr;
  platform::DiskImages* images = nullptr;
  platform::CodeSigning* signing = nullptr;
  platform::Processes* processes = nullptr;
  InstallPlaces places;
  // This program's executable (links unresolved).
  std::string executable;
  // The user's temporary folder, created and checked when missing.
  std::function<base::Result<std::string>()> temp_dir;
  // Starts the copy: its executable and operands, standard streams
  // inherited, not waited for.
  std::function<base::Status(const std::string& executable,
                             const std::vector<std::string>& operands)>
      start_copy;
  // Opens the app; its return is the open's completion.
  std::function<void(const std::string& app)> open_app;
  std::chrono::milliseconds probe_interval = kLauncherProbeInterval;
};

// The launcher (argv holds only the program path) or the copy (operands
// follow).
void RunInstaller(const std::vector<std::string>& argv, EntryEnvironment& env);

// An unsigned 64-bit decimal: optional "+" or "-" and digits only, "-"
// only with the value 0.
std::optional<uint64_t> ParseUnsignedOperand(std::string_view text);
// A signed 32-bit decimal by the same rule.
std::optional<int32_t> ParseSignedOperand(std::string_view text);

// Whether a tray of target's app runs: a process of this user running
// target's app executable (target being a "com.parvel.app" bundle) in none
// of the app's update modes. A background update, a hand-over command or a
// registration has no icon to quit it from; while one holds the update lock
// the install says so.
bool AppRunsFrom(platform::Processes& processes, const std::string& target);

}  // namespace parvel::installer

#endif  // PARVEL_INSTALLER_ENTRY_H_
