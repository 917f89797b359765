/*
 * Answers whether a newer release exists by two routes that fill the same Result. CheckAppcast
 * validates its arguments and fetches the channel's appcast, following at most one redirect and
 * only to a release-asset path. It then verifies the signature with the channel key, parses the
 * items and keeps the highest version whose single enclosure names an exact published download.
 * Check validates the repository and platform, then walks the release list page by page, keeping
 * the highest non-draft, non-prerelease release with an uploaded asset at its exact download
 * address. Both start at no compatible release and let Finish compare the chosen version with the
 * running one.
 */
#include "internal/updates/check.h"

#include <re2/re2.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <string>
#include <vector>

#include "internal/base/json_read.h"
#include "internal/base/record.h"
#include "internal/upgrades/version.h"

namespace parvel::updates {
namespace {

using upgrades::Version;

// Matches one downloads-repository asset path on the release-asset host: the fixed prefix, the
// repository identifier quoted so its characters match literally, and a lower-case hexadecimal
// identifier in 8-4-4-4-12 groups. It is used only with FullMatch, so the whole path must fit.
// Built on first call and never freed, so later calls reuse the compiled pattern.
const RE2& AppcastCDNPath() {
  static const RE2* const pattern =
      new RE2("/github-production-release-asset/" + RE2::QuoteMeta(kDownloadsRepositoryID) +
              "/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  return *pattern;
}

// An owner of 1 to 39 characters starting with a letter or digit, then letters, digits or hyphens,
// and a name of 1 to 100 letters, digits, underscores, dots or hyphens. The pattern admits names
// of only dots, so Check refuses "/." and "/.." endings separately.
const RE2& RepositoryPattern() {
  static const RE2* const pattern =
      new RE2("^[A-Za-z0-9][A-Za-z0-9-]{0,38}/[A-Za-z0-9_.-]{1,100}$");
  return *pattern;
}

// ASCII-only case folding; std::ranges::equal also requires equal lengths, so "HTTP" equals "http"
// but "http" does not equal "https".
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

httpclient::Request Get(std::string url, std::vector<httpclient::Header> headers) {
  httpclient::Request request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  // Every request here caps its body at kMaxResponseBytes; callers check body_state before using
  // the body, and the tests show an over-cap body turning into an invalid-response error.
  request.max_body_bytes = kMaxResponseBytes;
  return request;
}

bool IsRedirect(int status) {
  // Only these five statuses count as redirects; any other status goes straight to the caller's
  // status switch.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the appcast request may follow its one redirect to target: to the
// release-asset host's path of a downloads-repository asset, and nowhere
// else.
// location is the redirect as written, target the same resolved against
// the request's address.
bool AllowedAppcastRedirect(const boost::urls::url_view location,
                            const boost::urls::url_view target, const ReleaseHosts& hosts) {
  // Every condition must hold. The scheme must match hosts.scheme ignoring case, and host and port
  // must equal the release-asset host as encoded text. There must be no user information and no
  // fragment, and the whole resolved path must match AppcastCDNPath. The query is not examined, so
  // a token query on the asset path still passes.
  return EqualFoldASCII(target.scheme(), hosts.scheme) && target.has_authority() &&
         !target.has_userinfo() && target.encoded_host_and_port() == hosts.release_asset &&
         !location.has_fragment() && !target.has_fragment() &&
         // A path written with escapes of its own is refused whatever it
         // decodes to (resolving would already have undone some).
         location.encoded_path().find('%') == boost::core::string_view::npos &&
         RE2::FullMatch(std::string_view(target.encoded_path()), AppcastCDNPath());
}

// The appcast's bytes as the release downloads serve them.
base::Result<std::string> fetchAppcast(const base::Context& ctx, std::string_view environment,
                                       const ReleaseHosts& hosts,
                                       const httpclient::Client& client) {
  // The deadline of kCheckTimeout spans the first request and any followed redirect together.
  auto [check_ctx, cancel] = base::Context::WithTimeout(ctx, kCheckTimeout);
  std::string url = hosts.ReleaseDownloadBase(kDownloadsRepository);
  url += environment;
  // For environment "prod" the address is the downloads base of kDownloadsRepository followed by
  // "prod-updates/appcast.xml".
  url += "-updates/appcast.xml";
  httpclient::Request request =
      Get(url, {{"Accept", "application/rss+xml, application/xml, application/octet-stream"},
                {"User-Agent", std::string(kUserAgent)}});
  auto reply = client.Do(check_ctx, request);
  // An absent reply means no HTTP status arrived, which is kept apart from every status-based
  // error below.
  if (!reply) return base::Fail(ErrRequestFailed);

  // A redirect without Location, or to a refused target, is not followed and falls to the switch,
  // where its 3xx status becomes ErrHostUnavailable.
  if (IsRedirect(reply->status)) {
    if (const auto location = reply->Get("Location")) {
      // Location may be relative, so it is parsed as a reference and resolved against the first
      // address; a bare asset path keeps the appcast's scheme and host.
      auto ref = boost::urls::parse_uri_reference(*location);
      auto from = boost::urls::parse_absolute_uri(url);
      boost::urls::url target;
      if (!ref || !from || !boost::urls::resolve(*from, *ref, target)) {
        return base::Fail(ErrRequestFailed);
      }
      // The raw reference goes along with the resolved target because the escape test must see the
      // path as the server wrote it.
      if (AllowedAppcastRedirect(*ref, target, hosts)) {
        // The same headers go again; none of them names where the request
        // came from.
        request.url = std::string(target.buffer());
        // This is the only extra request; if it redirects again, its status reaches the switch and
        // becomes ErrHostUnavailable.
        reply = client.Do(check_ctx, request);
        if (!reply) return base::Fail(ErrRequestFailed);
      }
    }
  }

  // Statuses are judged the same whether or not a redirect was followed. A 200 with an incomplete
  // body is ErrInvalidAppcastResponse, and every unlisted status, 3xx included, is
  // ErrHostUnavailable.
  switch (reply->status) {
    case 200:
      if (reply->body_state != httpclient::BodyState::kComplete) {
        return base::Fail(ErrInvalidAppcastResponse);
      }
      return std::move(reply->body);
    case 403:
    case 429:
      return base::Fail(ErrAccessDeniedOrRateLimited);
    case 404:
    case 410:
      return base::Fail(ErrAppcastUnavailable);
    default:
      return base::Fail(ErrHostUnavailable);
  }
}

// A decimal signed 64-bit number, with an optional sign.
std::optional<int64_t> ParseInt64(std::string_view s) {
  // std::from_chars accepts only '-', so a leading '+' is dropped first: "+7" gives 7. The whole
  // text must be consumed, so "12x" fails, and empty text fails.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::string* AttributeValue(const AppcastEnclosure& enclosure, std::string_view space,
                                  std::string_view local) {
  for (const AppcastAttribute& a : enclosure.attributes) {
    // An empty space means an attribute with no namespace. The pointer refers into the enclosure
    // and is valid only while it lives.
    if (a.name.space == space && a.name.local == local) return &a.value;
  }
  return nullptr;
}

// The download an enclosure names, when it is a well-formed, signed asset of
// this release at exactly its published address.
std::optional<Asset> asset(const AppcastEnclosure& enclosure, std::string_view environment,
                           std::string_view tag, std::string_view version, std::string_view arch,
                           const ReleaseHosts& hosts) {
  // An enclosure element with a namespace of its own is not the plain enclosure.
  if (!enclosure.space.empty()) return std::nullopt;
  const auto& attrs = enclosure.attributes;
  // A name occurring twice rejects the enclosure. This includes two prefixes bound to one
  // namespace, so an enclosure cannot carry two signatures.
  for (size_t i = 0; i < attrs.size(); ++i) {
    for (size_t j = i + 1; j < attrs.size(); ++j) {
      if (attrs[i].name == attrs[j].name) return std::nullopt;
    }
  }
  const std::string* length_text = AttributeValue(enclosure, "", "length");
  const std::string* signature = AttributeValue(enclosure, kAppcastNamespace, "edSignature");
  const std::string* url = AttributeValue(enclosure, "", "url");
  if (length_text == nullptr || signature == nullptr || url == nullptr) return std::nullopt;
  const std::optional<int64_t> length = ParseInt64(*length_text);
  // The length must be a positive integer, and the signature text must decode to exactly 64 bytes;
  // only the text is kept.
  if (!length || *length <= 0 || !DecodeAppcastBase64(*signature, 64)) return std::nullopt;

  std::string release_base = hosts.ReleaseDownloadBase(kDownloadsRepository);
  release_base += tag;
  release_base += '/';
  const std::string v(version), a(arch);
  // The url must equal base, tag and name character for character. For "prod", "1.4.0" and
  // "arm64", under tag "prod-v1.4.0", the two names are "Parvel-1.4.0-arm64.dmg" and
  // "Parvel-prod-1.4.0-arm64.zip".
  for (const std::string& name :
       {"Parvel-" + v + "-" + a + ".dmg",
        "Parvel-" + std::string(environment) + "-" + v + "-" + a + ".zip"}) {
    if (*url == release_base + name) return Asset{name, *url, *length, *signature};
  }
  return std::nullopt;
}

// Step 9 of both checks: the state of the chosen release, if any.
void Finish(Result& result, const Version& current, const std::optional<Version>& latest) {
  // With nothing chosen, the state set by the caller (kStateNoCompatibleRelease in both checks)
  // stays. Only a strictly lower current version gives an update, so equal versions are up to
  // date.
  if (!latest) return;
  result.state = std::string(current.Less(*latest) ? kStateUpdateAvailable : kStateUpToDate);
}

bool ValidEnvironment(std::string_view environment) {
  // Case-sensitive, so "Prod" is refused.
  return environment == "dev" || environment == "uat" || environment == "prod";
}

// One entry of the release list; keys it does not name are ignored.
struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  int64_t size = 0;
  std::string state;

  // Maps JSON keys to fields for base::ReadJson. The tests show a listed key with a value of the
  // wrong kind, such as a size of 1.5, failing the whole page.
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("name", &ReleaseAsset::name),
                             Member("browser_download_url", &ReleaseAsset::browser_download_url),
                             Member("size", &ReleaseAsset::size),
                             Member("state", &ReleaseAsset::state));
  }
};
// Check skips a release whose draft or prerelease flag is true.
struct Release {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("tag_name", &Release::tag_name), Member("draft", &Release::draft),
        Member("prerelease", &Release::prerelease), Member("assets", &Release::assets));
  }
};

base::Result<std::vector<Release>> DecodeReleases(std::string_view body) {
  // Trimming first lets a body like "\n [ ... ]\n" through, and anything not opening with '[' (an
  // object, null) is refused before parsing.
  body = base::TrimJsonWhitespace(body);
  if (!body.starts_with('[')) return base::Fail(ErrInvalidReleaseResponse);
  auto value = base::ParseOneJsonValue(body);
  if (!value || !value->is_array()) return base::Fail(ErrInvalidReleaseResponse);
  // Each element is read in place into a vector sized to the array; one element that fails to read
  // fails the page.
  std::vector<Release> releases(value->as_array().size());
  for (size_t i = 0; i < releases.size(); ++i) {
    if (!base::ReadJson(value->as_array()[i], releases[i], base::UnknownMembers::kIgnore)) {
      return base::Fail(ErrInvalidReleaseResponse);
    }
  }
  return releases;
}

// One page of the repository's release list.
base::Result<std::vector<Release>> fetchPage(const base::Context& ctx, std::string_view repository,
                                             int page, const ReleaseHosts& hosts,
                                             const httpclient::Client& client) {
  std::string url = hosts.scheme + "://" + hosts.api + "/repos/";
  url += repository;
  // For repository "owner/name" and page 2 this ends in
  // "/repos/owner/name/releases?per_page=100&page=2" on the API host.
  url += "/releases?per_page=" + std::to_string(kReleasePageSize) + "&page=" + std::to_string(page);
  auto reply = client.Do(ctx, Get(url, {{"Accept", "application/vnd.github+json"},
                                        {"X-GitHub-Api-Version", "2022-11-28"},
                                        {"User-Agent", std::string(kUserAgent)}}));
  if (!reply) return base::Fail(ErrRequestFailed);
  // No redirect is followed here, so a 3xx answer becomes ErrHostUnavailable along with every
  // other unlisted status.
  switch (reply->status) {
    case 200:
      if (reply->body_state != httpclient::BodyState::kComplete) {
        return base::Fail(ErrInvalidReleaseResponse);
      }
      return DecodeReleases(reply->body);
    case 401:
    case 404:
      return base::Fail(ErrRepositoryUnavailable);
    case 403:
    case 429:
      return base::Fail(ErrAccessDeniedOrRateLimited);
    default:
      return base::Fail(ErrHostUnavailable);
  }
}

// The asset name the release list publishes for a platform, or nothing for
// a platform it does not serve.
std::optional<std::string> ExpectedAssetName(std::string_view os, std::string_view arch,
                                             const std::string& version) {
  // Only the darwin and windows names carry the version; the linux name is the same for every
  // release.
  if (os == "darwin" && arch == "arm64") return "Parvel-" + version + "-arm64.dmg";
  if (os == "windows" && arch == "amd64") return "Parvel-Control-" + version + "-x64-setup.exe";
  if (os == "linux" && (arch == "amd64" || arch == "arm64")) {
    return "parvel-agent-linux-" + std::string(arch) + ".zip";
  }
  return std::nullopt;
}

// The caller's client, else the shared one, trusting only the test
// origin's CA when it names one.
std::shared_ptr<const httpclient::Client> Transport(const httpclient::Client* transport,
                                                    const ReleaseHosts& hosts) {
  // The caller's client is wrapped in a shared_ptr that owns nothing, so it is never deleted here
  // and must outlive the check.
  if (transport != nullptr) return std::shared_ptr<const httpclient::Client>(std::shared_ptr<void>(), transport);
  std::shared_ptr<httpclient::Client> client = httpclient::DefaultClient();
  if (hosts.ca_file.empty()) return client;
  // With a CA file named, a client is built from a copy of the default options whose ca_file is
  // replaced.
  httpclient::ClientOptions options = client->options();
  options.ca_file = hosts.ca_file;
  return client->WithOptions(std::move(options));
}

}  // namespace

bool ValidAssetURL(std::string_view address, std::string_view repository, std::string_view tag,
                   std::string_view name, const ReleaseHosts& hosts) {
  auto url = boost::urls::parse_absolute_uri(address);
  // Relative addresses fail parsing. Host and port are compared as encoded text, so another
  // spelling of the host or a port other than the one in hosts.web fails.
  if (!url || !EqualFoldASCII(url->scheme(), hosts.scheme) || !url->has_authority() ||
      url->has_userinfo() || url->encoded_host_and_port() != hosts.web || url->has_query() ||
      url->has_fragment()) {
    return false;
  }
  std::string path = "/";
  path += repository;
  path += "/releases/download/";
  path += tag;
  path += '/';
  path += name;
  // Compared after decoding: for "owner/name", tag "v1.2.3" and name "a.zip" the path must be
  // "/owner/name/releases/download/v1.2.3/a.zip".
  return url->path() == path;
}

base::Result<Result> CheckAppcast(const base::Context& ctx, std::string_view environment,
                                  std::string_view public_key, std::string_view current_version,
                                  std::string_view os, std::string_view arch,
                                  const httpclient::Client* transport) {
  // All argument checks come before CurrentReleaseHosts and any request; the key must decode to
  // exactly 32 bytes.
  const std::optional<std::string> key = DecodeAppcastBase64(public_key, 32);
  if (!ValidEnvironment(environment) || !key) return base::Fail(ErrInvalidUpdateProfile);
  const auto current = upgrades::ParseVersion(current_version);
  if (!current) return base::Fail(ErrInvalidCurrentVersion);
  // An empty kPlatformArch marks a build with no release naming, so it is refused even when arch
  // equals it.
  if (os != kPlatformOS || arch != kPlatformArch || arch.empty()) {
    return base::Fail(ErrUnsupportedPlatform);
  }
  const auto hosts = CurrentReleaseHosts();
  if (!hosts) return base::Fail(ErrRequestFailed);
  PARVEL_ASSIGN_OR_RETURN(const std::string body,
                          fetchAppcast(ctx, environment, *hosts, *Transport(transport, *hosts)));
  // Only the verified payload is parsed; bytes outside it never reach ParseAppcast.
  const std::optional<std::string_view> payload = VerifiedAppcastPayload(*key, body);
  if (!payload) return base::Fail(ErrInvalidAppcastSignature);
  PARVEL_ASSIGN_OR_RETURN(const std::vector<AppcastItem> items, ParseAppcast(*payload));

  Result result;
  result.state = std::string(kStateNoCompatibleRelease);
  result.current_version = std::string(current_version);
  result.repository = std::string(kDownloadsRepository);
  result.environment = std::string(environment);
  std::optional<Version> latest;
  for (const AppcastItem& item : items) {
    // An item counts only if it has no namespace, exactly one channel equal to environment, one
    // version and one enclosure.
    if (!item.space.empty() || item.channels.size() != 1 || item.channels[0] != environment ||
        item.versions.size() != 1 || item.enclosures.size() != 1) {
      continue;
    }
    const auto& requirements = item.hardware_requirements;
    // No requirement means any architecture and one must equal arch; two or more skip the item
    // even if identical.
    if (requirements.size() > 1 || (requirements.size() == 1 && requirements[0] != arch)) {
      continue;
    }
    const auto version = upgrades::ParseVersion(item.versions[0]);
    // This runs before the enclosure check, so an equal version keeps the earlier item. A higher
    // item whose download is refused leaves latest unchanged for the items after it.
    if (!version || (latest && !latest->Less(*version))) continue;
    const std::string version_text = version->String();
    // Built from the canonical version text: version "1.4.0" in "prod" gives tag "prod-v1.4.0".
    std::string tag = std::string(environment) + "-v" + version_text;
    auto chosen = asset(item.enclosures[0], environment, tag, version_text, arch, *hosts);
    if (!chosen) continue;
    latest = *version;
    result.latest_version = version_text;
    result.tag = std::move(tag);
    result.asset = std::move(chosen);
  }
  Finish(result, *current, latest);
  return result;
}

base::Result<Result> Check(const base::Context& ctx, std::string_view repository,
                           std::string_view current_version, std::string_view os,
                           std::string_view arch, const httpclient::Client* transport) {
  Result result;
  result.state = std::string(kStateNoCompatibleRelease);
  result.current_version = std::string(current_version);
  result.repository = std::string(repository);
  if (!RE2::FullMatch(repository, RepositoryPattern()) || repository.ends_with("/.") ||
      repository.ends_with("/..")) {
    return base::Fail(ErrInvalidRepository);
  }
  const auto current = upgrades::ParseVersion(current_version);
  if (!current) return base::Fail(ErrInvalidCurrentVersion);
  // The placeholder version only tests whether the platform is served at all.
  if (!ExpectedAssetName(os, arch, "0.0.0")) return base::Fail(ErrUnsupportedPlatform);
  // darwin is spelled macos here, so darwin/arm64 also accepts "parvel-agent-macos-arm64.zip"; on
  // linux this equals the expected name.
  const std::string alternative_name = "parvel-agent-" +
                                       std::string(os == "darwin" ? "macos" : os) + "-" +
                                       std::string(arch) + ".zip";

  const auto hosts = CurrentReleaseHosts();
  if (!hosts) return base::Fail(ErrRequestFailed);
  auto [walk_ctx, cancel] = base::Context::WithTimeout(ctx, kCheckTimeout);
  const auto transport_client = Transport(transport, *hosts);
  const httpclient::Client& client = *transport_client;
  std::optional<Version> latest;
  // Pages are numbered from 1, and at most kMaxReleasePages are read.
  for (int page = 1; page <= kMaxReleasePages; ++page) {
    PARVEL_ASSIGN_OR_RETURN(const std::vector<Release> releases,
                            fetchPage(walk_ctx, repository, page, *hosts, client));
    for (const Release& release : releases) {
      std::string_view version_text = release.tag_name;
      // Only a lower-case 'v' is stripped: "v1.2.3" parses as 1.2.3, while "V2.0.0" reaches
      // ParseVersion unchanged.
      if (version_text.starts_with('v')) version_text.remove_prefix(1);
      const auto version = upgrades::ParseVersion(version_text);
      if (!version || release.draft || release.prerelease) continue;
      // Equal versions keep the earlier release.
      if (latest && !latest->Less(*version)) continue;
      const std::string expected_name = *ExpectedAssetName(os, arch, version->String());
      // The first asset meeting every condition wins and ends the scan of that release.
      for (const ReleaseAsset& a : release.assets) {
        if ((a.name == expected_name || a.name == alternative_name) && a.state == "uploaded" &&
            a.size >= 1 &&
            ValidAssetURL(a.browser_download_url, repository, release.tag_name, a.name, *hosts)) {
          latest = *version;
          result.latest_version = version->String();
          result.tag = release.tag_name;
          // The release list carries no signature, so the asset's signature is empty.
          result.asset = Asset{a.name, a.browser_download_url, a.size, ""};
          break;
        }
      }
    }
    // A page shorter than kReleasePageSize, even an empty one, is the last. After kMaxReleasePages
    // full pages the walk fails even if a release was already chosen.
    if (releases.size() < static_cast<size_t>(kReleasePageSize)) {
      Finish(result, *current, latest);
      return result;
    }
  }
  return base::Fail(ErrReleasePageLimit);
}

}  // namespace parvel::updates
