#include "app/screens/onboarding_status.h"

#include <boost/json/parse.hpp>

#include "internal/base/json_writer.h"

namespace parvel::app::screens {

base::Result<OnboardingStatusProjection> DecodeOnboardingStatusProjection(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(json, ec);
  if (ec) return base::Fail(base::Error("json: " + ec.message()));
  OnboardingStatusProjection projection;
  PARVEL_RETURN_IF_ERROR(
      base::ReadJson(value, projection, base::JsonReadRules::Exact(base::UnknownMembers::kIgnore)));
  return projection;
}

std::string EncodeOnboardingStatusProjection(const OnboardingStatusProjection& projection) {
  return base::ToJson(projection);
}

OnboardingStatusProjection SignedOutProjection() {
  OnboardingStatusProjection projection;
  projection.login_state = "signed_out";
  projection.state = "signed_out";
  return projection;
}

}  // namespace parvel::app::screens
