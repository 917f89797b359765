/*
 * Gathers Linux machine facts. The hardware UUID is derived from /etc/machine-id with libsodium's
 * HMAC-SHA-256. The system information comes from uname, os-release and the DMI product name.
 * Every path and both uname values come from MachineSources, so tests can point each read at
 * scratch files. Files are read through ReadSmallFile, which caps their size, and os-release is
 * split into a key map by ParseOsRelease. ReadHardwareUUID keeps the open error and tells a
 * not-yet-set identifier apart from a malformed one; ReadSystemInfo reports its own failures as
 * ErrInvalidMacSystemInfo.
 */
#include "internal/platform/linux/machine_system_info.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/secret.h"
#include "internal/base/unique_fd.h"

namespace parvel::platform::linux_os {
namespace {

// The message HMACed under the machine-id key; changing it changes every derived UUID.
constexpr std::string_view kUUIDContext = "com.parvel.app.agent hardware-uuid";
// A read fails once more than this many bytes have been gathered.
constexpr size_t kMaxSourceBytes = 16384;

// Uses isspace on unsigned char, because a negative char is outside isspace's domain.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Reads a small system file (following links: /etc/machine-id and
// os-release are links on some systems).
base::Result<std::string> ReadSmallFile(const std::string& path) {
  // O_NOCTTY keeps a terminal device path from becoming the controlling terminal.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return base::Fail(base::SysError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // Interrupted reads are retried instead of failing.
      if (errno == EINTR) continue;
      return base::Fail(base::SysError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append of up to 4096 bytes, so any file longer than 16384 bytes is
    // rejected.
    if (out.size() > kMaxSourceBytes) return base::Fail(fmt::format("{}: too large", path));
  }
}

// os-release: KEY=value lines, values optionally in single or double quotes
// with backslash escapes inside double quotes.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    // A last line without a newline still counts: npos makes substr take the rest, and text
    // becomes empty.
    size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view raw = line.substr(eq + 1);
    std::string value;
    // Quotes are removed only when the value is at least two characters long and starts and ends
    // with the same quote; otherwise the raw text is kept, quotes and all.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash takes the next character literally, so a\"b gives a"b.
        // A trailing lone backslash is kept, and single quotes keep backslashes.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    // A repeated key keeps its last value, and spaces before the = stay part of the key.
    out[std::string(line.substr(0, eq))] = std::move(value);
  }
  return out;
}

}  // namespace

std::string ArchitectureName(std::string_view machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  return std::string(machine);
}

// The open error is returned as is, so a missing file can still be recognised with IsNotExist.
base::Result<std::string> MachineSystemInfo::ReadHardwareUUID(const base::Context& ctx) {
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  PARVEL_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(sources_.machine_id));
  std::string_view id = Trim(text);
  // An empty file or systemd's first-boot marker holds no identifier yet.
  if (id.empty() || id == "uninitialized") return base::Fail(ErrHardwareUUIDNotFound);
  // A machine-id is 32 hex digits (16 bytes). Any other length, or a non-hex character, is
  // ErrInvalidMacHardwareUUID.
  if (id.size() != 32) return base::Fail(ErrInvalidMacHardwareUUID);
  auto raw = base::HexDecode(id);
  if (!raw) return base::Fail(ErrInvalidMacHardwareUUID);
  // Wipes the plain decoded copy once the key is held in SecretBytes.
  base::SecretBytes key(*raw);
  sodium_memzero(raw->data(), raw->size());

  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(kUUIDContext.data()),
                                kUUIDContext.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // The high nibble of byte 6 becomes 4, so hex digit 12 reads 4; in the dashed form that is index
  // 14.
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0F) | 0x40);  // version 4
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Only the first 16 of the 32 MAC bytes are used, which gives the 32 hex digits of a UUID.
  std::string hex = base::HexEncode({reinterpret_cast<const char*>(mac), 16});
  sodium_memzero(mac, sizeof mac);
  return ValidateHardwareUUID(fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4),
                                          hex.substr(12, 4), hex.substr(16, 4), hex.substr(20)));
}

// A cancelled context fails before anything is read.
base::Result<MacSystemInfo> MachineSystemInfo::ReadSystemInfo(const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ErrInvalidMacSystemInfo);
  std::string machine, kernel_release;
  // uname is called only when either value is unset; values that are set override it.
  if (!sources_.machine || !sources_.kernel_release) {
    struct utsname uts;
    if (::uname(&uts) != 0) return base::Fail(ErrInvalidMacSystemInfo);
    machine = uts.machine;
    kernel_release = uts.release;
  }
  if (sources_.machine) machine = *sources_.machine;
  if (sources_.kernel_release) kernel_release = *sources_.kernel_release;

  std::optional<std::map<std::string, std::string>> os_release;
  // Paths are tried in order. A missing file moves on to the next, any other read error fails, and
  // the first readable file wins even without VERSION_ID.
  for (const auto& path : sources_.os_release) {
    auto text = ReadSmallFile(path);
    if (text) {
      os_release = ParseOsRelease(*text);
      break;
    }
    if (!base::IsNotExist(text.error())) return base::Fail(ErrInvalidMacSystemInfo);
  }
  if (!os_release) return base::Fail(ErrInvalidMacSystemInfo);

  MacSystemInfo info;
  info.OperatingSystem = "linux";
  // operator[] inserts an empty value when VERSION_ID is absent, so SystemValue then receives an
  // empty string.
  PARVEL_ASSIGN_OR_RETURN(info.OperatingSystemVersion, SystemValue((*os_release)["VERSION_ID"]));
  auto build = os_release->find("BUILD_ID");
  PARVEL_ASSIGN_OR_RETURN(
      info.OperatingSystemBuild,
      SystemValue(build != os_release->end() && !Trim(build->second).empty() ? build->second
                                                                             : kernel_release));
  // Virtual machines and containers often have no firmware tables.
  auto product = ReadSmallFile(sources_.dmi_product_name);
  // A missing or unreadable product file is not an error here; it and a blank one both give
  // "unknown".
  std::string model = product && !Trim(*product).empty() ? *product : "unknown";
  PARVEL_ASSIGN_OR_RETURN(info.ModelIdentifier, SystemValue(model));
  // Passes 32 as SystemValue's second argument; the tests expect a 33-character machine name to
  // fail.
  PARVEL_ASSIGN_OR_RETURN(info.Architecture, SystemValue(ArchitectureName(machine), 32));
  return info;
}

}  // namespace parvel::platform::linux_os
