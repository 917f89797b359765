// The upgrade coordinator's stored record, read from the state store under
// "upgrade/migration/<id>". A record read writes back to bytes that read to
// the same record. Through the coordinator: a record it cannot trust gives
// the fixed failure, runs nothing and changes nothing stored; one it trusts
// is answered as stored, and a run over it leaves a record it trusts again.
#include <map>
#include <string>

#include "fuzz/replay.h"
#include "internal/storage/database.h"
#include "internal/upgrades/coordinator.h"

namespace {

using namespace parvel;
using upgrades::Version;

constexpr std::string_view kID = "native-0049-copilot-settings-v1";
const std::string kKey = "upgrade/migration/" + std::string(kID);

class MapStore : public upgrades::Store {
 public:
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return base::Fail(storage::ErrNotFound);
    return it->second;
  }
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::map<std::string, std::string> values;
};

// Applies from 0.0.33..0.0.66 to 0.0.67 and later, as the service's one
// migration does.
class Migration : public upgrades::Migration {
 public:
  bool Applies(const Version& source, const Version& target) const override {
    return !source.Less({0, 0, 33}) && !Version{0, 0, 66}.Less(source) && !target.Less({0, 0, 67});
  }
  base::Result<std::string> Execute(const base::Context&) override {
    ++runs;
    return std::string(upgrades::kResultMigrated);
  }
  std::string ID() const override { return std::string(kID); }
  int runs = 0;
};

base::Time FixedNow() { return base::Time(std::chrono::seconds(1'800'000'000)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto record = base::FromJson<upgrades::persistedStatus>(input, base::UnknownMembers::kRefuse);
  if (record) {
    const std::string written = base::ToJson(*record);
    auto again = base::FromJson<upgrades::persistedStatus>(written, base::UnknownMembers::kRefuse);
    PARVEL_FUZZ_CHECK(again.has_value() && base::ToJson(*again) == written);
  }

  const base::Context& ctx = base::Context::Background();
  auto store = std::make_shared<MapStore>();
  auto migration = std::make_shared<Migration>();
  upgrades::Coordinator coordinator(store, migration, FixedNow);
  store->values[kKey] = std::string(input);
  const bool trusted = record && !input.empty() && input.size() <= 4096 &&
                       upgrades::validStoredState(*migration, *record);

  const upgrades::Status status = coordinator.Status(ctx);
  PARVEL_FUZZ_CHECK(status == (trusted ? record->ToStatus() : upgrades::FixedFailedStatus()));
  PARVEL_FUZZ_CHECK(store->values.at(kKey) == input);

  // The run the stored record is for, when it names one, retrying a failure.
  const std::string source = trusted ? record->source_version : "0.0.66";
  const std::string target = trusted ? record->target_version : "0.0.67";
  const upgrades::Status run = coordinator.Run(ctx, source, target, true);
  if (!trusted) {
    PARVEL_FUZZ_CHECK(run == upgrades::FixedFailedStatus());
    PARVEL_FUZZ_CHECK(migration->runs == 0 && store->values.at(kKey) == input);
    return 0;
  }
  PARVEL_FUZZ_CHECK(run.state == "completed");
  PARVEL_FUZZ_CHECK(migration->runs == (record->state == "completed" ? 0 : 1));
  auto stored = base::FromJson<upgrades::persistedStatus>(store->values.at(kKey),
                                                          base::UnknownMembers::kRefuse);
  PARVEL_FUZZ_CHECK(stored.has_value() && upgrades::validStoredState(*migration, *stored));
  PARVEL_FUZZ_CHECK(coordinator.Status(ctx) == run);
  return 0;
}
