// Where the product's releases are published and how their feed is signed:
// the fixed choices that the service's update check and the app's updater
// share, so both read the same feed the same way.
//
// The hosts are fixed in the build. The one opening is the environment
// variable PARVEL_RELEASE_TEST_ORIGIN, for tests: when it is present it must
// be exactly "http://" or "https://" + a loopback host (localhost,
// 127.0.0.0/8, [::1]) + ":" + a port, and that origin then stands for the
// web, release-asset and API hosts, in the requests and in every rule that
// checks an address (scheme and host:port). It can point the checks at this
// machine only. For an https origin, PARVEL_RELEASE_TEST_CA_FILE (PEM) names
// its only CA; without it the system's store decides, which a test CA fails.
#ifndef PARVEL_INTERNAL_UPDATES_RELEASE_FEED_H_
#define PARVEL_INTERNAL_UPDATES_RELEASE_FEED_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::updates {

// The downloads repository (owner/name) whose releases carry the appcasts
// and the disk images, and its numeric identifier, which the release-asset
// host's paths name.
inline constexpr std::string_view kDownloadsRepository = "parvel-app/parvel-desktop-releases";
inline constexpr std::string_view kDownloadsRepositoryID = "781204563";

// The code-hosting service's hosts.
inline constexpr std::string_view kWebHost = "github.com";
inline constexpr std::string_view kReleaseAssetHost = "objects.githubusercontent.com";
inline constexpr std::string_view kAPIHost = "api.github.com";

// The XML namespace of the appcast's extension elements and attributes
// ("channel", "version", "hardwareRequirements", "edSignature").
inline constexpr std::string_view kAppcastNamespace = "https://parvel.com/xml-namespaces/appcast";

// The signature footer that the feed's publishing tool appends:
//   <!-- appcast-signatures:
//   edSignature: <base64 of the 64-byte Ed25519 signature>
//   length: <number of bytes signed, those before the footer>
//   -->
inline constexpr std::string_view kAppcastSignatureMarkerWord = "appcast-signatures";
inline constexpr std::string_view kAppcastSignatureMarkerLine = "<!-- appcast-signatures:\n";
static_assert(kAppcastSignatureMarkerLine.size() == 25);

inline constexpr std::string_view kReleaseTestOriginVariable = "PARVEL_RELEASE_TEST_ORIGIN";
inline constexpr std::string_view kReleaseTestCAFileVariable = "PARVEL_RELEASE_TEST_CA_FILE";

// This build's platform in the release naming ("linux"; "amd64" or
// "arm64"); the architecture is empty on any other processor.
inline constexpr std::string_view kPlatformOS = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kPlatformArch = "amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatformArch = "arm64";
#else
inline constexpr std::string_view kPlatformArch = "";
#endif

// The test origin is present but not a loopback origin.
inline const base::Error ErrInvalidTestOrigin("invalid release test origin");

// The scheme and authorities that requests go to and addresses are checked
// against.
struct ReleaseHosts {
  std::string scheme;         // "https"; the test origin's scheme
  std::string web;            // host, or host:port for the test origin
  std::string release_asset;  // likewise
  std::string api;            // likewise
  // The only CA of an https test origin; empty: the system's store.
  std::string ca_file;

  // scheme "://" web "/" repository "/releases/download/"
  std::string ReleaseDownloadBase(std::string_view repository) const;
};

// The build's hosts, or the test origin's when test_origin is set (see the
// file comment; anything else fails with ErrInvalidTestOrigin).
base::Result<ReleaseHosts> ReleaseHostsFor(std::optional<std::string_view> test_origin,
                                           std::optional<std::string_view> test_ca_file = {});
// The same from this process's environment.
base::Result<ReleaseHosts> CurrentReleaseHosts();

}  // namespace parvel::updates

#endif  // PARVEL_INTERNAL_UPDATES_RELEASE_FEED_H_
