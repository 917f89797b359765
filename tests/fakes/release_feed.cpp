/*
 * Builds signed appcast feeds and serves them through a ReleaseServer. A FeedKey owns a temporary
 * directory holding its private key as key.der. It runs openssl to make the key, derive the raw
 * 32-byte public key and sign, and the directory is removed with its last owner. Appcast writes
 * rss text from FeedItems, SignAppcast signs those exact bytes and appends the footer, and
 * ReleaseFeed builds the exact targets the checks request.
 */
#include "tests/fakes/release_feed.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/updates/release_feed.h"

namespace parvel::fakes {
namespace {

// DER prefixes of an Ed25519 key in PKCS#8 and of its public key.
constexpr std::string_view kPrivateKeyPrefix = "302e020100300506032b657004220420";
// openssl's public-key DER is accepted only at this size, and its last 32 bytes are taken as the
// raw key.
constexpr size_t kPublicKeyDERSize = 44;

// A process-wide counter names each signing input file, so concurrent Sign calls on one key use
// different files.
std::string Unique() {
  static std::atomic<int> n{0};
  return std::to_string(n++);
}

// Escapes only &, <, > and ". That covers element text and attribute values written in double
// quotes.
std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

FeedKey::~FeedKey() {
  if (!dir_.empty()) (void)base::RemoveAll(dir_);
}

// Exchanging leaves the source's dir_ empty, so its destructor removes nothing and the directory
// keeps a single owner.
FeedKey::FeedKey(FeedKey&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), public_key_(std::move(other.public_key_)) {}

FeedKey& FeedKey::operator=(FeedKey&& other) noexcept {
  if (this != &other) {
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
    dir_ = std::exchange(other.dir_, {});
    public_key_ = std::move(other.public_key_);
  }
  return *this;
}

base::Result<FeedKey> FeedKey::Generate() {
  FeedKey key;
  // The directory is made before openssl runs, and the key.der written into it is the file Sign
  // reads later.
  PARVEL_ASSIGN_OR_RETURN(key.dir_, base::MakeTempDir("parvel-feed-key"));
  const std::string der = key.dir_ + "/key.der";
  PARVEL_RETURN_IF_ERROR(
      RunOpenssl({"genpkey", "-algorithm", "ed25519", "-outform", "DER", "-out", der}));
  PARVEL_ASSIGN_OR_RETURN(std::string pub, RunOpenssl({"pkey", "-in", der, "-inform", "DER", "-pubout",
                                                    "-outform", "DER"}));
  if (pub.size() != kPublicKeyDERSize) return base::Fail("openssl: unexpected public key");
  key.public_key_ = pub.substr(pub.size() - 32);
  return key;
}

base::Result<FeedKey> FeedKey::FromKeyFile(const std::string& path) {
  PARVEL_ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, 1024));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.size() != 128) return base::Fail("malformed key file: " + path);
  FeedKey key;
  PARVEL_ASSIGN_OR_RETURN(key.dir_, base::MakeTempDir("parvel-feed-key"));
  // Only the seed half is used, prefixed to form the PKCS#8 DER. The public key is derived again
  // by openssl, not read from the file.
  PARVEL_ASSIGN_OR_RETURN(std::string der,
                          base::HexDecode(std::string(kPrivateKeyPrefix) + text.substr(0, 64)));
  PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(key.dir_ + "/key.der", der));
  PARVEL_ASSIGN_OR_RETURN(std::string pub, RunOpenssl({"pkey", "-in", key.dir_ + "/key.der", "-inform",
                                                    "DER", "-pubout", "-outform", "DER"}));
  if (pub.size() != kPublicKeyDERSize) return base::Fail("openssl: unexpected public key");
  key.public_key_ = pub.substr(pub.size() - 32);
  return key;
}

std::string FeedKey::PublicKeyBase64() const { return base::Base64Encode(public_key_); }

base::Result<std::string> FeedKey::Sign(std::string_view bytes) const {
  const std::string in = dir_ + "/in-" + Unique();
  PARVEL_RETURN_IF_ERROR(base::WriteFileAtomic(in, bytes, {.mode = 0600, .sync_dir = false}));
  // -rawin signs the bytes themselves, giving a plain Ed25519 signature. The input file is removed
  // whatever the outcome, and an openssl error is returned as is.
  auto signature = RunOpenssl(
      {"pkeyutl", "-sign", "-rawin", "-inkey", dir_ + "/key.der", "-keyform", "DER", "-in", in});
  (void)base::RemoveAll(in);
  if (signature && signature->size() != 64) return base::Fail("openssl: unexpected signature");
  return signature;
}

// The base64 signature and the signed length follow the marker line, and the footer ends with -->.
std::string AppcastFooter(std::string_view signature, size_t length) {
  return fmt::format("{}edSignature: {}\nlength: {}\n-->\n", updates::kAppcastSignatureMarkerLine,
                     base::Base64Encode(signature), length);
}

base::Result<std::string> SignAppcast(const FeedKey& key, std::string_view xml) {
  PARVEL_ASSIGN_OR_RETURN(const std::string signature, key.Sign(xml));
  // The signature and the length both cover exactly the xml bytes that precede the footer.
  return std::string(xml) + AppcastFooter(signature, xml.size());
}

std::string Appcast(const std::vector<FeedItem>& items) {
  std::string xml = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<rss version=\"2.0\" xmlns:sparkle=\"{}\">\n<channel>\n<title>Parvel</title>\n",
      updates::kAppcastNamespace);
  for (const FeedItem& item : items) {
    xml += "<item>\n";
    // channel, version, hardware requirements, length and ed_signature go in unescaped;
    // display_version, delta and url are escaped.
    if (!item.channel.empty()) xml += "  <sparkle:channel>" + item.channel + "</sparkle:channel>\n";
    if (!item.version.empty()) xml += "  <sparkle:version>" + item.version + "</sparkle:version>\n";
    if (!item.display_version.empty()) {
      xml += "  <sparkle:displayVersion>" + XMLEscape(item.display_version) +
             "</sparkle:displayVersion>\n";
    }
    for (const std::string& r : item.hardware_requirements) {
      xml += "  <sparkle:hardwareRequirements>" + r + "</sparkle:hardwareRequirements>\n";
    }
    if (!item.delta.empty()) xml += "  <sparkle:delta>" + XMLEscape(item.delta) + "</sparkle:delta>\n";
    if (item.information_only) xml += "  <sparkle:informationOnly/>\n";
    xml += "  <enclosure";
    if (!item.url.empty()) xml += " url=\"" + XMLEscape(item.url) + "\"";
    if (!item.length.empty()) xml += " length=\"" + item.length + "\"";
    if (!item.ed_signature.empty()) xml += " sparkle:edSignature=\"" + item.ed_signature + "\"";
    if (!item.extra_attributes.empty()) xml += " " + item.extra_attributes;
    // type is always the last attribute, after any extra_attributes.
    xml += " type=\"application/octet-stream\"/>\n</item>\n";
  }
  xml += "</channel>\n</rss>\n";
  return xml;
}

std::string AssetURL(std::string_view origin, std::string_view repository, std::string_view tag,
                     std::string_view name) {
  return fmt::format("{}/{}/releases/download/{}/{}", origin, repository, tag, name);
}

base::Result<std::unique_ptr<ReleaseFeed>> ReleaseFeed::Start() {
  std::unique_ptr<ReleaseFeed> feed(new ReleaseFeed());
  PARVEL_ASSIGN_OR_RETURN(feed->server_, ReleaseServer::Start());
  return feed;
}

std::string ReleaseFeed::AppcastPath(std::string_view environment) {
  // For environment "prod" the target is
  // /<kDownloadsRepository>/releases/download/prod-updates/appcast.xml.
  return fmt::format("/{}/releases/download/{}-updates/appcast.xml", updates::kDownloadsRepository,
                     environment);
}

std::string ReleaseFeed::ReleasesPath(std::string_view repository, int page) {
  // The query belongs to the target, since the server matches it exactly. Page 2 gives
  // ?per_page=100&page=2.
  return fmt::format("/repos/{}/releases?per_page=100&page={}", repository, page);
}

}  // namespace parvel::fakes
