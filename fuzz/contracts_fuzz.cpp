// Every contract record: the first byte picks the record and the reading
// rule, the rest is its JSON. A record read writes as valid JSON that reads
// back, under the strict rule, to the same value; the validators judge the
// record the same way before and after.
#include <string>

#include "fuzz/json_equal.h"
#include "fuzz/replay.h"
#include "internal/contracts/contracts.h"
#include "internal/contracts/operations.h"
#include "internal/contracts/validate.h"

namespace {

using namespace parvel;
using contracts::UnknownMembers;

void Judge(const contracts::IpcRequest& a, const contracts::IpcRequest& b) {
  PARVEL_FUZZ_CHECK(contracts::ValidateIpcRequest(a) == contracts::ValidateIpcRequest(b));
}
void Judge(const contracts::ConnectorSnapshot& a, const contracts::ConnectorSnapshot& b) {
  PARVEL_FUZZ_CHECK(contracts::ValidateConnectorSnapshot(a) == contracts::ValidateConnectorSnapshot(b));
}
void Judge(const contracts::ConnectorCapability& a, const contracts::ConnectorCapability& b) {
  PARVEL_FUZZ_CHECK(contracts::ValidateConnectorCapability(a) == contracts::ValidateConnectorCapability(b));
}
template <typename T>
void Judge(const T&, const T&) {}

template <typename T>
void RoundTrip(std::string_view text, UnknownMembers unknown) {
  auto first = contracts::FromJson<T>(text, unknown);
  if (!first) return;
  const std::string written = contracts::ToJson(*first);
  PARVEL_FUZZ_CHECK(base::ParseOneJsonValue(written).has_value());
  auto second = contracts::FromJson<T>(written, UnknownMembers::kRefuse);
  PARVEL_FUZZ_CHECK(second.has_value());
  PARVEL_FUZZ_CHECK(fuzz::JsonTextEquivalent(written, contracts::ToJson(*second)));
  Judge(*first, *second);
}

using Reader = void (*)(std::string_view, UnknownMembers);

constexpr Reader kReaders[] = {
    RoundTrip<contracts::ContractError>,
    RoundTrip<contracts::IpcRequest>,
    RoundTrip<contracts::IpcResponse>,
    RoundTrip<contracts::ConnectorCapability>,
    RoundTrip<contracts::ConnectorSnapshot>,
    RoundTrip<contracts::ConnectorConfigurePreviewRequest>,
    RoundTrip<contracts::ConnectorConfigChange>,
    RoundTrip<contracts::ConnectorConfigurePreview>,
    RoundTrip<contracts::ConnectorConfigureApplyRequest>,
    RoundTrip<contracts::ConnectorConfigureResult>,
    RoundTrip<contracts::ConnectorConfigureApplyResponse>,
    RoundTrip<contracts::ConnectorRestoreRequest>,
    RoundTrip<contracts::OnboardingStatus>,
    RoundTrip<contracts::QuotaStatus>,
    RoundTrip<contracts::Attribution>,
    RoundTrip<contracts::PullRequestOutcomeRequest>,
    RoundTrip<contracts::PullRequestOutcome>,
    RoundTrip<contracts::PolicyEnvelope>,
    RoundTrip<contracts::PolicySnapshot>,
    RoundTrip<contracts::PolicyDecisionReceipt>,
};
constexpr size_t kRecords = sizeof kReaders / sizeof kReaders[0];

}  // namespace

// Byte 0: record (value modulo the number of records), reading rule (tolerant
// when the value divided by that number is even).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const UnknownMembers unknown =
      (data[0] / kRecords) % 2 == 0 ? UnknownMembers::kIgnore : UnknownMembers::kRefuse;
  kReaders[data[0] % kRecords](text, unknown);
  return 0;
}
