// A fake of the release downloads and the release list, on loopback: what
// the update checks fetch when PARVEL_RELEASE_TEST_ORIGIN points here.
//
// It answers GET requests by their exact target (path and query) with the
// reply a test set for it, 404 otherwise, and records every request (a
// ReleaseServer without a site). Feeds
// are signed by openssl, independently of the product's own Ed25519 code.
//
//   auto feed = fakes::ReleaseFeed::Start();
//   auto key = fakes::FeedKey::Generate();
//   feed->Serve(fakes::ReleaseFeed::AppcastPath("prod"),
//               {200, {}, *fakes::SignAppcast(*key, fakes::Appcast({...}))});
//   setenv("PARVEL_RELEASE_TEST_ORIGIN", feed->Origin().c_str(), 1);
#ifndef PARVEL_TESTS_FAKES_RELEASE_FEED_H_
#define PARVEL_TESTS_FAKES_RELEASE_FEED_H_

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tests/fakes/release_server.h"

namespace parvel::fakes {

// An Ed25519 key that openssl made and signs with.
class FeedKey {
 public:
  static base::Result<FeedKey> Generate();
  // A key file of the build: hex of the 32-byte seed, then of the public key.
  static base::Result<FeedKey> FromKeyFile(const std::string& path);
  FeedKey(FeedKey&& other) noexcept;
  FeedKey& operator=(FeedKey&& other) noexcept;
  ~FeedKey();

  // The raw public key as openssl derives it, and in standard base64.
  const std::string& PublicKey() const { return public_key_; }
  std::string PublicKeyBase64() const;
  // A plain Ed25519 signature (64 bytes) of bytes, made by openssl.
  base::Result<std::string> Sign(std::string_view bytes) const;

 private:
  FeedKey() = default;
  std::string dir_;  // holds key.der, the key in PKCS#8
  std::string public_key_;
};

// xml followed by the signature footer over it.
base::Result<std::string> SignAppcast(const FeedKey& key, std::string_view xml);
// The footer of a signature (64 bytes) over length bytes.
std::string AppcastFooter(std::string_view signature, size_t length);

// One appcast item; an empty member leaves its element or attribute out.
struct FeedItem {
  std::string channel;
  std::string version;
  std::string display_version;
  std::vector<std::string> hardware_requirements;
  // Extension elements "delta" (its text) and an empty "informationOnly".
  std::string delta;
  bool information_only = false;
  std::string url;
  std::string length = "1048576";
  // Standard base64 of 64 bytes.
  std::string ed_signature = std::string(86, 'A') + "==";
  // More enclosure attributes, written as they stand.
  std::string extra_attributes;
};
// An "rss" document of one channel with items, its extension elements
// under the prefix "sparkle".
std::string Appcast(const std::vector<FeedItem>& items);
// The published address of a release asset.
std::string AssetURL(std::string_view origin, std::string_view repository, std::string_view tag,
                     std::string_view name);

class ReleaseFeed {
 public:
  static base::Result<std::unique_ptr<ReleaseFeed>> Start();

  // "http://127.0.0.1:<port>", the value for PARVEL_RELEASE_TEST_ORIGIN.
  std::string Origin() const { return server_->Origin(); }

  // What GET target answers from now on; anything else gets 404.
  void Serve(const std::string& target, Reply reply) { server_->Serve(target, std::move(reply)); }
  void Clear() { server_->Clear(); }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }

  // The targets the checks ask for.
  static std::string AppcastPath(std::string_view environment);
  static std::string ReleasesPath(std::string_view repository, int page);

 private:
  ReleaseFeed() = default;

  std::unique_ptr<ReleaseServer> server_;
};

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_RELEASE_FEED_H_
