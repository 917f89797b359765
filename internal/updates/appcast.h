// The release feed's appcast: its signature footer and its items, read the
// same way by the service's update check and the app's updater.
//
// An appcast is an RSS document whose last bytes are a signature footer
// (release_feed.h): an Ed25519 signature over every byte before the footer,
// and the number of those bytes. Only the signed bytes are parsed. Element
// and attribute names are resolved against the xmlns declarations in scope,
// so the extension elements are found by namespace and local name whatever
// prefix the feed gives them.
//
// Pure functions; thread-safe.
#ifndef PARVEL_INTERNAL_UPDATES_APPCAST_H_
#define PARVEL_INTERNAL_UPDATES_APPCAST_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace parvel::updates {

inline const base::Error ErrInvalidAppcastResponse("invalid_appcast_response");

// A name after namespace resolution. An unbound prefix stays as the space,
// as it was written; an unprefixed attribute has no namespace.
struct XMLName {
  std::string space;
  std::string local;
  bool operator==(const XMLName&) const = default;
};

struct AppcastAttribute {
  XMLName name;
  std::string value;
};

// An "enclosure" element (in any namespace) with all its attributes, the
// xmlns declarations among them.
struct AppcastEnclosure {
  std::string space;
  std::vector<AppcastAttribute> attributes;
};

// An "item" element (in any namespace): the texts of its extension
// "channel", "version", "displayVersion" and "hardwareRequirements"
// children and its "enclosure" children, in document order; and whether
// it carries the extension markers "delta" and "informationOnly" (an
// element whose text is "false" or "0" marks nothing).
struct AppcastItem {
  std::string space;
  std::vector<std::string> channels;
  std::vector<std::string> versions;
  std::vector<std::string> display_versions;
  std::vector<std::string> hardware_requirements;
  std::vector<AppcastEnclosure> enclosures;
  bool delta = false;
  bool information_only = false;
};

// Strict standard base64 (padded, canonical trailing bits) of exactly size
// bytes: 44 characters for 32 bytes, 88 for 64.
std::optional<std::string> DecodeAppcastBase64(std::string_view text, size_t size);

// The signed bytes of body (everything before the last signature footer)
// when the footer is whole and well formed, its length equals the number of
// bytes before it, and its signature verifies under public_key (32 raw
// bytes) as plain Ed25519. nullopt otherwise. The view points into body.
std::optional<std::string_view> VerifiedAppcastPayload(std::string_view public_key,
                                                       std::string_view body);

// The items of the document's one channel. The payload must be one XML
// document (as xml::Load reads it) whose root is "rss" without a namespace
// with exactly one "channel" child, that one without a namespace; after the
// root only comments and white space may follow. Anything else fails with
// ErrInvalidAppcastResponse.
base::Result<std::vector<AppcastItem>> ParseAppcast(std::string_view payload);

}  // namespace parvel::updates

#endif  // PARVEL_INTERNAL_UPDATES_APPCAST_H_
