// The app's whole condition in one value, derived from the onboarding
// status that the service reports and the registration state of the
// service's launch agent; never stored. The presentation model holds the
// current one and keeps a paired identity through a brief outage.
#ifndef PARVEL_APP_SCREENS_PRODUCT_STATUS_H_
#define PARVEL_APP_SCREENS_PRODUCT_STATUS_H_

#include <optional>
#include <string>
#include <string_view>

#include "app/screens/onboarding_status.h"
#include "app/shell/background_service.h"
#include "app/shell/published.h"

namespace parvel::app::screens {

enum class ProductStatusKind {
  kMoveToApplications,
  kBackgroundItemRequired,
  kStarting,
  kSignedOut,
  kPairing,
  kReporting,
  kTemporarilyUnavailable,
  kReportingPaused,
  kRefused,
  kRevoked,
  kIncompatibleVersion,
};
inline constexpr ProductStatusKind kAllProductStatusKinds[] = {
    ProductStatusKind::kMoveToApplications,
    ProductStatusKind::kBackgroundItemRequired,
    ProductStatusKind::kStarting,
    ProductStatusKind::kSignedOut,
    ProductStatusKind::kPairing,
    ProductStatusKind::kReporting,
    ProductStatusKind::kTemporarilyUnavailable,
    ProductStatusKind::kReportingPaused,
    ProductStatusKind::kRefused,
    ProductStatusKind::kRevoked,
    ProductStatusKind::kIncompatibleVersion};

// "move_to_applications", "background_item_required", ...
std::string_view ProductStatusKindRawValue(ProductStatusKind kind);

struct ProductStatus {
  ProductStatusKind kind = ProductStatusKind::kStarting;
  // The service's onboarding state word; absent while the agent is not
  // enabled.
  std::optional<std::string> pairing_state;
  // Display names; present only for reporting (or kept into an outage by
  // the presentation model).
  std::optional<std::string> organization;
  std::optional<std::string> user;

  bool operator==(const ProductStatus&) const = default;

  // Keeps the names, cleaned by SafeIdentity, only for reporting.
  static ProductStatus Make(ProductStatusKind kind, std::optional<std::string> organization,
                            std::optional<std::string> user,
                            std::optional<std::string> pairing_state);
  static ProductStatus From(const OnboardingStatusProjection& projection,
                            const shell::BackgroundServiceState& background);

  // A name fit to show: present, not blank, valid UTF-8 without control
  // characters or the marks that reorder text, cut to 128 characters as a
  // person counts them (grapheme clusters). Leading and trailing spaces of
  // an accepted name stay.
  static std::optional<std::string> SafeIdentity(const std::optional<std::string>& value);

  // The kind's fixed text: the icon's tooltip, the menu's header line.
  std::string_view Label() const;
  // The header's second line.
  std::string HeaderSubtitle() const;
  // The context menu's organization line.
  std::string MenuOrganization() const;
};

std::string_view ProductStatusLabel(ProductStatusKind kind);

class ProductPresentationModel {
 public:
  shell::Published<ProductStatus>& Status() { return status_; }
  const ProductStatus& CurrentStatus() const { return status_.Get(); }

  // Recomputes and publishes the status; a paired device whose service
  // reports itself briefly unavailable keeps its names.
  void Update(const OnboardingStatusProjection& projection,
              const shell::BackgroundServiceState& background);

 private:
  shell::Published<ProductStatus> status_{ProductStatus{}};
};

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_PRODUCT_STATUS_H_
