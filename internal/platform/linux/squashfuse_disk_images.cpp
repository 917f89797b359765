#include "internal/platform/linux/squashfuse_disk_images.h"

#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/process.h"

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

}  // namespace

std::vector<AttachedImage> ParseFuseMountInfo(std::string_view text) {
  std::vector<AttachedImage> images;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto f = Fields(line);
    // id parent maj:min root mount options [optional...] - type source superoptions
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 6 || dash + 2 >= f.size()) continue;
    std::string_view type = f[dash + 1];
    if (type != "fuse" && type != "fuse.squashfuse") continue;
    std::string source = Unescape(f[dash + 2]);
    if (source.empty() || source[0] != '/') continue;
    AttachedImage image;
    image.image = std::move(source);
    image.mount = Unescape(f[4]);
    image.device = fmt::format("fuse:{}", f[2]);
    image.fsid = std::strtoull(std::string(f[0]).c_str(), nullptr, 10);
    // Read-only as statvfs would say (the mount's flags or the superblock's),
    // without asking the file system: a busy or hung FUSE daemon would make
    // the question block, or hold another process's detach busy.
    image.read_only = HasOption(f[5], "ro") || (dash + 3 < f.size() && HasOption(f[dash + 3], "ro"));
    images.push_back(std::move(image));
  }
  return images;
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
  return ParseFuseMountInfo(text);
}

}  // namespace parvel::platform::linux_os
