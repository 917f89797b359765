/*
 * Implements the --check-updates command and the Info.plist reading behind it. ReadBundleInfo
 * finds an executable's bundle and loads its plist; ReadUpdateProfile and ServiceVersionFor each
 * start from it. PackagedUpdateCheckFor builds on both to return a closure that runs the appcast
 * check. RunUpdateCommand parses the flags, picks a repository release check or that closure, runs
 * it once with a background context, and writes the result only after it succeeded.
 */
#include "cmd/parvel-service/update_command.h"

#include <algorithm>

#include "cmd/parvel-service/settings.h"
#include "internal/installation/managed_installation.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/plist.h"
#include "internal/updates/check.h"
#include "internal/upgrades/version.h"

namespace parvel::service {
namespace {

constexpr std::string_view kUpdateUsage =
    "usage: ParvelService --check-updates [--repository owner/repo]\n";
// A channel is at most four characters, the longest of "dev", "uat" and "prod"; a key is at most
// 44, the length of standard base64 for 32 bytes with its padding.
constexpr size_t kMaxChannelLength = 4;
constexpr size_t kMaxKeyLength = 44;

// The flag help, printed before the one-line usage on every usage error that goes through
// usage_error.
void PrintFlagUsage(std::FILE* err) {
  std::fputs(
      "Usage of ParvelService --check-updates:\n"
      "  -repository string\n"
      "    \tpublic GitHub owner/repository for diagnostics\n",
      err);
}

// The Info.plist of the bundle the executable belongs to, when it reads as
// a dictionary.
std::optional<platform::linux_os::PlistValue> ReadBundleInfo(const std::string& executable) {
  const auto bundle = installation::BundleOfExecutable(executable);
  if (!bundle) return std::nullopt;
  auto plist = platform::linux_os::ReadPlist(*bundle + "/Contents/Info.plist");
  // A plist that parses but whose root is not a dictionary counts as no bundle info, so each
  // reader takes its fallback.
  if (!plist || plist->AsDictionary() == nullptr) return std::nullopt;
  return std::move(*plist);
}

// A string value that converts to ASCII whole, NUL included as a failure,
// in at most max characters.
std::optional<std::string> ASCIIValue(const platform::linux_os::PlistValue& info,
                                      std::string_view key, size_t max) {
  // A missing key and a value of another type both give no string. The size test counts bytes; c >
  // 0 refuses an embedded NUL and c < 0x80 refuses every byte of a multibyte UTF-8 letter, so
  // "dév" fails.
  const std::string* value = info.FindString(key);
  if (value == nullptr || value->size() > max ||
      !std::ranges::all_of(*value, [](unsigned char c) { return c > 0 && c < 0x80; })) {
    return std::nullopt;
  }
  return *value;
}

// An empty path when the running executable's own path cannot be read.
std::string Executable() {
  auto self = installation::SelfExecutablePath();
  return self ? *self : std::string();
}

}  // namespace

// False outside a bundle; otherwise the bundle itself is judged.
bool ReadManagedDistribution(const std::string& executable) {
  const auto bundle = installation::BundleOfExecutable(executable);
  return bundle && installation::ManagedInstallation::IsManaged(*bundle);
}

std::optional<UpdateProfile> ReadUpdateProfile(const std::string& executable) {
  // A managed installation has no profile, whatever its plist declares.
  if (ReadManagedDistribution(executable)) return std::nullopt;
  const auto info = ReadBundleInfo(executable);
  if (!info) return std::nullopt;
  const std::string* identifier = info->FindString("CFBundleIdentifier");
  // The identifier must match exactly, so a bundle with another identifier or none yields no
  // profile.
  if (identifier == nullptr || *identifier != kServiceBundleIdentifier) return std::nullopt;
  auto channel = ASCIIValue(*info, "ParvelUpdateEnvironment", kMaxChannelLength);
  auto key = ASCIIValue(*info, "SUPublicEDKey", kMaxKeyLength);
  // Both values must pass; only their length and characters are judged here, their content in
  // PackagedUpdateCheckFor.
  if (!channel || !key) return std::nullopt;
  return UpdateProfile{std::move(*channel), std::move(*key)};
}

std::string ServiceVersionFor(const std::string& executable) {
  const auto info = ReadBundleInfo(executable);
  if (!info) return std::string(kServiceVersion);
  const std::string* short_version = info->FindString("CFBundleShortVersionString");
  const std::string* version = info->FindString("CFBundleVersion");
  // Both texts must be present and equal: "1.0.6" with "1.0.7" falls back to the compiled-in
  // version.
  if (short_version == nullptr || version == nullptr || *short_version != *version) {
    return std::string(kServiceVersion);
  }
  const auto parsed = upgrades::ParseVersion(*version);
  // Printing the parsed version back keeps only canonical text: "1.0.06" and "1.0" either fail to
  // parse or print differently, so both fall back.
  if (!parsed || parsed->String() != *version) return std::string(kServiceVersion);
  return *version;
}

std::string ServiceVersion() { return ServiceVersionFor(Executable()); }

UpdateCheck PackagedUpdateCheckFor(const std::string& executable) {
  std::optional<UpdateProfile> profile = ReadUpdateProfile(executable);
  if (!profile) return nullptr;
  const std::string& channel = profile->channel;
  // Only exact lowercase names pass, so a declared "Prod" has a profile but no check. The key must
  // be exactly 44 characters and decode strictly to 32 bytes, so a 43-character key or one with
  // trailing bits is refused here.
  if ((channel != "dev" && channel != "uat" && channel != "prod") ||
      profile->public_key.size() != kMaxKeyLength ||
      !updates::DecodeAppcastBase64(profile->public_key, 32)) {
    return nullptr;
  }
  // The profile and the version are captured by value when the check is built, so running the
  // closure reads no plist.
  return [profile = std::move(*profile),
          version = ServiceVersionFor(executable)](const base::Context& ctx) {
    return updates::CheckAppcast(ctx, profile.channel, profile.public_key, version,
                                 updates::kPlatformOS, updates::kPlatformArch);
  };
}

UpdateCheck PackagedUpdateCheck() { return PackagedUpdateCheckFor(Executable()); }

bool IsUpdateCommandLine(const std::vector<std::string>& args) {
  return !args.empty() && args[0] == "--check-updates";
}

UpdateCommandResult RunUpdateCommand(const std::vector<std::string>& args, std::FILE* out,
                                     std::FILE* err) {
  return RunUpdateCommand(args, out, err, [] { return PackagedUpdateCheck(); });
}

UpdateCommandResult RunUpdateCommand(const std::vector<std::string>& args, std::FILE* out,
                                     std::FILE* err, const std::function<UpdateCheck()>& packaged) {
  if (!IsUpdateCommandLine(args)) return {false, 0};
  // Prints the message if there is one, then the flag help and the usage line, all on err, and
  // ends with status 2; "-h" and "-help" pass an empty message so only the help is printed.
  auto usage_error = [&](const std::string& message) {
    if (!message.empty()) std::fprintf(err, "%s\n", message.c_str());
    PrintFlagUsage(err);
    std::fputs(kUpdateUsage.data(), err);
    return UpdateCommandResult{true, 2};
  };

  // Options in the style of Go's flag package: "-repository" or
  // "--repository", the value after "=" or as the next argument; the first
  // plain argument (or "--") ends the options.
  std::optional<std::string> repository;
  // Index 0 is "--check-updates" itself, so options start at 1; i outlives the loop so leftover
  // arguments can be found.
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with "-" is plain and ends the options.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes are stripped; a third dash or a name starting with "=" is a syntax error.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return usage_error("bad flag syntax: " + a);
    std::optional<std::string> value;
    // "-repository=" gives a present but empty value, while "-repository" alone takes the next
    // argument.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "help" || name == "h") return usage_error("");
    if (name != "repository") return usage_error("flag provided but not defined: -" + name);
    if (!value) {
      // {"--check-updates", "--repository"} fails here, since the flag is the last argument.
      if (i + 1 >= args.size()) return usage_error("flag needs an argument: -" + name);
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    repository = std::move(value);
  }
  // Leftover plain arguments print only the usage line, without a message or the flag help.
  if (i < args.size()) {
    std::fputs(kUpdateUsage.data(), err);
    return {true, 2};
  }

  UpdateCheck check;
  if (repository) {
    // The bundle's profile plays no part here.
    check = [&repository](const base::Context& ctx) {
      return updates::Check(ctx, *repository, ServiceVersion(), updates::kPlatformOS,
                            updates::kPlatformArch);
    };
  } else {
    // The packaged check is built only when no repository is given, so a bundle without a usable
    // profile never stops a repository check.
    check = packaged();
    if (!check) {
      std::fputs("update check: update_profile_unavailable\n", err);
      return {true, 1};
    }
  }
  auto result = check(base::Context::Background());
  if (!result) {
    std::fprintf(err, "update check: %s\n", result.error().Text().c_str());
    return {true, 1};
  }
  const std::string json = updates::ToIndentedJson(*result) + "\n";
  // A short write or a failed flush gives status 1 with nothing on err; only the check's own
  // errors are printed.
  if (std::fwrite(json.data(), 1, json.size(), out) != json.size() || std::fflush(out) != 0) {
    return {true, 1};
  }
  return {true, 0};
}

}  // namespace parvel::service
