// How the test tools take a bundle path from their command line.
#ifndef PARVEL_TESTS_TOOLS_BUNDLE_PATH_H_
#define PARVEL_TESTS_TOOLS_BUNDLE_PATH_H_

#include <unistd.h>

#include <climits>
#include <string>

namespace parvel::tools {

// The path made absolute against the working folder, without trailing
// slashes; no link is resolved, so a bundle reached through one is still
// seen as such.
inline std::string BundlePath(std::string path) {
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

}  // namespace parvel::tools

#endif  // PARVEL_TESTS_TOOLS_BUNDLE_PATH_H_
