// Settings updates, the one reader here that changes state: an update that
// is refused changes neither the values nor the stored record; one that is
// accepted stores exactly the values it answers, and they read back.
#include <map>
#include <string>

#include "fuzz/replay.h"
#include "internal/settings/settings.h"

namespace {

using namespace parvel;

class MemoryStore : public settings::Store {
 public:
  base::Result<std::string> Get(const base::Context&, std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return base::Fail("not found");
    return it->second;
  }
  base::Status Put(const base::Context&, std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::map<std::string, std::string> values;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const base::Context& ctx = base::Context::Background();
  auto store = std::make_shared<MemoryStore>();
  settings::Service service(store, settings::Values{false, 600});
  // A stored record first, so that a refusal has something to leave alone.
  PARVEL_FUZZ_CHECK(
      service.Update(ctx, R"({"notifications_enabled":true,"reporting_interval_sec":120})").has_value());
  const auto stored = store->values;
  const settings::Values before = service.Get(ctx);

  auto updated = service.Update(ctx, input);
  if (!updated) {
    PARVEL_FUZZ_CHECK(store->values == stored);
    PARVEL_FUZZ_CHECK(service.Get(ctx) == before);
    return 0;
  }
  PARVEL_FUZZ_CHECK(updated->reporting_interval_sec >= settings::kMinReportingIntervalSec &&
                    updated->reporting_interval_sec <= settings::kMaxReportingIntervalSec);
  PARVEL_FUZZ_CHECK(store->values.at(std::string(settings::kStateKey)) == settings::ToJson(*updated));
  PARVEL_FUZZ_CHECK(service.Get(ctx) == *updated);
  // Applying what it answered changes nothing more.
  auto again = service.Update(ctx, settings::ToJson(*updated));
  PARVEL_FUZZ_CHECK(again.has_value() && *again == *updated);
  return 0;
}
