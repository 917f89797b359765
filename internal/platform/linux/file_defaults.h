// User defaults in one JSON file, "defaults.json" in a folder of mode 0700
// (by default $XDG_CONFIG_HOME/com.parvel.app, or ~/.config/com.parvel.app),
// written with mode 0600. The file holds one JSON object: integers,
// Booleans and texts as JSON integers, true/false and strings, a date as
// {"date": RFC 3339 text}; any other member is kept as it is and reads as
// OtherType.
//
// Every write takes an exclusive lock on "defaults.lock" beside the file,
// reads the file again, changes its one member and replaces the file
// crash-safely, so processes writing at once never lose each other's keys.
// Reads take no lock: the file is only ever replaced whole. A file that is
// not one JSON object (or is no regular file, or over 1 MiB) reads as empty;
// the next write sets it aside as "defaults.json.malformed" and starts
// afresh.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_FILE_DEFAULTS_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_FILE_DEFAULTS_H_

#include <string>

#include "internal/base/json_node.h"
#include "internal/platform/defaults.h"

namespace parvel::platform::linux_os {

inline constexpr std::string_view kDefaultsFileName = "defaults.json";
inline constexpr std::string_view kDefaultsLockName = "defaults.lock";
inline constexpr std::string_view kMalformedDefaultsName = "defaults.json.malformed";

class FileDefaults final : public Defaults {
 public:
  // An empty folder (no home folder to keep it in) reads as empty and
  // refuses every write.
  explicit FileDefaults(std::string folder) : folder_(std::move(folder)) {}

  // The app's folder under the user configuration folder.
  static base::Result<std::string> DefaultFolder();

  const std::string& Folder() const { return folder_; }

  std::optional<Value> Get(std::string_view key) override;
  base::Status Set(std::string_view key, Value value) override;
  base::Status Remove(std::string_view key) override;

 private:
  // Sets key to node (removes it when node is null) under the lock.
  base::Status Change(std::string_view key, const base::JsonNode* node);

  std::string folder_;
};

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_FILE_DEFAULTS_H_
