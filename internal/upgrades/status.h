// The outcome of the upgrade migration as the app reads it ("upgrade.run"
// and "upgrade.status").
#ifndef PARVEL_INTERNAL_UPGRADES_STATUS_H_
#define PARVEL_INTERNAL_UPGRADES_STATUS_H_

#include <string>

#include "internal/base/json_writer.h"

namespace parvel::upgrades {

struct Status {
  std::string migration_id;    // "migration_id", omitted when empty
  std::string source_version;  // "source_version", omitted when empty
  std::string target_version;  // "target_version", omitted when empty
  std::string state;           // "state": "idle", "running", "completed", "failed"
  std::string result;          // "result": "migrated", "not_applicable"; omitted when empty
  std::string reason;          // "reason", omitted when empty
  std::string recovery;        // "recovery", omitted when empty

  bool operator==(const Status&) const = default;
};

void WriteJson(base::JsonWriter& w, const Status& status);
std::string ToJson(const Status& status);

}  // namespace parvel::upgrades

#endif  // PARVEL_INTERNAL_UPGRADES_STATUS_H_
