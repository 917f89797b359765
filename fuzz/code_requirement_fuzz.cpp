// Code requirement texts: any text is parsed or refused with the syntax
// error, without harm; a parsed requirement keeps its text, reads again from
// it, and judges signers the same way both times.
#include "fuzz/replay.h"
#include "internal/platform/code_signing.h"

namespace platform = parvel::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto req = platform::CodeRequirement::Parse(input);
  if (!req) {
    PARVEL_FUZZ_CHECK(parvel::base::Is(req.error(), platform::ErrRequirementSyntax));
    return 0;
  }
  PARVEL_FUZZ_CHECK(req->Text() == input);
  auto again = platform::CodeRequirement::Parse(req->Text());
  PARVEL_FUZZ_CHECK(again.has_value());
  for (const platform::SigningInfo& info : {platform::SigningInfo{"com.parvel.app", "7QJ2LXK9VD", true},
                                            platform::SigningInfo{"com.parvel.app", "7QJ2LXK9VD", false},
                                            platform::SigningInfo{"a", "", true}, platform::SigningInfo{}}) {
    PARVEL_FUZZ_CHECK(req->IsSatisfiedBy(info) == again->IsSatisfiedBy(info));
  }
  return 0;
}
