/*
 * Gives the channel's update signing key from an Info.plist dictionary only when every update
 * setting there fits the channel. The environment name and feed URL must match, a signed feed and
 * verification before extraction must be required, and the failure expiration must be 0. The key
 * must then decode from Base64 to exactly kUpdatePublicKeySize bytes. Any missing or different
 * value gives nothing.
 */
#include "app/updates/update_profile.h"

#include "internal/base/encoding.h"

namespace parvel::app::updates {

using platform::linux_os::ConvertsToTrue;
using platform::linux_os::ExactInteger;
using platform::linux_os::PlistValue;

std::optional<std::string> PublicKeyFor(service_client::InAppUpdateChannel channel,
                                        const PlistValue& info) {
  const std::string* environment = info.FindString(kUpdateEnvironmentKey);
  if (environment == nullptr || *environment != service_client::ChannelText(channel)) {
    return std::nullopt;
  }
  const std::string* feed = info.FindString(kFeedURLKey);
  const auto expected_feed = service_client::Feed(channel);
  // When Feed gives nothing for the channel, no dictionary can match.
  if (feed == nullptr || !expected_feed || *feed != *expected_feed) return std::nullopt;
  if (!ConvertsToTrue(info.Find(kRequireSignedFeedKey)) ||
      !ConvertsToTrue(info.Find(kVerifyBeforeExtractionKey)) ||
      ExactInteger(info.Find(kSignedFeedFailureExpirationKey)) != 0) {
    return std::nullopt;
  }
  const std::string* text = info.FindString(kPublicKeyKey);
  if (text == nullptr) return std::nullopt;
  auto key = base::Base64Decode(*text);
  // A key that decodes to 31 or 33 bytes is refused like a missing one.
  if (!key || key->size() != kUpdatePublicKeySize) return std::nullopt;
  return std::move(*key);
}

}  // namespace parvel::app::updates
