/*
 * Establishes that a bundle on disk is a signed, unchanged build of one channel and key, and reads
 * the build's capability flags. Identity runs its checks in order: a link check, a static
 * signature check of the app and its nested service against BuildRequirement, then the two
 * Info.plists, the profile key, the versions and the code hash. Every refusal passes through
 * Refuse, which writes the cause to stderr and returns only ErrPreflight. The flag readers each
 * reread Info.plist through Flag and map a missing or wrong-kind value to a default.
 */
#include "app/updates/build_identity.h"

#include <cstdio>
#include <limits>

#include "app/updates/update_profile.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/platform/linux/code_signature.h"
#include "internal/upgrades/version.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

using platform::linux_os::ConvertsToTrue;
using platform::linux_os::ExactInteger;
using platform::linux_os::HasText;
using platform::linux_os::IntegerTypeCode;
using platform::linux_os::PlistValue;

constexpr size_t kCodeHashDigits = 40;

// Which check refused, for whoever debugs it; callers see only preflight.
base::Error Refuse(std::string_view cause) {
  // %.*s bounds the output, because a string_view need not end in a NUL.
  std::fprintf(stderr, "com.parvel.app BackgroundUpdates debug: identity refused: %.*s\n",
               static_cast<int>(cause.size()), cause.data());
  return ErrPreflight;
}

bool IsCodeHash(std::string_view text) {
  // Only lower-case digits pass: an upper-case or 39-character digest is refused.
  return text.size() == kCodeHashDigits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The bundle's Info.plist as a dictionary, or nothing.
std::optional<PlistValue> ReadInfo(const std::string& bundle) {
  auto info = platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist"));
  // A plist whose root is not a dictionary counts as unreadable.
  if (!info || info->AsDictionary() == nullptr) return std::nullopt;
  return std::move(*info);
}

// The returned pointer points into holder, so the caller must keep holder alive while it uses the
// result.
const PlistValue* Flag(const std::string& bundle, std::string_view key,
                       std::optional<PlistValue>& holder) {
  holder = ReadInfo(bundle);
  return holder ? holder->Find(key) : nullptr;
}

}  // namespace

std::string BuildRequirement(std::string_view identifier, bool marker_on_own_line) {
  std::string text = "anchor apple generic and identifier \"";
  text += identifier;
  text += "\" and certificate leaf[subject.OU] = \"";
  text += kSigningTeam;
  // The flag changes only the separator before the marker clause, a newline or a space; the rest
  // of the text stays the same.
  text += marker_on_own_line ? "\"\n" : "\" ";
  text += "and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
  return text;
}

base::Result<platform::SigningInfo> CheckCode(platform::CodeSigning& signing,
                                              const std::string& path,
                                              std::string_view requirement) {
  // The requirement is parsed before the bundle is touched, so a malformed requirement fails
  // without reading any signature.
  PARVEL_ASSIGN_OR_RETURN(const platform::CodeRequirement parsed,
                          platform::CodeRequirement::Parse(requirement));
  PARVEL_ASSIGN_OR_RETURN(platform::SigningInfo info, signing.CheckStaticCode(path));
  if (!parsed.IsSatisfiedBy(info)) {
    return base::Fail(base::Error("code does not satisfy its requirement: " + path));
  }
  return info;
}

base::Result<std::string> Identity(platform::CodeSigning& signing, const std::string& bundle,
                                   service_client::InAppUpdateChannel channel,
                                   std::string_view key) {
  const std::string service = base::JoinPath(bundle, kServiceBundle);
  // Refused before anything is read: a bundle reached through a link.
  if (!update_transaction::ResolvesToItself(bundle) ||
      !update_transaction::ResolvesToItself(service)) {
    return base::Fail(Refuse("a symbolic link on the path"));
  }
  auto app_code = CheckCode(signing, bundle, BuildRequirement(kAppIdentifier));
  if (!app_code) return base::Fail(Refuse(app_code.error().Text()));
  auto service_code = CheckCode(signing, service, BuildRequirement(kServiceIdentifier));
  if (!service_code) return base::Fail(Refuse(service_code.error().Text()));

  const std::optional<PlistValue> app_info = ReadInfo(bundle);
  const std::optional<PlistValue> service_info = ReadInfo(service);
  if (!app_info || !service_info) return base::Fail(Refuse("Info.plist unreadable"));
  if (!ConvertsToTrue(app_info->Find("ParvelSupportsBackgroundUpdates")) ||
      ExactInteger(app_info->Find("ParvelBackgroundUpdateCompatibility")) != 1) {
    return base::Fail(Refuse("no background-update support"));
  }
  const std::optional<std::string> profile_key = PublicKeyFor(channel, *app_info);
  if (!profile_key || *profile_key != key) return base::Fail(Refuse("profile or key differs"));
  const std::optional<std::string> version = Version(*app_info);
  // A service plist with no valid version yields nothing, which never equals the app's version, so
  // it is refused.
  if (!version || Version(*service_info) != version) {
    return base::Fail(Refuse("version missing or differs from the service's"));
  }
  if (!HasText(*service_info, kUpdateEnvironmentKey, service_client::ChannelText(channel)) ||
      !HasText(*service_info, kPublicKeyKey, base::Base64Encode(key))) {
    return base::Fail(Refuse("service profile differs"));
  }
  if (!IsCodeHash(app_code->digest)) return base::Fail(Refuse("no code hash"));
  // For example "1.0.5|" followed by the 40-digit digest taken from the signature that CheckCode
  // just validated.
  return *version + "|" + app_code->digest;
}

std::optional<std::string> CodeHash(const std::string& bundle) {
  // The digest is read without validating the signature. Unlike Identity, this proves nothing
  // about the code.
  auto digest = platform::linux_os::CodeDigest(bundle);
  if (!digest || !IsCodeHash(*digest)) return std::nullopt;
  return std::move(*digest);
}

std::optional<std::array<int64_t, 3>> VersionParts(std::string_view text) {
  auto parsed = upgrades::ParseVersion(text);
  if (!parsed) return std::nullopt;
  // The parsed parts are compared as uint64_t. Anything above the int64_t maximum would turn
  // negative on the cast, so it is refused.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (parsed->major > kMax || parsed->minor > kMax || parsed->patch > kMax) return std::nullopt;
  return std::array<int64_t, 3>{static_cast<int64_t>(parsed->major),
                                static_cast<int64_t>(parsed->minor),
                                static_cast<int64_t>(parsed->patch)};
}

std::optional<std::string> Version(const PlistValue& info) {
  const std::string* short_version = info.FindString("CFBundleShortVersionString");
  // Both keys must hold the same text, such as "1.0.5" and "1.0.5". A separate build number under
  // CFBundleVersion makes the version nothing.
  if (short_version == nullptr || !HasText(info, "CFBundleVersion", *short_version) ||
      !VersionParts(*short_version)) {
    return std::nullopt;
  }
  return *short_version;
}

int64_t LayoutVersion(const std::string& bundle) {
  std::optional<PlistValue> info;
  // An absent flag or an unreadable plist gives 0.
  return IntegerTypeCode(Flag(bundle, "ParvelBackgroundUpdateLayoutVersion", info)).value_or(0);
}

bool SupportsIdleUpdates(const std::string& bundle) {
  std::optional<PlistValue> info;
  return ConvertsToTrue(Flag(bundle, "ParvelSupportsIdleBackgroundUpdates", info));
}

bool SupportsIndependentUpdates(const std::string& bundle) {
  std::optional<PlistValue> info;
  return ConvertsToTrue(Flag(bundle, "ParvelSupportsIndependentBackgroundUpdates", info));
}

std::optional<int64_t> DevInterval(const std::string& bundle) {
  std::optional<PlistValue> info;
  // Unlike the readers around it, this one answers nothing rather than a default when the value is
  // absent.
  return ExactInteger(Flag(bundle, "ParvelDEVUpdateCheckInterval", info));
}

int64_t CheckPolicyVersion(const std::string& bundle) {
  std::optional<PlistValue> info;
  return ExactInteger(Flag(bundle, "ParvelUpdateCheckPolicyVersion", info)).value_or(0);
}

int64_t PreparedResumeCompatibility(const std::string& bundle) {
  std::optional<PlistValue> info;
  return ExactInteger(Flag(bundle, "ParvelPreparedUpdateResumeCompatibility", info)).value_or(0);
}

}  // namespace parvel::app::updates
