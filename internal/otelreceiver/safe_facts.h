// The safe-fact wire format: the attributes under keys that begin
// "parvel.safe." that describe a tool outcome (family, operation, status,
// counts, a pull request...), their vocabulary and value rules, and the
// value tests that the fact producers share with the re-validation:
// canonicalPullRequestURL, safePRTitle, the repository and token patterns.
//
// Pure functions over read-only tables; safe for any number of callers.
#ifndef PARVEL_INTERNAL_OTELRECEIVER_SAFE_FACTS_H_
#define PARVEL_INTERNAL_OTELRECEIVER_SAFE_FACTS_H_

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/contracts/github_host.h"
#include "opentelemetry/proto/common/v1/common.pb.h"

namespace parvel::otelreceiver {

using opentelemetry::proto::common::v1::AnyValue;
using opentelemetry::proto::common::v1::KeyValue;

// GitHub's web host, the only host of a pull-request URL.
using contracts::GitHubWebHost;

inline constexpr std::string_view kSafeFactPrefix = "parvel.safe.";
// The resource attribute naming the product that sent the data; not a fact.
inline constexpr std::string_view kSafeProductKey = "parvel.safe.product";

// True for the 26 fact keys ("parvel.safe.version" ... "parvel.safe.extension").
bool safeToolWireKey(std::string_view key);

// A string value of 1 to 512 bytes, valid UTF-8, without characters below
// U+0020 or U+007F.
bool safeToolWireValue(const AnyValue* value);

// Size of the protobuf encoding of a KeyValueList holding facts.
size_t encodedKeyValueListSize(std::span<const KeyValue* const> facts);

// True when the facts of one attribute list form a valid fact record: at
// most 4,096 bytes encoded, no key twice, and (when there are any) version
// "1", a family with one of its operations, a status, and every optional
// fact allowed for the family and in its form. No facts at all pass.
bool validateSafeToolWire(std::span<const KeyValue* const> facts);

// "^[A-Za-z0-9][A-Za-z0-9.-]{0,127}/[A-Za-z0-9_.-]{1,126}$": owner/repository.
const RE2& safeRepositoryPattern();
// The pattern of a token fact ("provider", "resource_type", "resource_id",
// "package_manager", "package_name", "package_version", "language",
// "extension"; the name without "parvel.safe."), or null for another name.
const RE2* safeFactTokenPattern(std::string_view field);

struct PullRequestURL {
  std::string repository;  // owner/repository
  int64_t number = 0;      // greater than 0
  std::string url;         // https://<GitHub web host>/<repository>/pull/<number>
};

// Accepts an https URL (scheme in any letter case) of exactly the GitHub web
// host, without port or user information, whose escaped path is
// /owner/repository/pull/number; query and fragment are dropped from the
// canonical URL.
std::optional<PullRequestURL> canonicalPullRequestURL(std::string_view raw);

// 1 to 512 bytes of valid UTF-8, no white space at either end, no character
// below U+0020 and no U+007F.
bool safePRTitle(std::string_view title);

// A canonical unsigned decimal of at most `bits` bits (no sign, no leading
// zero, no spaces); with positive, "0" fails.
bool canonicalUint(std::string_view value, int bits, bool positive);
// A canonical signed 32-bit decimal ("-1" passes; "+1", "01" and "-0" fail).
bool canonicalInt32(std::string_view value);

}  // namespace parvel::otelreceiver

#endif  // PARVEL_INTERNAL_OTELRECEIVER_SAFE_FACTS_H_
