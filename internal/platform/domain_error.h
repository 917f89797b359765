// Errors that name themselves by a domain and a number, as the platform's
// own errors do ("SystemdUser" 1 for a failed systemctl, "ParvelLifecycle"
// 1 for a service that survived its unregistration): the app shows a failed
// registration to the user as "<domain>:<number>".
#ifndef PARVEL_INTERNAL_PLATFORM_DOMAIN_ERROR_H_
#define PARVEL_INTERNAL_PLATFORM_DOMAIN_ERROR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::platform {

struct ErrorDomain final : base::ErrorDetail {
  ErrorDomain(std::string domain, int64_t code) : domain(std::move(domain)), code(code) {}
  std::string domain;
  int64_t code;
};

// An error with its text that carries the domain and number and, when
// given, wraps cause.
base::Error DomainError(std::string_view domain, int64_t code, std::string text,
                        std::optional<base::Error> cause = std::nullopt);

// "<domain>:<number>" of the first domain along err's chain; nullopt when
// err carries none.
std::optional<std::string> DomainCode(const base::Error& err);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_DOMAIN_ERROR_H_
