/*
 * Exercises Prepare against a fake release feed that PARVEL_RELEASE_TEST_ORIGIN points the release
 * hosts at, with bodies signed by a freshly generated key. The fixture publishes a body as the dev
 * channel's 1.0.6 image, replaces the image check with one that always passes, and counts work
 * folders left in its temp folder. The cases cover progress steps, refused statuses and sizes, the
 * one-redirect rule, cancellation and network failure, bodies from a raw socket peer, and the
 * sweep of stale folders.
 */
#include "app/updates/in_app_update_download.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/scoped_env.h"
#include "internal/httpserver/server.h"
#include "internal/platform/fake/extracting_disk_images.h"
#include "tests/fakes/release_feed.h"

namespace parvel::app::updates {
namespace {

using service_client::InAppUpdateAsset;
using service_client::InAppUpdateChannel;

// The repository segment must equal the downloads repository ID in the asset-path rule, or no
// redirect to these paths would be followed.
constexpr char kAssetID[] = "/github-production-release-asset/781204563/";
constexpr char kUUID[] = "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6";

// Deterministic bytes that vary with position, so a single flipped byte changes what the signature
// covers.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-download");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    auto feed = fakes::ReleaseFeed::Start();
    ASSERT_TRUE(feed);
    feed_ = std::move(*feed);
    // Points the release hosts at the fake feed for the whole test.
    origin_.emplace("PARVEL_RELEASE_TEST_ORIGIN", feed_->Origin());
    auto key = fakes::FeedKey::Generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    // Its registry lives under tmp_, so TearDown removes it with everything else.
    images_ = std::make_unique<platform::fake::ExtractingDiskImages>(
        platform::fake::ExtractingOptions{.registry = tmp_ + "/registry"});
  }
  void TearDown() override { ASSERT_TRUE(base::RemoveAll(tmp_)); }

  // The asset of body as published, its path served by reply.
  InAppUpdateAsset Publish(const std::string& body, fakes::Reply reply, int64_t size = -1) {
    // The signature always covers body, but size can differ from it so that a wrong announced
    // length can be published.
    auto url = service_client::DmgURL(InAppUpdateChannel::kDev, "1.0.6");
    EXPECT_TRUE(url);
    auto signature = key_->Sign(body);
    EXPECT_TRUE(signature);
    feed_->Serve(std::string(boost::urls::parse_uri(*url)->encoded_path()), std::move(reply));
    auto asset = InAppUpdateAsset::Make(
        InAppUpdateChannel::kDev, "1.0.6", *url,
        size >= 0 ? size : static_cast<int64_t>(body.size()),
        base::Base64Encode(*signature));
    EXPECT_TRUE(asset);
    return *asset;
  }

  base::Result<std::shared_ptr<VerifiedInAppUpdate>> Run(const InAppUpdateAsset& asset,
                                                         const base::Context& ctx =
                                                             base::Context::Background()) {
    progress_.clear();
    return Prepare(ctx, asset, key_->PublicKey(),
                   [this](std::optional<double> f) { progress_.push_back(f); }, Options());
  }

  // The image check passes: these images are plain bytes.
  DownloadOptions Options() {
    // The image check always passes, because these bodies are plain bytes, not disk images.
    return {.check_image = [](const base::Context&, const std::string&, const InAppUpdateAsset&,
                              std::string_view) { return base::Ok(); },
            .temp_dir = tmp_,
            .images = images_.get()};
  }

  // The work folders left in the temp folder.
  int Leftovers() {
    int n = 0;
    // Counts entries by the work-folder prefix, so a folder a failed run leaves behind would show
    // up here.
    DIR* d = ::opendir(tmp_.c_str());
    while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with("Parvel-update-");
    ::closedir(d);
    return n;
  }

  std::string tmp_;
  std::unique_ptr<fakes::ReleaseFeed> feed_;
  std::optional<base::ScopedEnv> origin_;
  std::optional<fakes::FeedKey> key_;
  std::unique_ptr<platform::DiskImages> images_;
  std::vector<std::optional<double>> progress_;
};

TEST_F(DownloadTest, ProvenFileAndProgressPerHalfMebibyte) {
  struct Case {
    size_t size;
    std::vector<std::optional<double>> progress;
  };
  // Traces: at 1000000 bytes only block 8 ends on 524288; at 65536 the single block is no multiple
  // of it; at 1048576 blocks 8 and 16 report 0.5 and 1.0. Each case ends with nullopt from Finish.
  for (const Case& c : {Case{1000000, {0.524288, std::nullopt}},
                        Case{65536, {std::nullopt}},
                        Case{1048576, {0.5, 1.0, std::nullopt}}}) {
    SCOPED_TRACE(c.size);
    const std::string body = Bytes(c.size);
    auto update = Run(Publish(body, {200, {}, body}));
    ASSERT_TRUE(update) << update.error().Text();
    EXPECT_EQ(progress_, c.progress);
    EXPECT_EQ(*base::ReadFileNoFollow((*update)->archive()), body);
    EXPECT_EQ(base::BaseName((*update)->archive()), "Parvel.dmg");
    const std::string folder = (*update)->directory();
    // Only the live update's folder remains.
    EXPECT_EQ(Leftovers(), 1);
    auto requests = feed_->Requests();
    ASSERT_FALSE(requests.empty());
    bool identity = false;
    for (const auto& h : requests.back().headers) {
      identity |= h.name == "Accept-Encoding" && h.value == "identity";
    }
    EXPECT_TRUE(identity);
    // Dropping the last holder deletes the folder.
    update->reset();
    EXPECT_FALSE(*base::Exists(folder));
  }
}

TEST_F(DownloadTest, RefusedAnswersAndBodies) {
  const std::string body = Bytes(200000);
  std::string flipped = body;
  // Same length, one bit changed: only the signature check can catch it.
  flipped[1234] ^= 1;
  struct Case {
    const char* name;
    fakes::Reply reply;
    InAppUpdateError expected;
    int64_t size = -1;
  };
  // The statuses fail in Head, the longer body in Body, the shorter one in Finish, and the flipped
  // byte in VerifySignedFile; each failure drops the update and its folder.
  const Case cases[] = {
      {"206", {206, {}, body}, InAppUpdateError::kInvalidResponse},
      {"203", {203, {}, body}, InAppUpdateError::kInvalidResponse},
      {"404", {404, {}, body}, InAppUpdateError::kInvalidResponse},
      {"one byte longer", {200, {}, body + "x"}, InAppUpdateError::kInvalidResponse},
      {"one byte shorter", {200, {}, body.substr(1)}, InAppUpdateError::kInvalidResponse},
      {"flipped byte", {200, {}, flipped}, InAppUpdateError::kUnverifiedArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto update = Run(Publish(body, c.reply, c.size));
    ASSERT_FALSE(update);
    EXPECT_EQ(InAppUpdateErrorOf(update.error()), c.expected) << update.error().Text();
    EXPECT_EQ(Leftovers(), 0);
  }
}

TEST_F(DownloadTest, OneRedirectToAReleaseAssetPath) {
  const std::string body = Bytes(70000);
  const std::string host = feed_->Origin().substr(7);
  const std::string port = host.substr(host.find(':') + 1);
  const std::string good = std::string(kAssetID) + kUUID;
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  };
  // Wraps to 1 so the neighbouring port stays valid.
  std::string other_port = std::to_string(std::stoi(port) == 65535 ? 1 : std::stoi(port) + 1);
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // "relative" is resolved against the asset URL, "other scheme" fails because the feed is plain
  // http, and "second hop" reaches a target that redirects again, which is never followed.
  const Case cases[] = {
      {"with a query", "http://" + host + good + "?sig=a%2Fb&x=1", true},
      {"relative", good + "?q", true},
      {"other port", "http://127.0.0.1:" + other_port + good, false},
      {"user info", "http://u@" + host + good, false},
      {"fragment", "http://" + host + good + "#f", false},
      {"other scheme", "https://" + host + good, false},
      {"upper-case UUID", "http://" + host + "/github-production-release-asset/781204563/" +
                              upper.substr(upper.rfind('/') + 1), false},
      {"other repository", "http://" + host + "/github-production-release-asset/1/" + kUUID,
       false},
      {"extra segment", "http://" + host + good + "/x", false},
      {"second hop", "http://" + host + std::string(kAssetID) +
                         "11111111-2222-4333-8444-555555555555", false},
  };
  // The second hop's target redirects once more, to a path that would pass.
  feed_->Serve(std::string(kAssetID) + "11111111-2222-4333-8444-555555555555",
               {302, {{"Location", good}}, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The good paths answer 200 each round, so only the redirect rule decides the outcome.
    feed_->Serve(good, {200, {}, body});
    feed_->Serve(good + "?sig=a%2Fb&x=1", {200, {}, body});
    feed_->Serve(good + "?q", {200, {}, body});
    auto asset = Publish(body, {302, {{"Location", c.location}}, "moved"});
    auto update = Run(asset);
    if (c.followed) {
      ASSERT_TRUE(update) << update.error().Text();
      EXPECT_EQ(*base::ReadFileNoFollow((*update)->archive()), body);
    } else {
      ASSERT_FALSE(update);
      EXPECT_EQ(InAppUpdateErrorOf(update.error()), InAppUpdateError::kInvalidResponse)
          << update.error().Text();
    }
  }
  EXPECT_EQ(Leftovers(), 0);
}

TEST_F(DownloadTest, NetworkErrorsAndCancellation) {
  // 2 MiB: the first progress report, at 524288 bytes, cancels, and the Cancelled check before the
  // next block's write fails with ErrCanceled.
  const std::string body = Bytes(4 * 524288);
  auto asset = Publish(body, {200, {}, body});

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto update = Prepare(ctx, asset, key_->PublicKey(),
                        [&, cancel = cancel](std::optional<double>) { cancel(); }, Options());
  ASSERT_FALSE(update);
  EXPECT_TRUE(base::Is(update.error(), base::ErrCanceled)) << update.error().Text();
  EXPECT_EQ(Leftovers(), 0);

  // Without a check of its own the build's runs: these bytes are no image.
  auto unchecked = Prepare(base::Context::Background(), asset, key_->PublicKey(), {},
                           {.temp_dir = tmp_, .images = images_.get()});
  ASSERT_FALSE(unchecked);
  EXPECT_TRUE(InAppUpdateErrorOf(unchecked.error())) << unchecked.error().Text();
  EXPECT_EQ(Leftovers(), 0);

  // The image check's verdict is the download's.
  auto rejected = Prepare(base::Context::Background(), asset, key_->PublicKey(), {},
                          {.check_image = [](const base::Context&, const std::string& archive,
                                             const InAppUpdateAsset&, std::string_view) {
                             EXPECT_TRUE(base::IsRegularFileNoFollow(archive));
                             return base::Status(base::Fail(ErrInvalidApplication));
                           },
                           .temp_dir = tmp_,
                           .images = images_.get()});
  ASSERT_FALSE(rejected);
  EXPECT_EQ(InAppUpdateErrorOf(rejected.error()), InAppUpdateError::kInvalidApplication);

  // Nobody listens any more.
  const std::string origin = feed_->Origin();
  // Stopping the feed makes the next connection attempt fail with a transport code.
  feed_.reset();
  auto refused = Run(asset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "network error 7");
  EXPECT_EQ(Leftovers(), 0);
}

// Answers every connection with reply (then closes), whatever was asked:
// bodies without a length or with a false one, which the fake server never
// sends.
class RawPeer {
 public:
  // Port 0 takes a free port. The thread accepts one connection, reads up to the blank line ending
  // the request head, writes reply and closes.
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    auto listener = httpserver::Listener::ListenTCP4("127.0.0.1", 0);
    EXPECT_TRUE(listener);
    port_ = listener->Port();
    fd_ = listener->Release();
    thread_ = std::jthread([this] {
      base::UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn.get(), &c, 1, 0) == 1) {
        head += c;
      }
      (void)base::WriteAll(conn.get(), reply_, "peer");
    });
  }
  // Shutdown wakes a pending accept, so the jthread, destroyed before fd_ because it is declared
  // after it, can join.
  ~RawPeer() { ::shutdown(fd_.get(), SHUT_RDWR); }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  base::UniqueFd fd_;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(DownloadTest, SizeIsEnforcedWhateverTheHeadAnnounces) {
  const std::string body = Bytes(300000);
  struct Case {
    const char* name;
    std::string sent;
    std::optional<InAppUpdateError> expected;
  };
  // Connection: close with no Content-Length lets the body run until the peer closes.
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  const Case cases[] = {
      {"exact", head + "\r\n" + body, std::nullopt},
      {"one byte longer", head + "\r\n" + body + "x", InAppUpdateError::kInvalidResponse},
      {"one byte shorter", head + "\r\n" + body.substr(1), InAppUpdateError::kInvalidResponse},
      // The head is judged before the body: a length other than the
      // asset's fails even though the body itself is right.
      {"a wrong Content-Length", head + "Content-Length: 300001\r\n\r\n" + body,
       InAppUpdateError::kInvalidResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.sent);
    base::ScopedEnv origin("PARVEL_RELEASE_TEST_ORIGIN", peer.Origin());
    // The reply given to the feed goes unused, because this case's origin points at the peer.
    auto update = Run(Publish(body, {}));
    if (!c.expected) {
      ASSERT_TRUE(update) << update.error().Text();
      EXPECT_EQ(progress_.back(), std::nullopt);
    } else {
      ASSERT_FALSE(update);
      EXPECT_EQ(InAppUpdateErrorOf(update.error()), c.expected) << update.error().Text();
    }
  }
  EXPECT_EQ(Leftovers(), 0);
}

// A folder a crashed run left behind goes at the next prepare; a held one
// stays.
TEST_F(DownloadTest, StaleWorkFoldersAreSweptFirst) {
  // One folder stays held, and the one in the inner scope is released at once, making it stale.
  auto held = CreateTempFolder(tmp_, kDownloadFolderPrefix);
  ASSERT_TRUE(held);
  { ASSERT_TRUE(CreateTempFolder(tmp_, kDownloadFolderPrefix)); }
  EXPECT_EQ(Leftovers(), 2);
  const std::string body = Bytes(1000);
  auto update = Run(Publish(body, {200, {}, body}));
  ASSERT_TRUE(update) << update.error().Text();
  // The stale folder was swept and the update's own folder added, so the count stays at 2.
  EXPECT_EQ(Leftovers(), 2);
  EXPECT_TRUE(base::IsDirNoFollow(held->path()));
  // The termination observer removes the update's folder while the update still exists.
  TerminationObservers::NotifyWillTerminate();
  EXPECT_FALSE(*base::Exists((*update)->directory()));
}

}  // namespace
}  // namespace parvel::app::updates
