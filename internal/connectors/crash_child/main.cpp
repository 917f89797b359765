// A service stand-in that the configurator's crash test kills with SIGKILL
// right after the n-th durable step of one managed write ("write") or of a
// preview's apply to Codex and Claude Code ("apply"). Exits 0 when the work
// finished before the n-th step, 1 when it failed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/connectors/crash_testing.h"

int main(int argc, char** argv) {
  using namespace parvel::connectors;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <home> write|apply <kill after n steps>\n", argv[0]);
    return 2;
  }
  const std::string home = argv[1];
  const std::string scenario = argv[2];
  crash::KillSwitch kill(std::atoi(argv[3]));
  if (scenario == "write") {
    const std::string path = crash::WritePath(home);
    auto current = inspectTarget(path);
    if (!current) return 1;
    fileChange change = writeExpected(crash::KillingTransaction(&kill), current->state, "new\n");
    return change.status ? 0 : 1;
  }
  if (scenario == "apply") {
    auto configurator = crash::NewCrashConfigurator(home, &kill);
    return crash::PreviewAndApply(*configurator) ? 0 : 1;
  }
  return 2;
}
