// A user service manager that the product reaches, as on every desktop:
// the session's runtime folder holds the manager's private socket (which
// the product looks for before it asks the manager anything), and the
// product's manager calls go to the stand-in systemctl.
#ifndef PARVEL_TESTS_E2E_STAND_IN_MANAGER_H_
#define PARVEL_TESTS_E2E_STAND_IN_MANAGER_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/unique_fd.h"

namespace parvel::e2e {

// Makes runtime the session's runtime folder of env, with the manager's
// socket in it, and points env's manager calls at the stand-in.
inline void UseReachableStandInManager(const std::string& runtime, std::vector<std::string>& env) {
  ASSERT_TRUE(base::MakeDirs(runtime + "/systemd", 0700));
  const std::string socket = runtime + "/systemd/private";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket.size(), sizeof addr.sun_path) << socket;
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd) << std::strerror(errno);
  // Bound, never listened on: its presence is what the product checks.
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << socket << ": " << std::strerror(errno);
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("XDG_RUNTIME_DIR=") || e.starts_with("PARVEL_SYSTEMCTL=");
  });
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back(std::string("PARVEL_SYSTEMCTL=") + PARVEL_FAKE_SYSTEMCTL_DIR + "/systemctl");
}

}  // namespace parvel::e2e

#endif  // PARVEL_TESTS_E2E_STAND_IN_MANAGER_H_
