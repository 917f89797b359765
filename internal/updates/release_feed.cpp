/*
 * Turns an optional test origin into the scheme and authorities that update requests use. With no
 * origin it returns the build's fixed https hosts; otherwise it returns a strictly checked
 * loopback origin that stands for all three hosts. LoopbackOrigin parses the text with Boost.URL
 * and accepts only a bare http or https loopback authority with an explicit port. ReleaseHostsFor
 * then slices the scheme and authority out of the original text, and CurrentReleaseHosts feeds it
 * from the two environment variables.
 */
#include "internal/updates/release_feed.h"

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>

namespace parvel::updates {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "http://" or "https://" + loopback host + ":" + port and nothing else: no user
// information, path, query or fragment, and an address in its plain form.
bool LoopbackOrigin(std::string_view text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority() || url->has_userinfo() ||
      !url->encoded_path().empty() || url->has_query() || url->has_fragment()) {
    return false;
  }
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4:
      // Any address whose first byte is 127 is accepted, for example 127.9.0.3.
      if (url->host_ipv4_address().to_bytes()[0] != 127) return false;
      break;
    case boost::urls::host_type::ipv6:
      // Only ::1 itself, not an IPv4-mapped address.
      if (url->encoded_host() != "[::1]") return false;
      break;
    case boost::urls::host_type::name:
      if (url->encoded_host() != "localhost") return false;
      break;
    default:
      return false;
  }
  // A port of 1 to 65535, written without leading zeros.
  const std::string_view port = url->port();
  unsigned value = 0;
  // A first digit of '0' rejects both port 0 and padded forms like "080", and from_chars reports
  // an out-of-range error for ports too long for unsigned.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return url->has_port() && AllDigits(port) && port[0] != '0' && ec == std::errc() &&
         end == port.data() + port.size() && value <= 65535;
}

}  // namespace

std::string ReleaseHosts::ReleaseDownloadBase(std::string_view repository) const {
  std::string base = scheme + "://" + web + "/";
  base += repository;
  base += "/releases/download/";
  return base;
}

base::Result<ReleaseHosts> ReleaseHostsFor(std::optional<std::string_view> test_origin,
                                           std::optional<std::string_view> test_ca_file) {
  if (!test_origin) {
    return ReleaseHosts{"https", std::string(kWebHost), std::string(kReleaseAssetHost),
                        std::string(kAPIHost), ""};
  }
  if (!LoopbackOrigin(*test_origin)) return base::Fail(ErrInvalidTestOrigin);
  const size_t colon = test_origin->find(':');
  const std::string scheme(test_origin->substr(0, colon));
  const std::string authority(test_origin->substr(colon + 3));
  std::string ca_file;
  // For an http origin a given CA file is dropped, leaving ca_file empty.
  if (scheme == "https" && test_ca_file) ca_file = std::string(*test_ca_file);
  return ReleaseHosts{scheme, authority, authority, authority, std::move(ca_file)};
}

base::Result<ReleaseHosts> CurrentReleaseHosts() {
  const char* origin = std::getenv(std::string(kReleaseTestOriginVariable).c_str());
  if (origin == nullptr) return ReleaseHostsFor(std::nullopt);
  const char* ca_file = std::getenv(std::string(kReleaseTestCAFileVariable).c_str());
  // An empty CA variable counts as unset, so the system's store decides.
  return ReleaseHostsFor(std::string_view(origin), ca_file == nullptr || ca_file[0] == '\0'
                                                       ? std::nullopt
                                                       : std::optional<std::string_view>(ca_file));
}

}  // namespace parvel::updates
