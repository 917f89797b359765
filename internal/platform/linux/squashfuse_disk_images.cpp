#include "internal/platform/linux/squashfuse_disk_images.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/platform/linux/proc_processes.h"

namespace parvel::platform::linux_os {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && oct(field[i + 1]) && oct(field[i + 2]) &&
        oct(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = line.find(' ', i);
    if (j == std::string_view::npos) j = line.size();
    if (j > i) fields.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

bool HasOption(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    if (options.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// FUSE's option parser takes a backslash as an escape, so an image path
// with commas stays one value.
std::string EscapeOption(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

base::Result<std::string> Absolute(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return base::Fail(base::SysError("realpath", path, errno));
  return std::string(buf);
}

base::ProcessOptions ToolOptions(std::chrono::steady_clock::duration limit) {
  base::ProcessOptions options;
  options.timeout = limit;
  options.max_stderr = 4096;
  return options;
}


// One line of mountinfo: id parent maj:min root mount options [optional...]
// - type source superoptions.
struct MountEntry {
  uint64_t id = 0;
  std::string_view device;  // "maj:min"
  std::string mount;
  std::string_view options, type;
  std::string source;
  std::string_view super_options;
};

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto f = Fields(line);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    entries.push_back({std::strtoull(std::string(f[0]).c_str(), nullptr, 10), f[2],
                       Unescape(f[4]), f[5], f[dash + 1], Unescape(f[dash + 2]),
                       dash + 3 < f.size() ? f[dash + 3] : std::string_view()});
  }
  return entries;
}

// Read-only as statvfs would say (the mount's flags or the superblock's),
// without asking the file system: a busy or hung FUSE daemon would make
// the question block, or hold another process's detach busy.
bool ReadOnly(const MountEntry& entry) {
  return HasOption(entry.options, "ro") || HasOption(entry.super_options, "ro");
}

// A FUSE mount whose source is the image path (fsname=).
std::optional<AttachedImage> FsnameImage(const MountEntry& entry) {
  if (entry.type != "fuse" && entry.type != "fuse.squashfuse") return std::nullopt;
  if (!entry.source.starts_with('/')) return std::nullopt;
  return AttachedImage{entry.source, entry.mount, fmt::format("fuse:{}", entry.device), entry.id,
                       ReadOnly(entry)};
}

bool IsSquashfuseType(std::string_view type) {
  return type == "fuse.squashfuse" || type == "fuse.squashfuse_ll";
}

// The value of name in a comma-separated option list.
std::optional<std::string_view> OptionValue(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
      return option.substr(name.size() + 1);
    }
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The kernel's number of the device "maj:min" (as a FUSE connection is
// numbered).
std::optional<uint64_t> KernelDevice(std::string_view device) {
  const size_t colon = device.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto major = ParseNumber(device.substr(0, colon));
  auto minor = ParseNumber(device.substr(colon + 1));
  if (!major || !minor || *minor >= (uint64_t{1} << 20)) return std::nullopt;
  return (*major << 20) | *minor;
}

std::string ProcPath(int64_t pid, std::string_view rest) {
  return fmt::format("/proc/{}/{}", pid, rest);
}

std::optional<std::string> ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

// The descriptor numbers pid has open; empty when they cannot be read
// (another user's process).
std::vector<std::string> OpenDescriptors(int64_t pid) {
  std::vector<std::string> fds;
  DIR* dir = ::opendir(ProcPath(pid, "fd").c_str());
  if (dir == nullptr) return fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (ParseNumber(entry->d_name)) fds.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return fds;
}

// The FUSE connection that pid's descriptor fd serves, from its fdinfo.
std::optional<uint64_t> FuseConnection(int64_t pid, const std::string& fd) {
  if (ReadLink(ProcPath(pid, "fd/" + fd)) != "/dev/fuse") return std::nullopt;
  auto info = base::ReadFileNoFollow(ProcPath(pid, "fdinfo/" + fd), 4096);
  if (!info) return std::nullopt;
  constexpr std::string_view kKey = "\nfuse_connection:";
  const size_t at = ("\n" + *info).find(kKey);
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(*info).substr(at + kKey.size() - 1);
  value = value.substr(0, value.find('\n'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return ParseNumber(value);
}

bool HoldsConnection(int64_t pid, uint64_t connection) {
  for (const std::string& fd : OpenDescriptors(pid)) {
    if (FuseConnection(pid, fd) == connection) return true;
  }
  return false;
}

// The processes that hold each FUSE connection, of those whose descriptors
// can be read.
using FuseHolders = std::map<uint64_t, std::vector<int64_t>>;

FuseHolders ReadFuseHolders() {
  FuseHolders holders;
  auto pids = ProcProcesses().List();
  if (!pids) return holders;
  for (int64_t pid : *pids) {
    for (const std::string& fd : OpenDescriptors(pid)) {
      auto connection = FuseConnection(pid, fd);
      if (!connection) continue;
      auto& held_by = holders[*connection];
      if (held_by.empty() || held_by.back() != pid) held_by.push_back(pid);
    }
  }
  return holders;
}

std::vector<std::string> Arguments(int64_t pid) {
  std::vector<std::string> argv;
  auto cmdline = base::ReadFileNoFollow(ProcPath(pid, "cmdline"), 1 << 16);
  if (!cmdline) return argv;
  for (size_t start = 0; start < cmdline->size();) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    argv.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The path of the regular file that pid holds open and its archive operand
// names: the operand resolved against the daemon's working folder, or, as
// a daemon moves to "/" once it runs in the background, a relative operand
// whose path (below any leading "..") ends the open file's path. The path
// must still name that file.
std::optional<std::string> OpenArchive(int64_t pid, const std::string& archive) {
  const bool absolute = archive.starts_with('/');
  struct stat named {};
  const bool resolved =
      ::stat((absolute ? archive : ProcPath(pid, "cwd/" + archive)).c_str(), &named) == 0;
  // What a relative operand keeps of its path below where it started.
  const std::string cleaned_path = base::CleanPath(archive);
  std::string_view cleaned = cleaned_path;
  while (cleaned.starts_with("../")) cleaned.remove_prefix(3);
  const bool by_suffix = !absolute && cleaned != ".." && cleaned != ".";
  const std::string suffix = "/" + std::string(cleaned);
  for (const std::string& fd : OpenDescriptors(pid)) {
    auto path = ReadLink(ProcPath(pid, "fd/" + fd));
    struct stat open {};
    if (!path || !path->starts_with('/') || ::stat(ProcPath(pid, "fd/" + fd).c_str(), &open) != 0 ||
        !S_ISREG(open.st_mode)) {
      continue;
    }
    const bool names = (resolved && SameFile(named, open)) ||
                       (by_suffix && path->ends_with(suffix));
    struct stat now {};
    if (names && ::stat(path->c_str(), &now) == 0 && SameFile(now, open)) return path;
  }
  return std::nullopt;
}

// A plain squashfuse mount named by its daemon: the one process holding
// the mount's connection, held while it is read, run by user from one of
// the daemons' programs, for a mount that user made.
std::optional<AttachedImage> DaemonImage(const MountEntry& entry, uid_t user,
                                         const std::vector<std::string>& daemons,
                                         const FuseHolders& holders) {
  if (OptionValue(entry.super_options, "user_id") != std::to_string(user)) return std::nullopt;
  auto connection = KernelDevice(entry.device);
  if (!connection) return std::nullopt;
  auto holder = holders.find(*connection);
  if (holder == holders.end() || holder->second.size() != 1) return std::nullopt;
  const int64_t pid = holder->second.front();
  auto held = ProcProcesses().Hold(pid);
  if (!held) return std::nullopt;
  const ProcessRecord& record = (*held)->Record();
  if (record.uid != user ||
      std::find(daemons.begin(), daemons.end(), record.executable) == daemons.end()) {
    return std::nullopt;
  }
  if (!HoldsConnection(pid, *connection)) return std::nullopt;
  auto archive = SquashfuseArchive(Arguments(pid));
  if (!archive) return std::nullopt;
  auto image = OpenArchive(pid, *archive);
  // Read while it still ran: the pid was still the daemon's.
  if (!image || (*held)->Exited()) return std::nullopt;
  return AttachedImage{*image, entry.mount, fmt::format("fuse:{}", entry.device), entry.id, true};
}

// One line of a sysfs attribute, without its line feed.
std::optional<std::string> Attribute(const std::string& path) {
  auto text = base::ReadFileNoFollow(path, PATH_MAX + 1);
  if (!text || !text->ends_with('\n')) return std::nullopt;
  text->pop_back();
  return std::move(*text);
}

// A squashfs on a read-only loop device, named by its backing file.
std::optional<AttachedImage> LoopImage(const MountEntry& entry, const std::string& sys_block) {
  if (entry.type != "squashfs" || !entry.source.starts_with("/dev/loop")) return std::nullopt;
  const std::string name = entry.source.substr(5);
  if (!ParseNumber(std::string_view(name).substr(4))) return std::nullopt;
  const std::string dir = base::JoinPath(sys_block, name);
  if (Attribute(dir + "/dev") != entry.device || Attribute(dir + "/ro") != "1" ||
      !ReadOnly(entry)) {
    return std::nullopt;
  }
  auto backing = Attribute(dir + "/loop/backing_file");
  struct stat st {};
  // Once the image is removed the kernel shows "<path> (deleted)": a file
  // of that name is another file. Nothing the loop shows to a user tells
  // its file's device and inode, so such a name is never taken for it.
  if (!backing || !backing->starts_with('/') || backing->ends_with(" (deleted)") ||
      ::stat(backing->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return AttachedImage{*backing, entry.mount, entry.source, entry.id, true};
}
}  // namespace

std::vector<AttachedImage> ParseFuseMountInfo(std::string_view text) {
  std::vector<AttachedImage> images;
  for (const MountEntry& entry : ParseMountInfo(text)) {
    if (auto image = FsnameImage(entry)) images.push_back(std::move(*image));
  }
  return images;
}

std::optional<std::string> SquashfuseArchive(const std::vector<std::string>& argv) {
  bool options = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "-o") {
      ++i;  // its value follows
    } else if (!options || !arg.starts_with("-")) {
      return arg;
    }
  }
  return std::nullopt;
}

SquashfuseDiskImages::SquashfuseDiskImages(SquashfuseOptions options)
    : options_(std::move(options)) {}

base::Status SquashfuseDiskImages::Attach(const base::Context& ctx, const std::string& image,
                                          const std::string& mount) {
  PARVEL_ASSIGN_OR_RETURN(std::string image_path, Absolute(image));
  PARVEL_ASSIGN_OR_RETURN(std::string mount_path, Absolute(mount));
  auto run = base::RunCommand(
      ctx, options_.squashfuse,
      {"-o", "ro,nodev,nosuid,fsname=" + EscapeOption(image_path), image_path, mount_path},
      ToolOptions(options_.attach_limit));
  if (run) return base::Ok();
  // A tool that was stopped may have mounted already: leave nothing behind.
  if (!base::Is(run.error(), base::ErrProcessExit)) {
    (void)Detach(base::Context::Background(), mount_path, /*force=*/true);
  }
  return base::Fail(base::Wrap(run.error(), "attach " + image_path));
}

base::Status SquashfuseDiskImages::Detach(const base::Context& ctx, const std::string& mount,
                                          bool force) {
  auto run = base::RunCommand(ctx, options_.fusermount, {force ? "-uz" : "-u", mount},
                              ToolOptions(options_.detach_limit));
  if (!run) return base::Fail(base::Wrap(run.error(), "detach " + mount));
  return base::Ok();
}

base::Result<std::vector<AttachedImage>> SquashfuseDiskImages::List() {
  PARVEL_ASSIGN_OR_RETURN(std::string text,
                          base::ReadRegularFile(options_.mountinfo, 16 << 20,
                                                base::FinalLink::kFollow));
  const uid_t user = options_.user.value_or(::geteuid());
  const std::vector<std::string> daemons = {options_.squashfuse, options_.squashfuse + "_ll"};
  std::optional<FuseHolders> holders;  // read once, when a plain mount needs them
  std::vector<AttachedImage> images;
  for (const MountEntry& entry : ParseMountInfo(text)) {
    std::optional<AttachedImage> image = FsnameImage(entry);
    if (image && image->read_only) {
      images.push_back(std::move(*image));
      continue;
    }
    if (IsSquashfuseType(entry.type)) {
      if (!holders) holders = ReadFuseHolders();
      if (auto named = DaemonImage(entry, user, daemons, *holders)) image = std::move(named);
    } else if (!image) {
      image = LoopImage(entry, options_.sys_block);
    }
    if (image) images.push_back(std::move(*image));
  }
  return images;
}

}  // namespace parvel::platform::linux_os
