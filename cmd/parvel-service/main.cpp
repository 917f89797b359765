// ParvelService: the per-user background service (see service.h).
#include <string>
#include <vector>

#include "cmd/parvel-service/service.h"

namespace {

// Run before any initializer, the shared libraries' included: a stop that
// comes while they run waits for the service's handlers.
void HoldStopSignalsFirst(int, char**, char**) { parvel::service::HoldStopSignals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*hold_stop_signals_first)(int, char**, char**) =
    HoldStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  return parvel::service::RunService(std::vector<std::string>(argv + 1, argv + argc));
}
