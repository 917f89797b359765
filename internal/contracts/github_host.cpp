/*
 * Returns the GitHub web host fixed by the build; compilation fails without it.
 */
#include "internal/contracts/github_host.h"

#ifndef PARVEL_GITHUB_WEB_HOST
#error "PARVEL_GITHUB_WEB_HOST must be set by the build"
#endif

namespace parvel::contracts {

std::string_view GitHubWebHost() { return PARVEL_GITHUB_WEB_HOST; }

}  // namespace parvel::contracts
