/*
 * Checks release host selection, asset URL validation and the update result's JSON forms. The
 * first test sets the build's fixed hosts against accepted loopback test origins and a list of
 * near-miss origins that must fail. The second runs ValidAssetURL over a table of URLs against
 * both host sets. The third pins JSON member order, the omission of empty members and the escaping
 * of HTML characters in the compact and indented outputs.
 */
#include "internal/updates/release_feed.h"

#include <gtest/gtest.h>

#include "internal/updates/check.h"
#include "internal/updates/result.h"

namespace parvel::updates {
namespace {

TEST(ReleaseHostsTest, BuildHostsOrALoopbackTestOrigin) {
  auto fixed = ReleaseHostsFor(std::nullopt);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->scheme, "https");
  EXPECT_EQ(fixed->web, kWebHost);
  EXPECT_EQ(fixed->release_asset, kReleaseAssetHost);
  EXPECT_EQ(fixed->api, kAPIHost);
  EXPECT_EQ(fixed->ReleaseDownloadBase("o/r"), "https://github.com/o/r/releases/download/");

  for (const char* origin : {"http://127.0.0.1:8080", "http://127.9.0.3:1",
                             "http://localhost:65535", "http://[::1]:443",
                             "https://127.0.0.1:8443", "https://[::1]:1"}) {
    // Every case passes a CA file, so the loop can check that it is kept for https and dropped for
    // http.
    auto hosts = ReleaseHostsFor(std::string_view(origin), std::string_view("/ca.pem"));
    ASSERT_TRUE(hosts) << origin;
    const std::string text(origin);
    const std::string scheme = text.substr(0, text.find(':'));
    const std::string authority = text.substr(scheme.size() + 3);
    EXPECT_EQ(hosts->scheme, scheme);
    // The CA belongs to an https origin only.
    EXPECT_EQ(hosts->ca_file, scheme == "https" ? "/ca.pem" : "");
    EXPECT_EQ(hosts->web, authority);
    EXPECT_EQ(hosts->release_asset, authority);
    EXPECT_EQ(hosts->api, authority);
  }
  // Each origin breaks one rule: missing, empty, zero, too large or zero-padded port; path, query,
  // fragment or user information; non-loopback, uppercase or shorthand host; an IPv4-mapped or
  // other IPv6 address; a wrong, uppercase or absent scheme; a leading space.
  for (const char* origin : {
           "",
           "http://127.0.0.1",
           "http://127.0.0.1:",
           "http://127.0.0.1:0",
           "http://127.0.0.1:65536",
           "http://127.0.0.1:080",
           "http://127.0.0.1:80/",
           "http://127.0.0.1:80/x",
           "http://127.0.0.1:80?x",
           "http://127.0.0.1:80#x",
           "http://u@127.0.0.1:80",
           "https://127.0.0.1",
           "https://u:p@127.0.0.1:443",
           "https://example.com:443",
           "ftp://127.0.0.1:21",
           "HTTP://127.0.0.1:80",
           "http://10.0.0.1:80",
           "http://example.com:80",
           "http://127.1:80",
           "http://LOCALHOST:80",
           "http://[::ffff:127.0.0.1]:80",
           "http://[::2]:80",
           "127.0.0.1:80",
           " http://127.0.0.1:80",
       }) {
    // The origin is quoted in the message so the empty and space-led cases show plainly.
    EXPECT_FALSE(ReleaseHostsFor(std::string_view(origin))) << '"' << origin << '"';
  }
}

TEST(ValidAssetURLTest, ExactlyThePublishedAddress) {
  const ReleaseHosts hosts = *ReleaseHostsFor(std::nullopt);
  // local is an http origin on port 8080, so its rows check that scheme and port must match
  // exactly.
  const ReleaseHosts local = *ReleaseHostsFor(std::string_view("http://127.0.0.1:8080"));
  const std::string path = "/o/r/releases/download/v1.2.3/a.zip";
  const struct {
    std::string url;
    const ReleaseHosts& hosts;
    bool ok;
  } cases[] = {
      {"https://github.com" + path, hosts, true},
      {"HTTPS://github.com" + path, hosts, true},  // the scheme's letter case is not part of it
      {"http://github.com" + path, hosts, false},
      {"https://github.com:443" + path, hosts, false},
      {"https://GitHub.com" + path, hosts, false},
      {"https://user@github.com" + path, hosts, false},
      {"https://github.com" + path + "?x=1", hosts, false},
      {"https://github.com" + path + "?", hosts, false},
      {"https://github.com" + path + "#x", hosts, false},
      {"https://github.com/o/r/releases/download/v1.2.3/b.zip", hosts, false},
      {"https://github.com/o/r/releases/download/1.2.3/a.zip", hosts, false},
      {"https://github.com/o/r/releases/download/v1.2.3/a%2Ezip", hosts, true},  // decodes alike
      {"https://evil.example/github.com" + path, hosts, false},
      {"/o/r/releases/download/v1.2.3/a.zip", hosts, false},
      {"http://127.0.0.1:8080" + path, local, true},
      {"http://127.0.0.1:8081" + path, local, false},
      {"https://127.0.0.1:8080" + path, local, false},
      {"https://github.com" + path, local, false},
  };
  // Each URL must name repository "o/r", tag "v1.2.3" and file "a.zip", so another file or a tag
  // without the "v" fails.
  for (const auto& c : cases) {
    EXPECT_EQ(ValidAssetURL(c.url, "o/r", "v1.2.3", "a.zip", c.hosts), c.ok) << c.url;
  }
}

TEST(ResultTest, DeclaredOrderEmptyMembersLeftOutHTMLEscaped) {
  // Empty latest_version, tag and environment and the absent asset are left out, while repository
  // stays in.
  Result none{std::string(kStateNoCompatibleRelease), "1.0.5", "", "", "o/r", "", std::nullopt};
  EXPECT_EQ(base::ToJson(none),
            R"({"state":"no_compatible_release","current_version":"1.0.5","repository":"o/r"})");

  Result full{std::string(kStateUpdateAvailable),
              "1.0.5",
              "1.4.0",
              "prod-v1.4.0",
              "o/r",
              "prod",
              Asset{"a<b>&.dmg", "https://x/a", 42, "sig=="}};
  EXPECT_EQ(base::ToJson(full),
            R"({"state":"update_available","current_version":"1.0.5","latest_version":"1.4.0",)"
            R"("tag":"prod-v1.4.0","repository":"o/r","environment":"prod","asset":{"name":)"
            R"("a\u003cb\u003e\u0026.dmg","download_url":"https://x/a","size":42,)"
            R"("ed_signature":"sig=="}})");
  // Clearing the signature shows that the omit-empty rule also holds inside the nested asset; the
  // indented text ends without a newline.
  full.asset->ed_signature.clear();
  EXPECT_EQ(ToIndentedJson(full),
            "{\n"
            "  \"state\": \"update_available\",\n"
            "  \"current_version\": \"1.0.5\",\n"
            "  \"latest_version\": \"1.4.0\",\n"
            "  \"tag\": \"prod-v1.4.0\",\n"
            "  \"repository\": \"o/r\",\n"
            "  \"environment\": \"prod\",\n"
            "  \"asset\": {\n"
            "    \"name\": \"a\\u003cb\\u003e\\u0026.dmg\",\n"
            "    \"download_url\": \"https://x/a\",\n"
            "    \"size\": 42\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace parvel::updates
