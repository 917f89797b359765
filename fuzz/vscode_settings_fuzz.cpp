// The VS Code settings reader: JSON with comments made plain JSON, then the
// exporter settings looked up. sanitizeJSONC keeps the length and every
// byte except those it blanks (comments, trailing commas), which become
// spaces; what it gives is still UTF-8; plain JSON comes back unchanged,
// and sanitising again changes nothing once the result reads as JSON. The
// conflict is one of the two answers or one of the reader's errors.
#include <string>

#include "fuzz/replay.h"
#include "internal/base/json_read.h"
#include "internal/base/utf8.h"
#include "internal/connectors/github_copilot/settings_probe.h"

namespace copilot = parvel::github_copilot;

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
  return 0;
}
