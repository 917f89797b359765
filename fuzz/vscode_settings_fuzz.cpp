// The VS Code settings reader: JSON with comments made plain JSON, then the
// exporter settings looked up. sanitizeJSONC keeps the length and every
// byte except those it blanks (comments, trailing commas), which become
// spaces; what it gives is still UTF-8; plain JSON comes back unchanged,
// and sanitising again changes nothing once the result reads as JSON. The
// conflict is one of the two answers or one of the reader's errors.
//
// The same bytes go to the legacy block reader of the settings migration:
// bounds found hold the two markers; a removal only deletes bytes; and when
// the migration would rewrite the file (a valid block, a remainder without
// the six settings), the remainder holds every setting of the file but the
// six, unchanged.
#include <array>
#include <optional>
#include <string>

#include "fuzz/replay.h"
#include "internal/base/json_read.h"
#include "internal/base/utf8.h"
#include "internal/connectors/github_copilot/legacy_settings.h"
#include "internal/connectors/github_copilot/settings_probe.h"

namespace {

namespace copilot = parvel::github_copilot;

constexpr std::array<std::string_view, 6> kLegacySettings = {
    "github.copilot.chat.otel.enabled",        "github.copilot.chat.otel.exporterType",
    "github.copilot.chat.otel.otlpEndpoint",   "github.copilot.chat.otel.protocol",
    "github.copilot.chat.otel.captureContent", "github.copilot.chat.otel.headers"};

// The settings object VS Code would read, when the text is one.
std::optional<boost::json::object> Settings(std::string_view text) {
  auto plain = copilot::sanitizeJSONC(text);
  if (!plain) return std::nullopt;
  auto value = parvel::base::ParseOneJsonValue(*plain);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->get_object());
}

// Whether b is a with some bytes deleted.
bool Subsequence(std::string_view b, std::string_view a) {
  size_t i = 0;
  for (char c : a) {
    if (i < b.size() && b[i] == c) ++i;
  }
  return i == b.size();
}

void Legacy(std::string_view input) {
  auto bounds = copilot::legacyMarkerBounds(input);
  if (!bounds || !*bounds) return;
  const auto [begin, end] = **bounds;
  PARVEL_FUZZ_CHECK(begin < end && end <= input.size());
  const std::string_view block = input.substr(begin, end - begin);
  PARVEL_FUZZ_CHECK(block.starts_with(copilot::kLegacyStartMarker) &&
                    block.ends_with(copilot::kLegacyEndMarker));
  auto remainder = copilot::removeLegacyBlock(input);
  if (!remainder) return;
  PARVEL_FUZZ_CHECK(remainder->size() + block.size() <= input.size());
  PARVEL_FUZZ_CHECK(Subsequence(*remainder, input));
  if (!copilot::validLegacyBlock(block) || !copilot::validateLegacySettingsRemainder(*remainder)) {
    return;
  }
  std::optional<boost::json::object> after = Settings(*remainder);
  PARVEL_FUZZ_CHECK(after.has_value());
  if (std::optional<boost::json::object> before = Settings(input)) {
    for (std::string_view key : kLegacySettings) before->erase(key);
    PARVEL_FUZZ_CHECK(*before == *after);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto plain = copilot::sanitizeJSONC(input);
  if (plain) {
    PARVEL_FUZZ_CHECK(plain->size() == input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      PARVEL_FUZZ_CHECK((*plain)[i] == input[i] || (*plain)[i] == ' ');
    }
    PARVEL_FUZZ_CHECK(parvel::base::ValidUtf8(*plain));
    if (parvel::base::ParseOneJsonValue(*plain)) {
      auto again = copilot::sanitizeJSONC(*plain);
      PARVEL_FUZZ_CHECK(again.has_value() && *again == *plain);
    }
  }
  if (parvel::base::ParseOneJsonValue(input))
    PARVEL_FUZZ_CHECK(plain.has_value() && *plain == input);

  auto conflict = copilot::settingsConflict(input);
  if (conflict) {
    PARVEL_FUZZ_CHECK(conflict->empty() || *conflict == copilot::kCopilotExporterConflict);
    PARVEL_FUZZ_CHECK(plain.has_value());
  } else {
    const parvel::base::Error& e = conflict.error();
    PARVEL_FUZZ_CHECK(parvel::base::Is(e, copilot::ErrInvalidVSCodeSettings) ||
                      parvel::base::Is(e, copilot::ErrInvalidVSCodeSettingsEncoding) ||
                      parvel::base::Is(e, copilot::ErrUnterminatedVSCodeSettings));
  }
  Legacy(input);
  return 0;
}
