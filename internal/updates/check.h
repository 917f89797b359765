// Whether a newer release of the product exists.
//
// CheckAppcast reads the update channel's signed appcast from the release
// downloads, verifies its signature footer with the update profile's public
// key, and picks the highest release of the channel for this platform whose
// download address is exactly where releases are published. Check walks
// the release list of a public repository instead (for diagnostics). Both
// answer the same Result.
//
// Every failure is one of the errors below, whose text is the whole
// message; a failed check's Result is meaningless. Nothing is retried or
// cached. A check keeps no state, so concurrent checks are independent; it
// runs on the caller's thread within the caller's context and within
// kCheckTimeout of its own.
#ifndef PARVEL_INTERNAL_UPDATES_CHECK_H_
#define PARVEL_INTERNAL_UPDATES_CHECK_H_

#include <chrono>
#include <cstddef>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpclient/client.h"
#include "internal/updates/appcast.h"
#include "internal/updates/release_feed.h"
#include "internal/updates/result.h"

namespace parvel::updates {

inline const base::Error ErrInvalidUpdateProfile("invalid_update_profile");
inline const base::Error ErrInvalidCurrentVersion("invalid_current_version");
inline const base::Error ErrUnsupportedPlatform("unsupported_platform");
inline const base::Error ErrInvalidRepository("invalid_repository");
// No answer: the request could not be built or sent, or the test origin is
// not a loopback origin.
inline const base::Error ErrRequestFailed("request_failed");
inline const base::Error ErrAccessDeniedOrRateLimited("github_access_denied_or_rate_limited");
inline const base::Error ErrAppcastUnavailable("appcast_unavailable");
inline const base::Error ErrRepositoryUnavailable("repository_unavailable");
inline const base::Error ErrHostUnavailable("github_unavailable");
// (ErrInvalidAppcastResponse is in appcast.h.)
inline const base::Error ErrInvalidAppcastSignature("invalid_appcast_signature");
inline const base::Error ErrInvalidReleaseResponse("invalid_release_response");
inline const base::Error ErrReleasePageLimit("release_page_limit");

inline constexpr size_t kMaxResponseBytes = 4 << 20;
inline constexpr std::chrono::seconds kCheckTimeout{15};
inline constexpr int kReleasePageSize = 100;
inline constexpr int kMaxReleasePages = 10;
inline constexpr std::string_view kUserAgent = "Parvel-Release-Checker";

// The appcast check of one update channel ("dev", "uat" or "prod") with the
// channel's public key (standard base64 of 32 bytes), for the platform this
// program was built for (kPlatformOS, kPlatformArch). transport null: the
// default client.
base::Result<Result> CheckAppcast(const base::Context& ctx, std::string_view environment,
                                  std::string_view public_key, std::string_view current_version,
                                  std::string_view os, std::string_view arch,
                                  const httpclient::Client* transport = nullptr);

// The release-list check of repository ("owner/name") for one of the
// platforms the release list publishes: darwin/arm64, windows/amd64,
// linux/amd64, linux/arm64.
base::Result<Result> Check(const base::Context& ctx, std::string_view repository,
                           std::string_view current_version, std::string_view os,
                           std::string_view arch, const httpclient::Client* transport = nullptr);

// Whether address is exactly the published download of name in the
// release tag of repository: scheme and web host of hosts, no port beyond
// theirs, no user information, query or fragment, and the path
// "/<repository>/releases/download/<tag>/<name>".
bool ValidAssetURL(std::string_view address, std::string_view repository, std::string_view tag,
                   std::string_view name, const ReleaseHosts& hosts);

}  // namespace parvel::updates

#endif  // PARVEL_INTERNAL_UPDATES_CHECK_H_
