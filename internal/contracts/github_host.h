// GitHub's web host, the host of pull-request pages: the only host of a
// pull-request address that the outcome reporter sends and the service
// stores. One build setting (PARVEL_GITHUB_WEB_HOST, lower case, no port)
// serves both sides.
#ifndef PARVEL_INTERNAL_CONTRACTS_GITHUB_HOST_H_
#define PARVEL_INTERNAL_CONTRACTS_GITHUB_HOST_H_

#include <string_view>

namespace parvel::contracts {

std::string_view GitHubWebHost();

}  // namespace parvel::contracts

#endif  // PARVEL_INTERNAL_CONTRACTS_GITHUB_HOST_H_
