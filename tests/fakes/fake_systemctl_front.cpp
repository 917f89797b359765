// The stand-in systemctl as tests find it on PATH. The manager's environment
// commands, several of which a service runs within one short deadline, are
// served here, by a small program that the sanitizer builds leave
// uninstrumented, so that it starts as quickly as the real systemctl; every
// other command goes to the stand-in for units (fake_systemctl.cpp).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fakes/manager_environment.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--user" &&
      parvel::fakes::IsManagerEnvironmentCommand(args[1])) {
    const char* state = std::getenv("PARVEL_FAKE_SYSTEMCTL_STATE");
    return parvel::fakes::ManagerEnvironmentCommand(
        state == nullptr ? "" : state, args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  ::execv(PARVEL_FAKE_SYSTEMCTL_UNITS, argv);
  std::fprintf(stderr, "fake systemctl: %s: %s\n", PARVEL_FAKE_SYSTEMCTL_UNITS, std::strerror(errno));
  return 1;
}
