// The Codex configuration editor, judged by a TOML reader (toml_judge.h).
// Whenever the input reads as TOML, a render's output reads too, holds
// exactly the service's "otel" table and keeps every other value of the
// input; a removal's output holds the input's values without "otel"; the
// memory default removal keeps the file readable.
//
// Whatever the input: a refused edit hands back the input; a render is the
// service's own for its binding, renders again to the same bytes and keeps a
// leading byte-order mark in front; a file called managed renders and is
// removed; a removal leaves nothing the editor calls managed.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "fuzz/toml_judge.h"
#include "internal/base/utf8.h"
#include "internal/connectors/codex/otel_config.h"

namespace {

namespace codex = parvel::codex;
using parvel::fuzz::ReadToml;
using parvel::fuzz::TomlReading;

constexpr std::string_view kEndpoint = "http://127.0.0.1:43180";
constexpr std::string_view kBearer = "pvl_4f1c2a9e7b3d4e8f";

// The service's table, as a reader sees the block alone.
const std::string& ManagedOTel() {
  static const std::string otel =
      ReadToml(codex::RenderOTelConfig("", kEndpoint, kBearer).bytes)->otel;
  return otel;
}

// Whether b is a with some bytes deleted.
bool Subsequence(std::string_view b, std::string_view a) {
  size_t i = 0;
  for (char c : a) {
    if (i < b.size() && b[i] == c) ++i;
  }
  return i == b.size();
}

void Render(std::string_view input, const std::optional<TomlReading>& before, bool managed) {
  const auto rendered = codex::RenderOTelConfig(input, kEndpoint, kBearer);
  if (!rendered.status) {
    PARVEL_FUZZ_CHECK(rendered.bytes == input);
    PARVEL_FUZZ_CHECK(parvel::base::Is(rendered.status.error(), codex::ErrOTelConflict));
    PARVEL_FUZZ_CHECK(!managed);
    return;
  }
  const std::string& out = rendered.bytes;
  PARVEL_FUZZ_CHECK(out.starts_with(parvel::base::SplitByteOrderMark(input).mark));
  PARVEL_FUZZ_CHECK(codex::IsParvelManagedBinding(out, kEndpoint, kBearer));
  PARVEL_FUZZ_CHECK(codex::RenderOTelConfig(out, kEndpoint, kBearer).bytes == out);
  if (!before) return;
  const std::optional<TomlReading> after = ReadToml(out);
  PARVEL_FUZZ_CHECK(after.has_value());
  PARVEL_FUZZ_CHECK(after->otel == ManagedOTel());
  PARVEL_FUZZ_CHECK(after->rest == before->rest);
}

void Remove(std::string_view input, const std::optional<TomlReading>& before, bool managed) {
  const auto removed = codex::RemoveOTelConfig(input);
  if (!removed.status) {
    PARVEL_FUZZ_CHECK(removed.bytes == input);
    PARVEL_FUZZ_CHECK(!managed);
    return;
  }
  PARVEL_FUZZ_CHECK(!codex::IsParvelManaged(removed.bytes));
  // Without a block the file comes back as it is.
  if (!managed) PARVEL_FUZZ_CHECK(removed.bytes == input);
  if (!before || !managed) return;
  const std::optional<TomlReading> after = ReadToml(removed.bytes);
  PARVEL_FUZZ_CHECK(after.has_value());
  PARVEL_FUZZ_CHECK(after->otel.empty());
  PARVEL_FUZZ_CHECK(after->rest == before->rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::optional<TomlReading> before = ReadToml(input);
  const bool managed = codex::IsParvelManaged(input);
  Render(input, before, managed);
  Remove(input, before, managed);
  const std::string without_default = codex::RemoveMemoryDefault(input);
  PARVEL_FUZZ_CHECK(Subsequence(without_default, input));
  if (before) PARVEL_FUZZ_CHECK(ReadToml(without_default).has_value());
  return 0;
}
