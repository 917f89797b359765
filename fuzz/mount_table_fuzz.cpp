// The disk-image layer's reading of the mount table. The first byte picks
// the case: any text must give only FUSE images with absolute sources; or
// the rest is an image path and a mount path (split at the first NUL)
// written as the kernel writes them, which must read back exactly; or a
// squashfuse daemon's command line (arguments split at NUL), whose archive
// operand must be one of its arguments.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/replay.h"
#include "internal/platform/linux/squashfuse_disk_images.h"

namespace {

using parvel::platform::linux_os::ParseFuseMountInfo;
using parvel::platform::linux_os::SquashfuseArchive;

// The kernel writes space, tab, newline and backslash of a path as \ooo.
std::string Escape(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

void ReadAny(std::string_view input) {
  for (const auto& image : ParseFuseMountInfo(input)) {
    PARVEL_FUZZ_CHECK(!image.image.empty() && image.image[0] == '/');
    PARVEL_FUZZ_CHECK(image.device.starts_with("fuse:"));
  }
}

void RoundTrip(std::string_view input) {
  const size_t split = input.find('\0');
  std::string image = "/" + std::string(input.substr(0, split));
  std::string mount =
      "/" + std::string(split == std::string_view::npos ? "" : input.substr(split + 1));
  // NUL ends a C path; nothing the kernel could show contains one.
  if (image.find('\0') != std::string::npos || mount.find('\0') != std::string::npos) return;
  const std::string table = fmt::format(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
      "36 22 0:45 / {} ro,nosuid,nodev,relatime shared:99 - fuse.squashfuse {} ro,user_id=0\n",
      Escape(mount), Escape(image));
  const auto images = ParseFuseMountInfo(table);
  PARVEL_FUZZ_CHECK(images.size() == 1);
  PARVEL_FUZZ_CHECK(images[0].image == image);
  PARVEL_FUZZ_CHECK(images[0].mount == mount);
  PARVEL_FUZZ_CHECK(images[0].device == "fuse:0:45");
  PARVEL_FUZZ_CHECK(images[0].fsid == 36);
  PARVEL_FUZZ_CHECK(images[0].read_only);
}

void Archive(std::string_view input) {
  std::vector<std::string> argv{"squashfuse"};
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    argv.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const auto archive = SquashfuseArchive(argv);
  if (!archive) return;
  PARVEL_FUZZ_CHECK(std::find(argv.begin() + 1, argv.end(), *archive) != argv.end());
  PARVEL_FUZZ_CHECK(*archive != "--");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr parvel::fuzz::Reader kReaders[] = {ReadAny, RoundTrip, Archive};
  parvel::fuzz::RunPicked(data, size, kReaders);
  return 0;
}
