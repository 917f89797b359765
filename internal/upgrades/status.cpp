/*
 * Writes a Status as a JSON object in a fixed member order: state is always written, every other
 * member only when non-empty; ToJson runs WriteJson on a fresh writer and takes its text.
 */
#include "internal/upgrades/status.h"

namespace parvel::upgrades {

void WriteJson(base::JsonWriter& w, const Status& s) {
  auto omit_empty = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  omit_empty("migration_id", s.migration_id);
  omit_empty("source_version", s.source_version);
  omit_empty("target_version", s.target_version);
  w.Key("state").String(s.state);
  omit_empty("result", s.result);
  omit_empty("reason", s.reason);
  omit_empty("recovery", s.recovery);
  w.EndObject();
}

std::string ToJson(const Status& s) {
  base::JsonWriter w;
  WriteJson(w, s);
  return std::move(w).Take();
}

}  // namespace parvel::upgrades
