/*
 * Parses text with toml++ and returns the top-level "otel" value and everything else as two
 * canonical formatter texts; a parse error gives nullopt.
 */
#include "fuzz/toml_judge.h"

#include <toml++/toml.h>

#include <sstream>

namespace parvel::fuzz {
namespace {

std::string Canonical(const toml::table& table) {
  std::ostringstream out;
  out << toml::toml_formatter(table);
  return std::move(out).str();
}

}  // namespace

std::optional<TomlReading> ReadToml(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  TomlReading reading;
  if (const toml::node* otel = doc.get("otel")) {
    toml::table only;
    only.insert("otel", *otel);
    reading.otel = Canonical(only);
    // Erasing "otel" after copying it out keeps it out of rest, so the two readings can be
    // compared independently.
    doc.erase("otel");
  }
  reading.rest = Canonical(doc);
  return reading;
}

}  // namespace parvel::fuzz
