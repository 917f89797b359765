// systemd-run, standing in beside the stand-in systemctl: only
// "systemd-run --user --scope [--quiet] [--] COMMAND [ARG...]", as desktop
// launchers start applications. It moves its own process into a transient
// scope (systemd_groups.h: a group of its own, out of the group of the unit
// it ran in, with everything it starts) and execs COMMAND in it, with this
// environment and process id. Anything else fails with status 1 before COMMAND runs, as the
// real one does without a user manager.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "tests/fakes/systemd_groups.h"

int main(int argc, char** argv) {
  bool user = false;
  bool scope = false;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--user") {
      user = true;
    } else if (arg == "--scope") {
      scope = true;
    } else if (arg == "--quiet") {
    } else if (arg == "--") {
      ++i;
      break;
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "fake systemd-run: option %s is not served\n", argv[i]);
      return 1;
    } else {
      break;
    }
  }
  if (!user || !scope || i >= argc) {
    std::fprintf(stderr, "fake systemd-run: only --user --scope COMMAND is served\n");
    return 1;
  }
  if (!parvel::fakes::RecordGroupLeader(::getpid())) {
    std::fprintf(stderr, "fake systemd-run: the scope could not be recorded\n");
    return 1;
  }
  ::execvp(argv[i], argv + i);
  std::fprintf(stderr, "fake systemd-run: exec %s: %s\n", argv[i], std::strerror(errno));
  return 1;
}
