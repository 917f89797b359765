/*
 * Builds errors that carry an ErrorDomain detail and formats such a detail as "<domain>:<code>",
 * e.g. domain "SystemdUser" with code 1 gives "SystemdUser:1".
 */
#include "internal/platform/domain_error.h"

#include <fmt/format.h>

#include <memory>

namespace parvel::platform {

base::Error DomainError(std::string_view domain, int64_t code, std::string text,
                        std::optional<base::Error> cause) {
  return base::WithDetail(std::move(cause), std::move(text), {},
                          std::make_shared<ErrorDomain>(std::string(domain), code));
}

std::optional<std::string> DomainCode(const base::Error& err) {
  // As looks the ErrorDomain detail up on err and gives nullptr when there is none.
  const ErrorDomain* domain = base::As<ErrorDomain>(err);
  if (domain == nullptr) return std::nullopt;
  return fmt::format("{}:{}", domain->domain, domain->code);
}

}  // namespace parvel::platform
