/*
 * Registers launch agents as systemd user units by writing unit files and driving systemctl, and
 * reads their state from the filesystem alone. Register turns the bundle's property list into
 * units with GenerateAgentUnits, writes them atomically into unit_dir, reloads the manager and
 * enables the activated unit, and only then writes the login item. Unregister disables, removes
 * and reloads. Status never calls systemctl: it checks masks in the user's and administrator's
 * folders, the unit file in unit_dir and the enable links under *.wants. UserSystemctl wraps each
 * tool run so every failure carries the SystemdUser domain and a numeric code.
 */
#include "internal/platform/linux/systemd_launch_agents.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"
#include "internal/base/user_dirs.h"
#include "internal/platform/domain_error.h"
#include "internal/platform/linux/launch_agent_units.h"
#include "internal/platform/linux/plist.h"
#include "internal/platform/linux/systemctl_program.h"
#include "internal/platform/linux/systemd_launch_environment.h"

namespace parvel::platform::linux_os {
namespace {

constexpr std::string_view kPlistDomain = "LaunchAgentPlist";
constexpr std::string_view kUnitFileDomain = "SystemdUnitFile";
// These errno values are the codes of LaunchAgentPlist errors: ENOENT (2) when the list cannot be
// read, EINVAL (22) when it cannot be made into units or a login item.
constexpr int kPlistUnreadable = ENOENT;
constexpr int kPlistUnusable = EINVAL;
// Units and the login item are configuration, not secrets: readable, as
// the manager's own tools expect.
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kPublicDirMode = 0755;

std::string PlistPath(const std::string& bundle, std::string_view plist_name) {
  return base::JoinPath(base::JoinPath(bundle, kLaunchAgentsFolder), plist_name);
}

// Every failed write or removal of a unit or of the login item maps to SystemdUnitFile 1, with the
// system error kept as the cause.
base::Error UnitFileError(const base::Error& cause) {
  return DomainError(kUnitFileDomain, 1, "writing the agent's units failed", cause);
}

// Whether path is a link to /dev/null, which is how a unit is masked.
bool LinksToDevNull(const std::string& path) {
  // readlink does not terminate the text, so only n bytes are compared. A missing path or a
  // non-link gives -1 and so false, and a target cut off at 64 bytes cannot equal "/dev/null".
  char target[64];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/null";
}

// Uses lstat, so a dangling link still counts as present; an enable link whose target is gone is
// still found.
bool PresentNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status RemoveIfPresent(const std::string& path) {
  // A file that is already gone is success, so removal can run again after a partial one.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::SysError("unlink", path, errno));
  }
  return base::Ok();
}

base::Status WritePublicFile(const std::string& dir, std::string_view name, std::string_view text) {
  // The folder is made first, and the file is then replaced atomically so no reader sees a
  // half-written unit.
  PARVEL_RETURN_IF_ERROR(base::MakeDirs(dir, kPublicDirMode));
  return base::WriteFileAtomic(base::JoinPath(dir, name), text, {.mode = kPublicFileMode});
}

}  // namespace

SystemctlCommand UserSystemctl(std::chrono::steady_clock::duration timeout) {
  return [timeout](const base::Context& ctx, const std::vector<std::string>& args) -> base::Status {
    // Built only for the error message; the tool itself runs with args.
    const std::string command = fmt::format("systemctl --user {}", fmt::join(args, " "));
    // The program is looked up on every call, so a change of PARVEL_SYSTEMCTL applies to the next
    // run.
    auto run = SystemctlRunner(SystemctlProgram(), timeout)(ctx, args);
    if (run) return base::Ok();
    // An exit status from the tool wins (exit 3 gives 3). Otherwise a timeout or a cancelled
    // context gives 124, and anything else, such as a missing or unrunnable program, stays 127.
    int code = kSystemctlCannotRun;
    if (const std::optional<int> status = base::ExitStatus(run.error())) {
      code = *status;
    } else if (base::Is(run.error(), base::ErrProcessTimeout) || ctx.Done()) {
      code = kSystemctlTimedOut;
    }
    return base::Fail(DomainError(kSystemdUserDomain, code, fmt::format("{} failed", command),
                                  run.error()));
  };
}

std::unique_ptr<SystemdLaunchAgents> SystemdLaunchAgents::ForCurrentUser() {
  auto data = base::UserDataDir();
  auto config = base::UserConfigDir();
  // If either folder is unknown, no agents object is made; system_unit_dir keeps its default.
  if (!data || !config) return nullptr;
  SystemdLaunchAgentsOptions options;
  options.unit_dir = base::JoinPath(*data, "systemd/user");
  options.user_unit_dir = base::JoinPath(*config, "systemd/user");
  options.autostart_dir = base::JoinPath(*config, "autostart");
  options.systemctl = UserSystemctl();
  return std::make_unique<SystemdLaunchAgents>(std::move(options));
}

bool SystemdLaunchAgents::Masked(const std::string& unit) const {
  return LinksToDevNull(base::JoinPath(options_.user_unit_dir, unit)) ||
         LinksToDevNull(base::JoinPath(options_.system_unit_dir, unit));
}

bool SystemdLaunchAgents::Enabled(const std::string& unit) const {
  // UniqueFd closes the descriptor if fdopendir fails; on success the DIR owns it, so it is
  // released and closedir closes it.
  base::UniqueFd fd(::open(options_.user_unit_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return false;
  fd.release();
  bool enabled = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // Any folder named like default.target.wants or timers.target.wants counts, and the size check
    // skips a bare ".wants".
    if (name.size() > 6 && name.ends_with(".wants") &&
        PresentNoFollow(base::JoinPath(base::JoinPath(options_.user_unit_dir, name), unit))) {
      enabled = true;
      break;
    }
  }
  ::closedir(dir);
  return enabled;
}

std::string SystemdLaunchAgents::LoginItemPath() const {
  return base::JoinPath(options_.autostart_dir, kLoginItemFileName);
}

LaunchAgentStatus SystemdLaunchAgents::Status(const std::string& bundle,
                                              std::string_view plist_name) {
  // In order: no readable list or no activated unit gives kNotFound; a mask of the activated unit
  // or of the label's service gives kRequiresApproval; no activated unit file in unit_dir gives
  // kNotRegistered; then an enable link decides between kEnabled and kNotRegistered.
  const auto plist = ReadPlist(PlistPath(bundle, plist_name));
  if (!plist) return LaunchAgentStatus::kNotFound;
  const std::optional<std::string> activated = ActivatedUnitName(*plist);
  if (!activated) return LaunchAgentStatus::kNotFound;
  const std::string service = *plist->FindString("Label") + ".service";
  // For an interval agent the activated unit is the timer, so the service is checked too: a masked
  // updater service blocks the whole agent.
  if (Masked(*activated) || Masked(service)) return LaunchAgentStatus::kRequiresApproval;
  if (!PresentNoFollow(base::JoinPath(options_.unit_dir, *activated))) {
    return LaunchAgentStatus::kNotRegistered;
  }
  return Enabled(*activated) ? LaunchAgentStatus::kEnabled : LaunchAgentStatus::kNotRegistered;
}

base::Status SystemdLaunchAgents::Register(const base::Context& ctx, const std::string& bundle,
                                           std::string_view plist_name) {
  const auto plist = ReadPlist(PlistPath(bundle, plist_name));
  if (!plist) {
    return base::Fail(DomainError(kPlistDomain, kPlistUnreadable,
                                  "the agent's property list cannot be read", plist.error()));
  }
  auto units = GenerateAgentUnits(*plist, bundle);
  if (!units) {
    return base::Fail(DomainError(kPlistDomain, kPlistUnusable,
                                  "the agent's property list cannot be made into units",
                                  units.error()));
  }
  // The login item is built before anything is written, so a bad entry leaves no files behind.
  std::optional<std::string> login_item;
  // Only the agent named by login_item_plist carries the login item.
  if (plist_name == options_.login_item_plist) {
    auto entry = LoginItemEntry(options_.app_name,
                                fmt::format("{}={}", kLaunchSourceVariable, kLoginItemLaunchSource),
                                base::JoinPath(bundle, options_.app_executable));
    if (!entry) {
      return base::Fail(DomainError(kPlistDomain, kPlistUnusable,
                                    "the app's login item cannot be made", entry.error()));
    }
    login_item = std::move(*entry);
  }
  // The service is written first, then the timer if the agent has one; an absent timer is passed
  // as nullptr and skipped.
  for (const UnitFile* unit : {&units->service, units->timer ? &*units->timer : nullptr}) {
    if (unit == nullptr) continue;
    if (auto written = WritePublicFile(options_.unit_dir, unit->name, unit->text); !written) {
      return base::Fail(UnitFileError(written.error()));
    }
  }
  // The manager must reload before it can enable units it has not yet seen.
  PARVEL_RETURN_IF_ERROR(options_.systemctl(ctx, {"daemon-reload"}));
  PARVEL_RETURN_IF_ERROR(options_.systemctl(ctx, {"enable", "--now", units->Activated()}));
  // Written only after enable succeeds, so a failed enable leaves no login item; the units written
  // above stay.
  if (login_item) {
    if (auto written = WritePublicFile(options_.autostart_dir, kLoginItemFileName, *login_item);
        !written) {
      return base::Fail(UnitFileError(written.error()));
    }
  }
  return base::Ok();
}

base::Status SystemdLaunchAgents::Unregister(const base::Context& ctx, const std::string& bundle,
                                             std::string_view plist_name) {
  // The units are named by the list's label; when the list is gone, by
  // the name it was registered under.
  std::string label(plist_name.substr(0, plist_name.rfind(".plist")));
  if (const auto plist = ReadPlist(PlistPath(bundle, plist_name))) {
    // The list's label replaces the name-derived one only when the list also yields an activated
    // unit.
    if (const std::optional<std::string> activated = ActivatedUnitName(*plist)) {
      label = *plist->FindString("Label");
    }
  }
  const std::string service = label + ".service", timer = label + ".timer";
  const std::string service_path = base::JoinPath(options_.unit_dir, service);
  const std::string timer_path = base::JoinPath(options_.unit_dir, timer);
  const bool has_timer = PresentNoFollow(timer_path);
  // If neither unit file is present, the agent is not registered: success without asking the
  // manager.
  if (has_timer || PresentNoFollow(service_path)) {
    std::vector<std::string> disable = {"disable", "--now"};
    // Both units go in one disable call, with the timer named before the service.
    if (has_timer) disable.push_back(timer);
    disable.push_back(service);
    PARVEL_RETURN_IF_ERROR(options_.systemctl(ctx, disable));
    // Files are removed only after disable succeeds; if it fails they stay, and Status still finds
    // the unit file.
    for (const std::string& path : {timer_path, service_path}) {
      if (auto removed = RemoveIfPresent(path); !removed) {
        return base::Fail(UnitFileError(removed.error()));
      }
    }
    // The reload lets the manager drop the removed units.
    PARVEL_RETURN_IF_ERROR(options_.systemctl(ctx, {"daemon-reload"}));
  }
  // The login item is removed even when no unit file was found.
  if (plist_name == options_.login_item_plist) {
    if (auto removed = RemoveIfPresent(LoginItemPath()); !removed) {
      return base::Fail(UnitFileError(removed.error()));
    }
  }
  return base::Ok();
}

}  // namespace parvel::platform::linux_os
