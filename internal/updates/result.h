// The update check's answer: the "updates.check" payload and what
// "ParvelService --check-updates" prints.
#ifndef PARVEL_INTERNAL_UPDATES_RESULT_H_
#define PARVEL_INTERNAL_UPDATES_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/record.h"

namespace parvel::updates {

inline constexpr std::string_view kStateNoCompatibleRelease = "no_compatible_release";
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStateUpdateAvailable = "update_available";

// The chosen download.
struct Asset {
  std::string name;
  std::string url;
  int64_t size = 0;
  std::string ed_signature;  // empty from the release-list check

  bool operator==(const Asset&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(Member("name", &Asset::name), Member("download_url", &Asset::url),
                             Member("size", &Asset::size),
                             Member("ed_signature", &Asset::ed_signature, base::kOmitEmpty));
  }
};

struct Result {
  std::string state;            // one of the three states above
  std::string current_version;  // as passed in
  std::string latest_version;   // the chosen release's, three-part form
  std::string tag;              // the chosen release's
  std::string repository;       // owner/name
  std::string environment;      // the update channel; empty for the release list
  std::optional<Asset> asset;   // the chosen download

  bool operator==(const Result&) const = default;

  static constexpr auto JsonMembers() {
    using base::Member;
    return base::MemberTable(
        Member("state", &Result::state), Member("current_version", &Result::current_version),
        Member("latest_version", &Result::latest_version, base::kOmitEmpty),
        Member("tag", &Result::tag, base::kOmitEmpty), Member("repository", &Result::repository),
        Member("environment", &Result::environment, base::kOmitEmpty),
        Member("asset", &Result::asset, base::kOmitEmpty));
  }
};

// Compact (base::ToJson) for the IPC payload; this form, two spaces a level
// and without a final newline, for the command line.
std::string ToIndentedJson(const Result& result);

}  // namespace parvel::updates

#endif  // PARVEL_INTERNAL_UPDATES_RESULT_H_
