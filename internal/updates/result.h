// The update check's answer: the "updates.check" payload and what
// "ParvelService --check-updates" prints.
#ifndef PARVEL_INTERNAL_UPDATES_RESULT_H_
#define PARVEL_INTERNAL_UPDATES_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json_writer.h"

namespace parvel::updates {

inline constexpr std::string_view kStateNoCompatibleRelease = "no_compatible_release";
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStateUpdateAvailable = "update_available";

// The chosen download.
struct Asset {
  std::string name;          // "name"
  std::string url;           // "download_url"
  int64_t size = 0;          // "size"
  std::string ed_signature;  // "ed_signature", omitted when empty

  bool operator==(const Asset&) const = default;
};

struct Result {
  std::string state;            // "state": one of the three states above
  std::string current_version;  // "current_version": as passed in
  std::string latest_version;   // "latest_version", omitted when empty
  std::string tag;              // "tag", omitted when empty
  std::string repository;       // "repository": owner/name
  std::string environment;      // "environment", omitted when empty
  std::optional<Asset> asset;   // "asset", omitted when absent

  bool operator==(const Result&) const = default;
};

void WriteJson(base::JsonWriter& w, const Result& result);
// Compact, as the IPC payload.
std::string ToJson(const Result& result);
// Two spaces a level, as the command line prints it (without the final
// newline).
std::string ToIndentedJson(const Result& result);

}  // namespace parvel::updates

#endif  // PARVEL_INTERNAL_UPDATES_RESULT_H_
