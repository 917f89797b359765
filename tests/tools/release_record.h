// release.json: what parvel-release made and what parvel-in-app-update and
// the tests take from it, described once for its writer and its readers.
#ifndef PARVEL_TESTS_TOOLS_RELEASE_RECORD_H_
#define PARVEL_TESTS_TOOLS_RELEASE_RECORD_H_

#include <cstdint>
#include <string>

#include "internal/base/record.h"

namespace parvel::tools {

struct ReleaseRecord {
  std::string channel;             // "dev", "uat" or "prod"
  std::string version;             // the payload's version
  std::string url;                 // the image's download address
  int64_t size = 0;                // the image's bytes
  std::string ed_signature;        // standard base64 of the image's Ed25519 signature
  std::string public_key;          // standard base64 of the feed key that signed it
  std::string identity;            // build identity of the payload app
  std::string installed_identity;  // build identity of the installed/ copy

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("channel", &ReleaseRecord::channel, base::kRequired),
        Member("version", &ReleaseRecord::version, base::kRequired),
        Member("url", &ReleaseRecord::url, base::kRequired),
        Member("size", &ReleaseRecord::size, base::kRequired),
        Member("ed_signature", &ReleaseRecord::ed_signature, base::kRequired),
        Member("public_key", &ReleaseRecord::public_key, base::kRequired),
        Member("identity", &ReleaseRecord::identity),
        Member("installed_identity", &ReleaseRecord::installed_identity));
  }
};

// One item of `parvel-release appcast --items`.
struct AppcastItemRecord {
  std::string channel;
  std::string version;
  std::string display_version;
  std::string arch;
  std::string url;
  int64_t length = 0;
  std::string ed_signature;
  std::string delta;
  bool information_only = false;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("channel", &AppcastItemRecord::channel, base::kOmitEmpty),
        Member("version", &AppcastItemRecord::version, base::kOmitEmpty),
        Member("display_version", &AppcastItemRecord::display_version, base::kOmitEmpty),
        Member("arch", &AppcastItemRecord::arch, base::kOmitEmpty),
        Member("url", &AppcastItemRecord::url, base::kOmitEmpty),
        Member("length", &AppcastItemRecord::length, base::kOmitEmpty),
        Member("ed_signature", &AppcastItemRecord::ed_signature, base::kOmitEmpty),
        Member("delta", &AppcastItemRecord::delta, base::kOmitEmpty),
        Member("information_only", &AppcastItemRecord::information_only, base::kOmitEmpty));
  }
};

}  // namespace parvel::tools

#endif  // PARVEL_TESTS_TOOLS_RELEASE_RECORD_H_
