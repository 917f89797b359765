// A TOML reader as the judge of the Codex editor's output: what toml++,
// which like Codex's reader skips a leading byte-order mark, makes of a
// file, in a canonical text that compares equal exactly when the values do.
#ifndef PARVEL_FUZZ_TOML_JUDGE_H_
#define PARVEL_FUZZ_TOML_JUDGE_H_

#include <optional>
#include <string>
#include <string_view>

namespace parvel::fuzz {

struct TomlReading {
  std::string otel;  // the top-level "otel" value; empty when there is none
  std::string rest;  // every other top-level value
};

// The reading of text, or nothing when it is not TOML.
std::optional<TomlReading> ReadToml(std::string_view text);

}  // namespace parvel::fuzz

#endif  // PARVEL_FUZZ_TOML_JUDGE_H_
