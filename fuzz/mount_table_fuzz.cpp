// The disk-image layer's reading of the mount table. The first byte picks
// the case: any text must give only FUSE images with absolute sources; or
// the rest is an image path and a mount path (split at the first NUL)
// written as the kernel writes them, which must read back exactly; or a
// squashfuse command line composed here by FUSE's rules for options, whose
// archive operand must be the one composed.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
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

// The words of input, split at NUL.
std::vector<std::string_view> Words(std::string_view input) {
  std::vector<std::string_view> words;
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    words.push_back(input.substr(start, end - start));
    if (end == std::string_view::npos) return words;
    start = end + 1;
  }
}

// A command line as FUSE's option parser reads it. Up to the first
// operand, each word adds what its first byte says (that byte modulo 4;
// the rest of the word is its text): 0 a flag "-text"; 1 "-o" with the
// text as its value; 2 the end of the options, "--", after which the next
// word, whole, is the archive; 3 the archive, the text. Words after the
// archive follow as they are.
void Archive(std::string_view input) {
  std::vector<std::string> argv{"squashfuse"};
  std::optional<std::string> archive;
  bool options_ended = false;
  for (std::string_view word : Words(input)) {
    if (archive) {
      argv.emplace_back(word);
      continue;
    }
    if (options_ended) {
      archive = word;
      argv.emplace_back(word);
      continue;
    }
    const std::string text(word.empty() ? word : word.substr(1));
    switch (word.empty() ? 0 : static_cast<unsigned char>(word[0]) % 4) {
      case 0: {
        // "-o" alone would take the next word, "--" end the options.
        const std::string flag = "-" + text;
        argv.push_back(flag == "-o" || flag == "--" ? "-f" : flag);
        break;
      }
      case 1:
        argv.push_back("-o");
        argv.push_back(text);
        break;
      case 2:
        argv.push_back("--");
        options_ended = true;
        break;
      case 3:
        // An operand that looks like an option follows the end of options.
        if (text.starts_with('-')) argv.push_back("--");
        argv.push_back(text);
        archive = text;
        break;
    }
  }
  PARVEL_FUZZ_CHECK(SquashfuseArchive(argv) == archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static constexpr parvel::fuzz::Reader kReaders[] = {ReadAny, RoundTrip, Archive};
  parvel::fuzz::RunPicked(data, size, kReaders);
  return 0;
}
