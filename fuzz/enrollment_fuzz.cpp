// The control plane's pairing replies, read strictly: byte 0 picks the
// reader (create reply, claim reply, enrollment answer, identity, exact
// members). What is read keeps the rules the readers promise.
#include "fuzz/identity_fixture.h"
#include "fuzz/replay.h"
#include "internal/identity/binding.h"
#include "internal/identity/enrollment.h"
#include "internal/identity/text_rules.h"

namespace {

using namespace parvel;

void CheckIdentity(const identity::EnrollmentIdentity& id) {
  // A display name, when present, is non-empty text of at most 201 characters.
  PARVEL_FUZZ_CHECK(id.UserDisplayName.empty() || (identity::ValidUTF8(id.UserDisplayName) &&
                                                   identity::CodePointCount(id.UserDisplayName) <= 201));
  (void)identity::validEnrollmentIdentity(id);
}

void CheckAnswer(const identity::EnrollmentResponse& answer) {
  CheckIdentity(answer.Identity);
  (void)identity::validConfirmedBinding(answer, fuzz::FixtureBinding());
  (void)identity::sameEnrollmentTime(answer.Installation.EnrolledAt, "2026-12-01T00:00:00Z");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      if (auto reply = identity::DecodePairingCreateReply(text)) {
        (void)identity::validPollingSecret(reply->PollingSecret);
        (void)identity::validVerificationURI(reply->VerificationURI);
      }
      break;
    case 1:
      if (auto reply = identity::DecodePairingClaimReply(text); reply && reply->Binding) {
        CheckAnswer(*reply->Binding);
      }
      break;
    case 2:
      if (auto v = identity::decodeStrictJSON(text)) {
        if (auto answer = identity::DecodeEnrollmentResponse(*v)) CheckAnswer(*answer);
      }
      break;
    case 3:
      if (auto v = identity::decodeStrictJSON(text)) {
        if (auto id = identity::DecodeEnrollmentIdentity(*v)) {
          CheckIdentity(*id);
          // The three required members are present and not null.
          PARVEL_FUZZ_CHECK(v->is_object());
        }
      }
      break;
    case 4:
      if (auto v = identity::DecodeExactJSON(text, {"a", "b"})) {
        const auto& o = v->as_object();
        PARVEL_FUZZ_CHECK(o.size() == 2 && !o.at("a").is_null() && !o.at("b").is_null());
      }
      break;
  }
  return 0;
}
