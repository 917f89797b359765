/*
 * Validates the reporter's command line and turns it into exactly one IPC call. Run refuses a null
 * client first, then calls parseArguments, which itself requires canonicalPullRequestURL; only
 * after both pass does Run serialize the request and call the client once. An error inside the
 * reply takes precedence over its payload, and a payload that IndentJSON cannot re-indent becomes
 * ErrInvalidResponse. No state is kept between calls apart from the pattern, which is built once
 * on first use.
 */
#include "internal/outcomehelper/outcomehelper.h"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdint>
#include <limits>

#include "internal/base/json_indent.h"
#include "internal/base/json_writer.h"
#include "internal/contracts/github_host.h"

namespace parvel::outcomehelper {
namespace {

// These caps are checked without any parsing: one for the whole address, and one for owner plus
// "/" plus repository (for example, 128 + 1 + 126 = 255 passes).
constexpr size_t kMaxAddressBytes = 512;
constexpr size_t kMaxRepositoryBytes = 255;
constexpr std::string_view kConnectorFlag = "--connector";
constexpr std::string_view kURLFlag = "--url";

// Groups: owner, repository, number.
const RE2& canonicalPullRequestPath() {
  // As a function-local static, the pattern is compiled once, on the first call. The owner starts
  // with a letter or digit and has at most 128 characters, the repository has 1 to 126, and the
  // number has no leading zero, so "0" and "042" fail here.
  static const RE2 pattern(
      "^/([A-Za-z0-9][A-Za-z0-9.-]{0,127})/([A-Za-z0-9_.-]{1,126})/pull/([1-9][0-9]*)$");
  return pattern;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool canonicalPullRequestURL(std::string_view address) {
  // Whitespace at either end is refused before the URL parser ever sees the text.
  if (address.empty() || address.size() > kMaxAddressBytes || IsBlank(address.front()) ||
      IsBlank(address.back())) {
    return false;
  }
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return false;
  const boost::urls::url_view& url = *parsed;
  if (url.scheme() != "https" || !url.has_authority() || url.has_port() ||
      url.encoded_host() != contracts::GitHubWebHost()) {
    return false;
  }
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
  std::string owner, repository, number;
  const std::string path(url.encoded_path());
  // encoded_path keeps percent-escapes as written, and '%' is in neither character class, so
  // "o%2Dx" fails here.
  if (!RE2::FullMatch(path, canonicalPullRequestPath(), &owner, &repository, &number)) {
    return false;
  }
  if (owner.size() + 1 + repository.size() > kMaxRepositoryBytes) return false;
  uint64_t value = 0;
  // "9223372036854775808" fits in uint64 but exceeds the int64 maximum and is refused; twenty
  // nines overflow uint64 itself, so from_chars reports an error.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size() ||
      value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  // Any other spelling of the same pull request is refused.
  const std::string rebuilt = "https://" + std::string(contracts::GitHubWebHost()) + "/" + owner +
                              "/" + repository + "/pull/" + number;
  return rebuilt == address;
}

std::optional<std::map<std::string, std::string, std::less<>>> parseArguments(
    std::span<const std::string> arguments) {
  // The verb must be followed by two flag/value pairs at indexes 1-2 and 3-4, so i + 1 in the loop
  // never goes past the end.
  if (arguments.size() != 5 || arguments[0] != "pr") return std::nullopt;
  std::map<std::string, std::string, std::less<>> flags;
  for (size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& flag = arguments[i];
    const std::string& value = arguments[i + 1];
    if ((flag != kConnectorFlag && flag != kURLFlag) || value.empty()) return std::nullopt;
    // emplace fails on a repeated flag. With only two allowed names and no repeats, both flags are
    // present afterwards, so the at() calls below cannot throw.
    if (!flags.emplace(flag, value).second) return std::nullopt;
  }
  const std::string& connector = flags.at(std::string(kConnectorFlag));
  if (connector != "codex" && connector != "claude_code") return std::nullopt;
  if (!canonicalPullRequestURL(flags.at(std::string(kURLFlag)))) return std::nullopt;
  return flags;
}

base::Result<std::string> Run(const base::Context& ctx, std::span<const std::string> arguments,
                              Client* client) {
  // The client is checked before the arguments, so a null client reports ErrNoTransport even when
  // the command line is malformed.
  if (client == nullptr) return base::Fail(ErrNoTransport);
  auto flags = parseArguments(arguments);
  if (!flags) return base::Fail(ErrUsage);

  // find cannot return end here, because parseArguments only returns a map that holds both flags.
  const contracts::PullRequestOutcomeRequest request{
      .connector_id = flags->find(kConnectorFlag)->second,
      .pr_url = flags->find(kURLFlag)->second,
  };
  base::JsonWriter payload;
  contracts::WriteJson(payload, request);
  PARVEL_ASSIGN_OR_RETURN(contracts::IpcResponse reply,
                          client->Call(ctx, kOperation, payload.str()));
  // A reply that carries an error is reported as "<code>: <recovery>", and its payload is not
  // looked at.
  if (reply.error) {
    return base::Fail(base::Error(reply.error->code + ": " + reply.error->recovery));
  }
  // Empty text, cut-off JSON and two JSON values in a row are all rejected here, and each is
  // reported as ErrInvalidResponse.
  auto text = base::IndentJSON(reply.payload, "  ");
  if (!text) return base::Fail(ErrInvalidResponse);
  *text += '\n';
  return std::move(*text);
}

}  // namespace parvel::outcomehelper
