/*
 * Decides whether an installed app bundle and its nested service bundle are a build the installer
 * may finish a background update with. Both bundles must resolve to themselves and pass the code
 * check against the installer requirement. Their Info.plist dictionaries must agree on channel,
 * identifiers, update flags, feed, update key and versions. The result bundles the channel, the
 * decoded key and a build identity taken from the app's validated signature digest.
 */
#include "app/updates/installer_payload.h"

#include "app/updates/build_identity.h"
#include "app/updates/update_profile.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "update-transaction/workspace.h"

namespace parvel::app::updates {
namespace {

using platform::linux_os::ConvertsToTrue;
using platform::linux_os::ExactInteger;
using platform::linux_os::HasText;
using platform::linux_os::IntegerTypeCode;
using platform::linux_os::PlistValue;
using service_client::InAppUpdateChannel;

// The same requirement form serves the app and its service, differing only in the identifier.
std::string InstallerRequirement(std::string_view identifier) {
  return BuildRequirement(identifier, /*marker_on_own_line=*/true);
}

}  // namespace

bool VerifyParvel(platform::CodeSigning& signing, const std::string& bundle) {
  return CheckCode(signing, bundle, InstallerRequirement(kAppIdentifier)).has_value();
}

base::Result<PlistValue> Information(const std::string& bundle) {
  PARVEL_ASSIGN_OR_RETURN(PlistValue info,
                          platform::linux_os::ReadPlist(base::JoinPath(bundle, "Contents/Info.plist")));
  if (info.AsDictionary() == nullptr) return base::Fail(ErrUpdateRecoveryRequired);
  return info;
}

base::Result<VerifiedInstallerUpdate> VerifiedInstallerUpdateOf(platform::CodeSigning& signing,
                                                                 const std::string& app) {
  // Every refusal here is the same error, so a caller cannot tell which check failed.
  const auto refuse = [] { return base::Fail(ErrUpdateRecoveryRequired); };
  const std::string service = base::JoinPath(app, kServiceBundle);
  if (!update_transaction::ResolvesToItself(app) ||
      !update_transaction::ResolvesToItself(service)) {
    return refuse();
  }
  auto app_code = CheckCode(signing, app, InstallerRequirement(kAppIdentifier));
  if (!app_code) return refuse();
  if (!CheckCode(signing, service, InstallerRequirement(kServiceIdentifier))) return refuse();
  // Read or parse errors from Information pass through unchanged rather than as refusals.
  PARVEL_ASSIGN_OR_RETURN(const PlistValue app_info, Information(app));
  PARVEL_ASSIGN_OR_RETURN(const PlistValue service_info, Information(service));

  const std::string* environment = app_info.FindString(kUpdateEnvironmentKey);
  const auto channel =
      environment == nullptr ? std::nullopt : service_client::InAppUpdateChannelFromText(*environment);
  // A missing or unknown environment leaves channel empty, which equals neither value and is
  // refused, so from here environment is non-null.
  if (channel != InAppUpdateChannel::kDev && channel != InAppUpdateChannel::kUat) return refuse();
  if (!HasText(app_info, "CFBundleIdentifier", kAppIdentifier) ||
      !HasText(service_info, "CFBundleIdentifier", kServiceIdentifier) ||
      !ConvertsToTrue(app_info.Find("ParvelSupportsBackgroundUpdates")) ||
      IntegerTypeCode(app_info.Find("ParvelBackgroundUpdateCompatibility")) != 1) {
    return refuse();
  }
  const auto feed = service_client::Feed(*channel);
  // The feed URL must be exactly the channel's feed, signed feeds and verification before
  // extraction must be on, and the signed-feed failure expiration must be exactly 0.
  if (!feed || !HasText(app_info, kFeedURLKey, *feed) ||
      !ConvertsToTrue(app_info.Find(kRequireSignedFeedKey)) ||
      !ConvertsToTrue(app_info.Find(kVerifyBeforeExtractionKey)) ||
      ExactInteger(app_info.Find(kSignedFeedFailureExpirationKey)) != 0) {
    return refuse();
  }
  const std::string* key_text = app_info.FindString(kPublicKeyKey);
  if (key_text == nullptr) return refuse();
  auto key = base::Base64Decode(*key_text);
  // The key text must decode to exactly kUpdatePublicKeySize bytes, and the service must carry the
  // same environment and byte-identical key text, not just an equivalent encoding.
  if (!key || key->size() != kUpdatePublicKeySize) return refuse();
  if (!HasText(service_info, kUpdateEnvironmentKey, *environment) ||
      !HasText(service_info, kPublicKeyKey, *key_text)) {
    return refuse();
  }
  const std::string* version = app_info.FindString("CFBundleVersion");
  // All four version strings must be equal and must parse into version parts.
  if (version == nullptr || !HasText(app_info, "CFBundleShortVersionString", *version) ||
      !HasText(service_info, "CFBundleVersion", *version) ||
      !HasText(service_info, "CFBundleShortVersionString", *version) ||
      !VersionParts(*version)) {
    return refuse();
  }
  // The hash of the signature just validated, never one read afresh.
  if (app_code->digest.size() != 40) return refuse();
  // The identity joins version and digest, e.g. "1.0.6|" followed by the 40 digest characters.
  return VerifiedInstallerUpdate{*channel, std::move(*key), *version + "|" + app_code->digest};
}

base::Result<std::string> InstallerUpdateIdentity(platform::CodeSigning& signing,
                                                  const std::string& app) {
  PARVEL_ASSIGN_OR_RETURN(VerifiedInstallerUpdate update, VerifiedInstallerUpdateOf(signing, app));
  return std::move(update.build);
}

}  // namespace parvel::app::updates
