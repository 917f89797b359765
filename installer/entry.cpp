/*
 * The installer's entry point works in two modes. Run with no operands, it copies its own bundle
 * into a fresh folder under the temp directory and starts that copy, passing the install disk's
 * mount, device, image, filesystem and its own pid as operands. Run with operands, the copy checks
 * them and its folder, holds the folder, runs either the repair of a running update or the
 * install, and then removes the folder.
 */
#include "installer/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "app/updates/process_trust.h"
#include "app/updates/update_temp_dir.h"
#include "installer/litter.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/installation/settings.h"

namespace parvel::installer {
namespace {

// Where a Linux user quits the app: the tray icon's menu.
constexpr std::string_view kQuitFromTray =
    "Quit Parvel Desktop APP from the Parvel icon's menu in the system tray, then ";
constexpr std::string_view kQuitText =
    "If its icon is unavailable, select Parvel Desktop APP in your system monitor and choose End "
    "(not Kill).";

std::string QuitThenReopen() {
  return std::string(kQuitFromTray) + "reopen Install Parvel. " + std::string(kQuitText);
}

// realpath fills a PATH_MAX buffer with the absolute path, symlinks resolved, and gives nothing
// when any part fails to resolve.
std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Sign and magnitude of a decimal operand: optional "+" or "-", then digits
// only; nothing when it does not fit 64 bits.
struct Decimal {
  bool negative = false;
  uint64_t magnitude = 0;
};
// "-0" gives negative with magnitude 0, and a lone "+" gives nothing because the text is empty
// after the sign. The check before each multiply keeps magnitude*10+digit within 64 bits, so
// 18446744073709551615 parses and 18446744073709551616 does not.
std::optional<Decimal> ParseDecimal(std::string_view text) {
  Decimal d;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    d.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (d.magnitude > (UINT64_MAX - digit) / 10) return std::nullopt;
    d.magnitude = d.magnitude * 10 + digit;
  }
  return d;
}

base::Status Launch(EntryEnvironment& env) {
  auto bundle = installation::BundleOfExecutable(env.executable);
  if (!bundle) return base::Fail(ErrSource);
  auto disk = InstallDisk::At(*env.images, base::ParentDir(*bundle));
  if (!disk) return base::Fail(ErrSource);
  PARVEL_ASSIGN_OR_RETURN(std::string temp, env.temp_dir());
  // Stale copy folders are swept before this run creates its own, so the new folder is not among
  // those swept.
  SweepStaleFolders(temp, kCopyFolderPrefix);
  PARVEL_ASSIGN_OR_RETURN(app::updates::TempFolder folder,
                          app::updates::CreateTempFolder(temp, kCopyFolderPrefix));
  const std::string copy = base::JoinPath(folder.path(), base::BaseName(*bundle));
  // The copy is bounded by kCopyLimit, and cancel releases the context as soon as the copy ends.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kCopyLimit);
  auto copied = base::CopyBundle(ctx, *bundle, copy);
  cancel();
  if (!copied) {
    (void)RemoveTree(folder.path());
    return base::Fail(base::WrapKind(ErrToolFailed, copied.error()));
  }
  const std::string executable =
      base::JoinPath(base::JoinPath(copy, "Contents/MacOS"), base::BaseName(env.executable));
  // The copy holds the folder from here: fresh for a minute, no sweep
  // takes it while the lock passes over.
  (void)::utimensat(AT_FDCWD, folder.path().c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  // The path is kept before folder is reset, and from then on this function removes the folder by
  // that path itself.
  const std::string path = folder.path();
  folder = {};
  // These five operands are what RunCopy reads as argv[1] to argv[5]: mount, device, image,
  // filesystem and launcher pid.
  auto started = env.start_copy(executable, {disk->mount, disk->device, disk->image,
                                             std::to_string(disk->filesystem),
                                             std::to_string(::getpid())});
  if (!started) {
    (void)RemoveTree(path);
    return started;
  }
  return base::Ok();
}

// While the app runs from the target, the user is only told to quit and false is returned without
// asking; otherwise the answer of the Replace/Cancel dialog decides.
bool ConfirmReplacement(EntryEnvironment& env) {
  if (AppRunsFrom(*env.processes, env.places.app)) {
    env.alerts->Dialog("Quit Parvel to continue",
                       std::string(kQuitFromTray) + "open Install Parvel again.", {"OK"});
    return false;
  }
  return env.alerts->Dialog("Replace the installed Parvel app?",
                            "Your Parvel settings and account data will be kept.",
                            {"Replace", "Cancel"});
}

bool ConfirmRepair(EntryEnvironment& env) {
  return env.alerts->Dialog("Finish the previous Parvel update?",
                            "This finishes the previous update without replacing Parvel. After "
                            "it finishes, quit Parvel normally before installing again.",
                            {"Finish update", "Cancel"});
}

void InstallErrorAlert(EntryEnvironment& env, const base::Error& err) {
  env.alerts->Dialog("Couldn't install Parvel", AlertText(err), {"OK"});
}

// kill with signal 0 only probes whether the pid exists. The loop ends once the probe fails or
// after kLauncherProbes probes, with interval between them.
void WaitForLauncher(pid_t launcher, std::chrono::milliseconds interval) {
  for (int i = 0; i < kLauncherProbes; ++i) {
    if (::kill(launcher, 0) != 0) break;
    std::this_thread::sleep_for(interval);
  }
}

void Work(EntryEnvironment& env, const InstallDisk& disk, pid_t launcher) {
  env.alerts->BecomeForeground();
  Installer installer(env.places, *env.images, *env.signing);
  const std::string& target = env.places.app;
  // A running app at the target turns the install into a repair of the running update; each repair
  // outcome ends the run with its own dialog or none.
  if (AppRunsFrom(*env.processes, target)) {
    auto repaired = installer.RepairRunningInstallerUpdate(disk, target,
                                                           [&] { return ConfirmRepair(env); });
    if (!repaired) return InstallErrorAlert(env, repaired.error());
    switch (*repaired) {
      case InstallerRepairResult::kUnavailable:
        env.alerts->Dialog("Quit Parvel to continue", QuitThenReopen(), {"OK"});
        return;
      case InstallerRepairResult::kCanceled:
        return;
      case InstallerRepairResult::kRepaired:
        env.alerts->Dialog("Previous update finished", QuitThenReopen(), {"OK"});
        return;
    }
    return;
  }
  auto installed =
      installer.InstallParvel(disk, target, [&] { return ConfirmReplacement(env); });
  if (!installed) return InstallErrorAlert(env, installed.error());
  // False means the user declined, so no alert follows.
  if (!*installed) return;
  // The launcher ran from the disk's bundle, so the eject is tried only once it has exited or the
  // probes run out.
  WaitForLauncher(launcher, env.probe_interval);
  const bool ejected = disk.Eject(*env.images);
  const std::string text =
      ejected ? "The installation disk was ejected. Your downloaded disk image was kept."
              : "The installation disk is still mounted. Eject it in your file manager when it "
                "is no longer in use.\n\n" + disk.mount;
  if (env.alerts->Dialog("Parvel is installed", text, {"Open Parvel", "Done"})) {
    env.open_app(target);
  }
}

void RunCopy(const std::vector<std::string>& argv, EntryEnvironment& env) {
  auto bundle = installation::BundleOfExecutable(env.executable);
  if (!bundle) return;
  auto resolved = Resolved(*bundle);
  if (!resolved) return;
  const std::string folder = base::ParentDir(*resolved);
  // Exactly the program name plus the five operands Launch passes are accepted; anything else ends
  // the run silently.
  if (argv.size() != 6) return;
  auto filesystem = ParseUnsignedOperand(argv[4]);
  auto launcher = ParseSignedOperand(argv[5]);
  // A launcher pid below 2 is refused: 0 and negative pids make kill address process groups, and 1
  // is init.
  if (!filesystem || !launcher || *launcher < 2) return;
  const std::string name = base::BaseName(folder);
  // Only a folder named by the copy prefix and UUID text, whose parent is the resolved temp
  // directory, is taken as a copy folder; the same folder is removed after Work.
  if (!name.starts_with(kCopyFolderPrefix) ||
      !IsUuidText(std::string_view(name).substr(kCopyFolderPrefix.size()))) {
    return;
  }
  auto temp = env.temp_dir();
  if (!temp) return;
  auto temp_resolved = Resolved(*temp);
  if (!temp_resolved || base::ParentDir(folder) != *temp_resolved) return;
  auto held = HoldFolder(folder);
  if (!held) return;
  const InstallDisk disk{argv[1], argv[2], argv[3], *filesystem};
  Work(env, disk, static_cast<pid_t>(*launcher));
  (void)RemoveTree(folder);
}

}  // namespace

std::optional<uint64_t> ParseUnsignedOperand(std::string_view text) {
  auto d = ParseDecimal(text);
  // "-0" is accepted as 0; any other negative is refused.
  if (!d || (d->negative && d->magnitude != 0)) return std::nullopt;
  return d->magnitude;
}

std::optional<int32_t> ParseSignedOperand(std::string_view text) {
  auto d = ParseDecimal(text);
  if (!d) return std::nullopt;
  // A negative value may reach 2^31, so "-2147483648" gives INT32_MIN, while a positive one stops
  // at INT32_MAX.
  const uint64_t limit = d->negative ? uint64_t{1} << 31 : INT32_MAX;
  if (d->magnitude > limit) return std::nullopt;
  return static_cast<int32_t>(d->negative ? -static_cast<int64_t>(d->magnitude)
                                          : static_cast<int64_t>(d->magnitude));
}

bool AppRunsFrom(platform::Processes& processes, const std::string& target) {
  app::updates::WorkerPlaces places;
  places.installed = target;
  // Only the installed place is set, so trays are counted only when they run from the target.
  return !app::updates::RunningTrays(processes, places).empty();
}

void RunInstaller(const std::vector<std::string>& argv, EntryEnvironment& env) {
  // Any operand means this process is the copy; otherwise it launches one, and an alert shows only
  // when that fails.
  if (argv.size() > 1) return RunCopy(argv, env);
  auto launched = Launch(env);
  if (launched) return;
  env.alerts->BecomeForeground();
  env.alerts->Dialog("Couldn't start Parvel installation", AlertText(launched.error()), {"OK"});
}

}  // namespace parvel::installer
