#include "internal/updates/result.h"

namespace parvel::updates {

void WriteJson(base::JsonWriter& w, const Result& r) {
  auto omit_empty = [&w](std::string_view key, const std::string& v) {
    if (!v.empty()) w.Key(key).String(v);
  };
  w.BeginObject();
  w.Key("state").String(r.state);
  w.Key("current_version").String(r.current_version);
  omit_empty("latest_version", r.latest_version);
  omit_empty("tag", r.tag);
  w.Key("repository").String(r.repository);
  omit_empty("environment", r.environment);
  if (r.asset) {
    w.Key("asset").BeginObject();
    w.Key("name").String(r.asset->name);
    w.Key("download_url").String(r.asset->url);
    w.Key("size").Int(r.asset->size);
    omit_empty("ed_signature", r.asset->ed_signature);
    w.EndObject();
  }
  w.EndObject();
}

std::string ToJson(const Result& r) {
  base::JsonWriter w;
  WriteJson(w, r);
  return std::move(w).Take();
}

std::string ToIndentedJson(const Result& r) {
  base::JsonWriter w("  ");
  WriteJson(w, r);
  return std::move(w).Take();
}

}  // namespace parvel::updates
