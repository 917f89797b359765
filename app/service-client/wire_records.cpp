/*
 * Encodes and decodes the service envelopes and their payload records as JSON, builds the client's
 * error values, and derives the release feed and disk image addresses for the in-app updater.
 * DecodeServiceUpdateCheckResult does most of the work: it reads the state first, then the
 * release, and checks the download address against the release download base. It gives an in-app
 * asset only when channel, extension, size and signature are all present and
 * InAppUpdateAsset::Make accepts them. Otherwise it falls back to a plain UpdateAvailable or
 * refuses the answer as incompatible.
 */
#include "app/service-client/wire_records.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json_read.h"
#include "internal/updates/release_feed.h"

namespace parvel::app::service_client {
namespace {

// 512 MiB, that is 536,870,912 bytes; Make refuses larger sizes and sizes below 1.
constexpr int64_t kMaxAssetSize = int64_t{512} * 1024 * 1024;
// The signature must decode to exactly this many bytes.
constexpr size_t kSignatureBytes = 64;

const base::JsonReadRules kRules = base::JsonReadRules::Exact(base::UnknownMembers::kIgnore);

// One JSON object read into a record by kRules.
template <typename T>
base::Status ReadObject(const boost::json::value& value, T& out) {
  // A null would read as "nothing"; a record's answer is an object.
  if (!value.is_object()) return kRules.TypeError("object", value);
  return base::ReadJson(value, out, kRules);
}

template <typename T>
base::Result<T> DecodeObject(std::string_view bytes) {
  // Parses one JSON value from the bytes and reads it into a value-initialised record; a parse or
  // read error is returned as it is.
  PARVEL_ASSIGN_OR_RETURN(boost::json::value value, base::ParseOneJsonValue(bytes));
  T out{};
  PARVEL_RETURN_IF_ERROR(ReadObject(value, out));
  return out;
}

// The update check's answer, read in two steps: the state alone first, as
// no other key is read for the answers without a release.
struct CheckState {
  std::string state;
  static constexpr auto JsonMembers() {
    return base::MemberTable(base::Member("state", &CheckState::state, base::kRequired));
  }
};
// download_url is required. size and ed_signature may be missing, which leads to a plain
// UpdateAvailable rather than an error.
struct CheckAsset {
  std::string download_url;
  std::optional<int64_t> size;
  std::optional<std::string> ed_signature;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("download_url", &CheckAsset::download_url, base::kRequired),
                             Member("size", &CheckAsset::size),
                             Member("ed_signature", &CheckAsset::ed_signature));
  }
};
// environment is optional. Without it, or with a name other than dev, uat or prod, the release is
// offered as a plain UpdateAvailable.
struct CheckAvailable {
  std::string latest_version;
  CheckAsset asset;
  std::optional<std::string> environment;
  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("latest_version", &CheckAvailable::latest_version, base::kRequired),
        Member("asset", &CheckAvailable::asset, base::kRequired),
        Member("environment", &CheckAvailable::environment));
  }
};

// A path that stays where its text says once an HTTP client normalises it:
// no dot segment, plain or percent-encoded, and no escaped "/".
bool PlainPath(std::string_view encoded_path) {
  // Splits the path on '/', decodes %2e or %2E in each segment to '.', and refuses any %2f or %2F.
  // The loop runs while start <= size, so the empty segment after a trailing '/' is checked too.
  // Other escapes stay as text, so "%41" is not decoded.
  size_t start = 0;
  while (start <= encoded_path.size()) {
    size_t end = encoded_path.find('/', start);
    if (end == std::string_view::npos) end = encoded_path.size();
    std::string segment;
    for (size_t i = start; i < end; ++i) {
      const std::string_view rest = encoded_path.substr(i, end - i);
      // rest ends at the segment's '/', so an escape counts only when all three of its characters
      // lie in this segment.
      if (rest.size() >= 3 && rest[0] == '%' && rest[1] == '2') {
        if (rest[2] == 'e' || rest[2] == 'E') {
          segment += '.';
          i += 2;
          continue;
        }
        if (rest[2] == 'f' || rest[2] == 'F') return false;
      }
      segment += encoded_path[i];
    }
    // "/a/%2E%2e/b" gives the segments "", "a", ".." and "b", and is refused.
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The extension of the address's last path component ("dmg" of
// ".../Parvel-1.0.6-arm64.dmg"); empty without one.
std::string PathExtension(const boost::urls::url_view& url) {
  const std::string path = url.path();
  // With no '/', rfind's npos plus one wraps to 0, and the whole path is the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  // A name like ".dmg", whose only dot comes first, has no extension; "a.tar.dmg" gives "dmg".
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::unexpected<ServiceOperationError> Incompatible() {
  return std::unexpected<ServiceOperationError>(ServiceClientError::IncompatibleVersion());
}

}  // namespace

std::string Base64Codec::Encode(std::string_view bytes) { return base::Base64Encode(bytes); }

base::Result<std::string> Base64Codec::Decode(std::string_view text) {
  auto bytes = base::Base64Decode(text);
  // The decoder's own failure is replaced by ErrInvalidBase64.
  if (!bytes) return base::Fail(ErrInvalidBase64);
  return bytes;
}

std::string EncodeServiceRequest(const ServiceRequest& request) { return base::ToJson(request); }
std::string EncodeServiceResponse(const ServiceResponse& response) {
  return base::ToJson(response);
}

base::Result<ServiceRequest> DecodeServiceRequest(std::string_view bytes) {
  return DecodeObject<ServiceRequest>(bytes);
}

base::Result<ServiceResponse> DecodeServiceResponse(std::string_view bytes) {
  return DecodeObject<ServiceResponse>(bytes);
}

base::Result<ServiceUninstallPreparation> DecodeServiceUninstallPreparation(
    std::string_view payload) {
  return DecodeObject<ServiceUninstallPreparation>(payload);
}

ServiceClientError ServiceClientError::Transport(int code, std::string detail) {
  ServiceClientError e(Case::kTransport);
  e.code_ = code;
  e.detail_ = std::move(detail);
  return e;
}

ServiceClientError ServiceClientError::Typed(ServiceError error) {
  ServiceClientError e(Case::kTyped);
  e.error_ = std::move(error);
  return e;
}

ServiceClientError ServiceClientError::Interrupted() {
  return ServiceClientError(Case::kInterrupted);
}
ServiceClientError ServiceClientError::Invalidated() {
  return ServiceClientError(Case::kInvalidated);
}
ServiceClientError ServiceClientError::IncompatibleVersion() {
  return ServiceClientError(Case::kIncompatibleVersion);
}

// Gives text for messages; for example, Transport(3, "Connection interrupted") reads "transport 3:
// Connection interrupted".
std::string ServiceClientError::Text() const {
  switch (case_) {
    case Case::kTransport:
      return "transport " + std::to_string(code_) + ": " + detail_;
    case Case::kTyped:
      return "typed " + error_.code + "/" + error_.recovery;
    case Case::kInterrupted:
      return "interrupted";
    case Case::kInvalidated:
      return "invalidated";
    case Case::kIncompatibleVersion:
      return "incompatible_version";
  }
  // Reached only for a value outside the enumeration.
  return {};
}

base::Result<std::string> ReleaseDownloadBase() {
  // A failure to find the release hosts is returned as it is.
  PARVEL_ASSIGN_OR_RETURN(const updates::ReleaseHosts hosts, updates::CurrentReleaseHosts());
  return hosts.ReleaseDownloadBase(updates::kDownloadsRepository);
}

// The names are exact and lower-case, so any other text, including "Prod", has no channel.
std::optional<InAppUpdateChannel> InAppUpdateChannelFromText(std::string_view text) {
  if (text == "dev") return InAppUpdateChannel::kDev;
  if (text == "uat") return InAppUpdateChannel::kUat;
  if (text == "prod") return InAppUpdateChannel::kProd;
  return std::nullopt;
}

std::string_view ChannelText(InAppUpdateChannel channel) {
  switch (channel) {
    case InAppUpdateChannel::kDev:
      return "dev";
    case InAppUpdateChannel::kUat:
      return "uat";
    case InAppUpdateChannel::kProd:
      return "prod";
  }
  return {};
}

base::Result<std::string> Feed(InAppUpdateChannel channel) {
  PARVEL_ASSIGN_OR_RETURN(std::string feed, ReleaseDownloadBase());
  feed += ChannelText(channel);
  // For kUat this appends "uat-updates/appcast.xml" to the download base.
  feed += "-updates/appcast.xml";
  return feed;
}

base::Result<std::string> DmgURL(InAppUpdateChannel channel, std::string_view version) {
  PARVEL_ASSIGN_OR_RETURN(std::string url, ReleaseDownloadBase());
  // For kProd and version 1.0.6 this appends "prod-v1.0.6/Parvel-1.0.6-", then
  // updates::kPlatformArch, then ".dmg".
  url += ChannelText(channel);
  url += "-v";
  url += version;
  url += "/Parvel-";
  url += version;
  url += "-";
  url += updates::kPlatformArch;
  url += ".dmg";
  return url;
}

std::optional<InAppUpdateAsset> InAppUpdateAsset::Make(InAppUpdateChannel channel,
                                                       std::string version, std::string url,
                                                       int64_t size, std::string_view signature) {
  // The version must be three dot-separated numbers and nothing more: "1.0.6" passes, while
  // "v1.0.6" and "1.0" do not.
  static const RE2 kVersion(R"([0-9]+\.[0-9]+\.[0-9]+)");
  if (!RE2::FullMatch(version, kVersion)) return std::nullopt;
  auto expected_url = DmgURL(channel, version);
  // The address must equal the one built for this channel and version, so an address for another
  // channel, version or architecture is refused.
  if (!expected_url || url != *expected_url) return std::nullopt;
  if (size < 1 || size > kMaxAssetSize) return std::nullopt;
  // The signature text must be base64 that decodes to 64 bytes; the decoded bytes are what the
  // asset keeps.
  auto bytes = base::Base64Decode(signature);
  if (!bytes || bytes->size() != kSignatureBytes) return std::nullopt;
  return InAppUpdateAsset(channel, std::move(version), std::move(url), size, std::move(*bytes));
}

std::expected<ServiceUpdateCheckResult, ServiceOperationError> DecodeServiceUpdateCheckResult(
    std::string_view payload) {
  auto fail = [](base::Error err) {
    return std::unexpected<ServiceOperationError>(std::move(err));
  };
  // The payload is parsed once and read twice: first for the state, then for the release.
  auto value = base::ParseOneJsonValue(payload);
  if (!value) return fail(value.error());
  CheckState state;
  if (auto read = ReadObject(*value, state); !read) return fail(read.error());
  // These two answers return before any release member is read.
  if (state.state == "up_to_date") return UpToDate{};
  if (state.state == "no_compatible_release") return NoCompatibleRelease{};
  // Any other state text gives IncompatibleVersion rather than a JSON error.
  if (state.state != "update_available") return Incompatible();

  CheckAvailable available;
  if (auto read = ReadObject(*value, available); !read) return fail(read.error());
  // parse_uri_reference also accepts relative references; those are stopped below, because the
  // text must start with the release download base.
  auto url = boost::urls::parse_uri_reference(available.asset.download_url);
  if (!url) return fail(base::Error("json: download_url is not an address"));
  // A failure to get the base is reported as IncompatibleVersion, not as its own error.
  auto base_address = ReleaseDownloadBase();
  // The prefix test works on the raw text, so PlainPath is what keeps dot segments or escaped
  // slashes from leading out of the base once an HTTP client normalises the path. Queries and
  // fragments are refused outright.
  if (available.latest_version.empty() || !PlainPath(url->encoded_path()) || !base_address ||
      !available.asset.download_url.starts_with(*base_address) || url->has_query() ||
      url->has_fragment()) {
    return Incompatible();
  }

  const std::optional<InAppUpdateChannel> channel =
      available.environment ? InAppUpdateChannelFromText(*available.environment) : std::nullopt;
  // An environment of "staging", an address ending in ".zip", or a missing size or signature each
  // give a plain UpdateAvailable carrying only the version and the address.
  if (!channel || PathExtension(*url) != "dmg" || !available.asset.size ||
      !available.asset.ed_signature) {
    return UpdateAvailable{std::move(available.latest_version),
                           std::move(available.asset.download_url)};
  }
  auto asset = InAppUpdateAsset::Make(*channel, std::move(available.latest_version),
                                      std::move(available.asset.download_url),
                                      *available.asset.size, *available.asset.ed_signature);
  // With every field present, a failed Make is IncompatibleVersion; one example is a "prod"
  // release whose address was built for another channel.
  if (!asset) return Incompatible();
  return InAppUpdateAvailable{std::move(*asset)};
}

}  // namespace parvel::app::service_client
