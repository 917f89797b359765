// A service stand-in that the identity crash test kills with SIGKILL right
// after the n-th durable write of an organization switch ("switch") or of a
// pairing's preparation and completion ("complete"). Exits 0 when the work
// finished before the n-th write, 1 when it failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/identity/crash_support.h"

int main(int argc, char** argv) {
  using namespace parvel;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> switch|complete <kill after n writes>\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[2];
  identity::crash::KillSwitch kill(std::atoi(argv[3]));
  auto device = identity::crash::Device::Open(argv[1], &kill);
  if (!device) {
    std::fprintf(stderr, "open: %s\n", device.error().Text().c_str());
    return 1;
  }
  auto lc = identity::NewPairingLifecycle(identity::crash::Config(*device, &kill));
  const auto ctx = base::Context::Background();
  base::Status done = base::Fail(base::Error("unknown scenario"));
  if (scenario == "switch") done = lc->Reset(ctx);
  if (scenario == "complete") done = identity::crash::PairNew(*lc, ctx);
  if (!done) {
    std::fprintf(stderr, "%s: %s\n", scenario.c_str(), done.error().Text().c_str());
    return 1;
  }
  return 0;
}
