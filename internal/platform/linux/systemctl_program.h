// The user service manager's tool, named in one place: every systemctl call
// of the product (the service's legacy retirement and launch environment,
// the app's agent registration) runs this program, so that the app and the
// service always reach the same manager.
#ifndef PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMCTL_PROGRAM_H_
#define PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMCTL_PROGRAM_H_

#include <string>

namespace parvel::platform::linux_os {

// The variable that points every call elsewhere (a test's stand-in manager).
inline constexpr char kSystemctlVariable[] = "PARVEL_SYSTEMCTL";
inline constexpr char kSystemctlPath[] = "/usr/bin/systemctl";

// $PARVEL_SYSTEMCTL when it names an absolute path, else /usr/bin/systemctl.
// Never a search of PATH: the service's PATH is the manager's and the app's
// the desktop session's, and the two must not find different programs.
std::string SystemctlProgram();

}  // namespace parvel::platform::linux_os

#endif  // PARVEL_INTERNAL_PLATFORM_LINUX_SYSTEMCTL_PROGRAM_H_
