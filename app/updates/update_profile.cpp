#include "app/updates/update_profile.h"

#include "internal/base/encoding.h"

namespace parvel::app::updates {
namespace {

using platform::linux_os::PlistValue;

// A Boolean key holds true: the Boolean itself or the number 1.
bool ConvertsToTrue(const PlistValue* value) {
  if (value == nullptr) return false;
  if (auto flag = value->AsBoolean()) return *flag;
  if (auto integer = value->AsInteger()) return *integer == 1;
  if (auto real = value->AsReal()) return *real == 1.0;
  return false;
}

bool ConvertsToZero(const PlistValue* value) {
  if (value == nullptr) return false;
  if (auto integer = value->AsInteger()) return *integer == 0;
  if (auto real = value->AsReal()) return *real == 0.0;
  if (auto flag = value->AsBoolean()) return !*flag;
  return false;
}

}  // namespace

std::optional<std::string> PublicKeyFor(service_client::InAppUpdateChannel channel,
                                        const PlistValue& info) {
  const std::string* environment = info.FindString(kUpdateEnvironmentKey);
  if (environment == nullptr || *environment != service_client::ChannelText(channel)) {
    return std::nullopt;
  }
  const std::string* feed = info.FindString(kFeedURLKey);
  const auto expected_feed = service_client::Feed(channel);
  if (feed == nullptr || !expected_feed || *feed != *expected_feed) return std::nullopt;
  if (!ConvertsToTrue(info.Find(kRequireSignedFeedKey)) ||
      !ConvertsToTrue(info.Find(kVerifyBeforeExtractionKey)) ||
      !ConvertsToZero(info.Find(kSignedFeedFailureExpirationKey))) {
    return std::nullopt;
  }
  const std::string* text = info.FindString(kPublicKeyKey);
  if (text == nullptr) return std::nullopt;
  auto key = base::Base64Decode(*text);
  if (!key || key->size() != kUpdatePublicKeySize) return std::nullopt;
  return std::move(*key);
}

}  // namespace parvel::app::updates
