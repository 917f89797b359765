/*
 * Tests the loopback server end to end through RawClient: each test starts a server over a
 * 300,000-byte archive in a temporary folder and talks raw bytes to its port. One test sends
 * refused variants of the request, then the exact request split in two pieces, then the exact
 * request again. The other fills the connection limit, checks that a fifth connection is closed
 * early, and checks that Stop closes the rest and the listener.
 */
#include "app/updates/in_app_update_loopback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <memory>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/httpserver/raw_client_testing.h"

namespace parvel::app::updates {
namespace {

using httpserver::RawClient;
using namespace std::chrono_literals;

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::MakeTempDir("parvel-loopback");
    ASSERT_TRUE(dir);
    tmp_ = *dir;
    body_.resize(300000);
    // A varying byte pattern, so a missing, repeated or shifted chunk changes the compared body.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i % 253);
    auto folder = CreateTempFolder(tmp_, kDownloadFolderPrefix);
    ASSERT_TRUE(folder);
    auto url = service_client::DmgURL(service_client::InAppUpdateChannel::kDev, "1.0.6");
    ASSERT_TRUE(url);
    auto asset = service_client::InAppUpdateAsset::Make(
        service_client::InAppUpdateChannel::kDev, "1.0.6", *url,
        static_cast<int64_t>(body_.size()), base::Base64Encode(std::string(64, 's')));
    ASSERT_TRUE(asset);
    auto update = std::make_shared<VerifiedInAppUpdate>(*asset, std::move(*folder));
    ASSERT_TRUE(base::WriteFileAtomic(update->archive(), body_));
    auto server = InAppUpdateLoopback::Create(update);
    ASSERT_TRUE(server);
    server_ = *server;
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().Text();
    url_ = *started;
    port_ = static_cast<uint16_t>(std::stoi(url_.substr(17, url_.find('/', 17) - 17)));
  }
  void TearDown() override {
    // Dropping the last reference runs the destructor, whose Stop ends the thread before the
    // folder is removed.
    server_.reset();
    ASSERT_TRUE(base::RemoveAll(tmp_));
  }

  std::string Head() const {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
           "\r\nContent-Type: application/octet-stream\r\nCache-Control: no-store\r\n"
           "Connection: close\r\n\r\n";
  }
  std::string Request(std::string_view line) const {
    return std::string(line) + "\r\nHost: 127.0.0.1\r\n\r\n";
  }
  // What the server answered before it closed (a close with bytes still
  // unread reaches the client as a reset).
  std::string Exchange(const std::string& request) {
    RawClient client(port_);
    EXPECT_TRUE(client.connected());
    client.Send(request);
    const int end = client.ReadToEnd();
    // 0 is a clean end; ECONNRESET is the reset that follows a close with request bytes still
    // unread by the server.
    EXPECT_TRUE(end == 0 || end == ECONNRESET) << end;
    return client.pending();
  }

  std::string tmp_, body_, url_;
  uint16_t port_ = 0;
  std::shared_ptr<InAppUpdateLoopback> server_;
};

TEST_F(LoopbackTest, ServesTheArchiveOnceForTheExactRequest) {
  const std::string path = server_->path();
  ASSERT_EQ(url_, "http://127.0.0.1:" + std::to_string(port_) + path);
  // One slash, a 36-character UUID, then the 11 characters "/Parvel.dmg".
  ASSERT_EQ(path.size(), 1 + 36 + 11u);
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Restores the archive name's capitals, so this path differs from the real one only in the case
  // of the UUID's letters.
  lower.replace(lower.size() - 10, 10, "Parvel.dmg");
  // These fail for a wrong version, a lower-case method, a trailing slash, a query, a lower-case
  // UUID, an unknown UUID, a head past 8,192 bytes and a head that is not valid UTF-8; none uses
  // up the single answer.
  for (const std::string& refused : {
           Request("GET " + path + " HTTP/1.0"),
           Request("get " + path + " HTTP/1.1"),
           Request("GET " + path + "/ HTTP/1.1"),
           Request("GET " + path + "?x=1 HTTP/1.1"),
           Request("GET " + lower + " HTTP/1.1"),
           Request("GET /" + std::string(36, 'A') + "/Parvel.dmg HTTP/1.1"),
           "GET " + path + " HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
           "GET " + path + " HTTP/1.1\r\nX: \xff\r\n\r\n",
       }) {
    EXPECT_EQ(Exchange(refused), "") << refused.substr(0, 60);
  }

  // The head may arrive in pieces.
  RawClient client(port_);
  const std::string request = Request("GET " + path + " HTTP/1.1");
  // The first 7 bytes end mid-path, and the pause lets them arrive as a separate read.
  client.Send(request.substr(0, 7));
  std::this_thread::sleep_for(50ms);
  client.Send(request.substr(7));
  EXPECT_EQ(client.ReadToEnd(), 0);
  EXPECT_TRUE(client.pending() == Head() + body_) << client.pending().substr(0, 200);

  // The same exact request is now refused because the archive has already been served.
  EXPECT_EQ(Exchange(request), "") << "served once only";
}

TEST_F(LoopbackTest, AFifthConnectionIsClosedAtOnceAndStopEndsAll) {
  std::vector<std::unique_ptr<RawClient>> open;
  // Four connections fill the server's tracked set.
  for (int i = 0; i < 4; ++i) {
    open.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(open.back()->connected());
  }
  RawClient fifth(port_);
  const auto started = std::chrono::steady_clock::now();
  // The fifth is accepted and closed at once, so its end arrives well within 5 s rather than after
  // the 15 s lifetime.
  EXPECT_EQ(fifth.ReadToEnd(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The four are still open.
  open[0]->Send("GET");
  // A partial head keeps the connection open and unanswered, so nothing ends within 200 ms.
  EXPECT_EQ(open[0]->ReadToEnd(200ms), -1);

  server_->Stop();
  for (auto& c : open) EXPECT_EQ(c->ReadToEnd(5s), 0);
  // After Stop the listener is closed, so new connections fail.
  EXPECT_FALSE(RawClient(port_).connected());
  // A second Stop finds no thread and returns.
  server_->Stop();
}

}  // namespace
}  // namespace parvel::app::updates
