// The update profile that every build carries in its Info.plist: the
// channel, the settings the updater must obey, and the Ed25519 key that
// signs the channel's releases.
#ifndef PARVEL_APP_UPDATES_UPDATE_PROFILE_H_
#define PARVEL_APP_UPDATES_UPDATE_PROFILE_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/service-client/wire_records.h"
#include "internal/platform/linux/plist.h"

namespace parvel::app::updates {

inline constexpr std::string_view kUpdateEnvironmentKey = "ParvelUpdateEnvironment";
inline constexpr std::string_view kFeedURLKey = "SUFeedURL";
inline constexpr std::string_view kRequireSignedFeedKey = "SURequireSignedFeed";
inline constexpr std::string_view kVerifyBeforeExtractionKey = "SUVerifyUpdateBeforeExtraction";
inline constexpr std::string_view kSignedFeedFailureExpirationKey =
    "SUSignedFeedFailureExpirationInterval";
inline constexpr std::string_view kPublicKeyKey = "SUPublicEDKey";
inline constexpr size_t kUpdatePublicKeySize = 32;

// The channel's 32-byte update key from an Info.plist dictionary, when
// the profile there is exactly the channel's; nothing otherwise.
std::optional<std::string> PublicKeyFor(service_client::InAppUpdateChannel channel,
                                        const platform::linux_os::PlistValue& info);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_UPDATE_PROFILE_H_
