// The regression runner: a harness run once over the inputs named on the
// command line (see ReplayMain), without a fuzzer.
#include "fuzz/replay.h"

int main(int argc, char** argv) {
  parvel::fuzz::Initialize(&argc, &argv);
  return parvel::fuzz::ReplayMain(argc, argv);
}
