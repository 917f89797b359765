// Build identity: proof that an app folder on disk is a genuine, unchanged
// build of one update channel and key, named "<version>|<code hash>"; and
// the small readers of a build's update profile.
//
// Nothing is cached: every call reads the bundle's signature and Info.plist
// from disk afresh (another process may replace a bundle at any moment).
// All functions are thread-safe and change nothing on disk.
#ifndef PARVEL_APP_UPDATES_BUILD_IDENTITY_H_
#define PARVEL_APP_UPDATES_BUILD_IDENTITY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "internal/base/error.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/linux/plist.h"

namespace parvel::app::updates {

// The background worker's one refusal: a bundle, file, folder or
// precondition failed its checks. It carries no cause.
inline const base::Error ErrPreflight("preflight");

inline constexpr std::string_view kAppIdentifier = "com.parvel.app";
inline constexpr std::string_view kServiceIdentifier = "com.parvel.app.agent";
inline constexpr std::string_view kSigningTeam = "7QJ2LXK9VD";
inline constexpr std::string_view kServiceBundle = "Contents/Helpers/ParvelService.app";

// The requirement a build's code must satisfy under identifier: the
// anchored chain, the identifier, the team and the Developer ID marker
// (the installer writes the marker clause on a line of its own).
std::string BuildRequirement(std::string_view identifier, bool marker_on_own_line = false);

// The code at path checked statically, nested code included, against
// requirement. The failure says why.
base::Result<platform::SigningInfo> CheckCode(platform::CodeSigning& signing,
                                              const std::string& path,
                                              std::string_view requirement);

// The identity of the app bundle at bundle as a build of channel with the
// 32-byte update key key: "<version>|<40 hexadecimal digits>", the code
// hash being the digest of the very signature that was validated. Fails
// with ErrPreflight for every refusal; the cause goes to a debug line only.
base::Result<std::string> Identity(platform::CodeSigning& signing, const std::string& bundle,
                                   service_client::InAppUpdateChannel channel,
                                   std::string_view key);

// The digest that the bundle's signature names (40 lower-case hexadecimal
// digits), read without validating it; nothing when there is none.
std::optional<std::string> CodeHash(const std::string& bundle);

// The three parts of a version text: three decimal numbers of at most 63
// bits, no sign, no leading zero; nothing otherwise.
std::optional<std::array<int64_t, 3>> VersionParts(std::string_view text);

// The version of an Info.plist dictionary: CFBundleShortVersionString, when
// CFBundleVersion is the same text and it is a version.
std::optional<std::string> Version(const platform::linux_os::PlistValue& info);

// The capability flags of the bundle's Info.plist, each read from disk; an
// unreadable file or a value of the wrong kind reads as the default.
int64_t LayoutVersion(const std::string& bundle);
bool SupportsIdleUpdates(const std::string& bundle);
bool SupportsIndependentUpdates(const std::string& bundle);
std::optional<int64_t> DevInterval(const std::string& bundle);
int64_t CheckPolicyVersion(const std::string& bundle);
int64_t PreparedResumeCompatibility(const std::string& bundle);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_BUILD_IDENTITY_H_
