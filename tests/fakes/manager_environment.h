#ifndef PARVEL_TESTS_FAKES_MANAGER_ENVIRONMENT_H_
#define PARVEL_TESTS_FAKES_MANAGER_ENVIRONMENT_H_

#include <string>
#include <vector>

namespace parvel::fakes {

// The environment commands of the stand-in `systemctl --user`, for
// machines without a user manager. The manager's environment lives in the
// JSON file state_path:
//
//   {"environment": {"NAME": "value", ...},
//    "writes": <set-environment and unset-environment commands so far>,
//    "fail_write": <the write command, counted from 1, that fails; 0: none>,
//    "fail_later": <true: every write after it fails too>,
//    "log": ["set-environment NAME", "unset-environment NAME", ...]}
//
// and each command answers as the manager does:
//
//   show-environment           NAME=value lines, sorted; a value with other
//                              characters than [A-Za-z0-9_./:,+@%=-] quoted
//                              as $'...'
//   set-environment NAME=VALUE
//   unset-environment NAME
//
// A failing write changes nothing and exits 1, as a refused one does. The
// file is read and written under an exclusive flock, so commands run at
// once see each other's writes. A compiled program, as fast to start as the
// real systemctl: callers give each command a time limit of their own.
// Returns the exit status; prints the answer on standard output and any
// complaint on standard error.
int ManagerEnvironmentCommand(const std::string& state_path, const std::string& command,
                              const std::vector<std::string>& args);

// Whether command is one of the environment commands above.
bool IsManagerEnvironmentCommand(const std::string& command);

}  // namespace parvel::fakes

#endif  // PARVEL_TESTS_FAKES_MANAGER_ENVIRONMENT_H_
