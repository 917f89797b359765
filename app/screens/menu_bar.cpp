/*
 * Pure functions for the menu-bar item. They clamp the popover height between fixed and
 * screen-derived bounds, map a status kind to the header pill, build the right-click menu, pick
 * where the app's own items are inserted and list the titles for the trace.
 */
#include "app/screens/menu_bar.h"

#include <algorithm>
#include <cmath>

namespace parvel::app::screens {

PopoverSize SizeForContentHeight(double content_height, std::optional<double> available_height) {
  double upper = kMaximumPopoverHeight;
  // The 24-pixel margin comes off the visible height: 500 available gives an upper bound of 476.
  if (available_height) upper = std::min<double>(kMaximumPopoverHeight, *available_height - 24);
  // The minimum wins over the screen: 200 available gives 176, which is raised to 240.
  upper = std::max<double>(upper, kMinimumPopoverHeight);
  // NaN and infinity count as the maximum; a finite height is rounded up, so 300.2 becomes 301.
  double height = std::isfinite(content_height) ? std::ceil(content_height) : kMaximumPopoverHeight;
  height = std::max<double>(height, kMinimumPopoverHeight);
  // The result lies between 240 and the upper bound, so the int conversion loses nothing.
  return {kPopoverWidth, static_cast<int>(std::min(height, upper))};
}

StatusPill StatusPillFor(const ProductStatus& status) {
  switch (status.kind) {
    case ProductStatusKind::kBackgroundItemRequired:
      // The service is missing or failing and the row below says so: not
      // a "Ready".
      return {"Action needed", colors::kAmber};
    case ProductStatusKind::kMoveToApplications:
    case ProductStatusKind::kStarting:
      return {"Ready", colors::kGreenDark};
    case ProductStatusKind::kSignedOut:
      return {"Paused", colors::kAmber};
    case ProductStatusKind::kPairing:
      // Only the exact pairing state "confirming" turns the pill into "Confirming"; any other
      // state reads "Action needed".
      if (status.pairing_state == "confirming") return {"Confirming", colors::kBlue};
      return {"Action needed", colors::kBlue};
    case ProductStatusKind::kReporting:
      return {"Observing", colors::kGreenDark};
    case ProductStatusKind::kTemporarilyUnavailable:
    case ProductStatusKind::kReportingPaused:
    case ProductStatusKind::kRefused:
    case ProductStatusKind::kRevoked:
    case ProductStatusKind::kIncompatibleVersion:
      return {"Needs attention", colors::kRed};
  }
  // Reached only for a value that no case names.
  return {"Needs attention", colors::kRed};
}

std::vector<MenuItem> BaseContextMenu(const std::optional<std::string>& version,
                                      const std::string& organization) {
  std::vector<MenuItem> items;
  items.push_back({MenuItem::Role::kVersion,
                   std::string(kProductName) + " " + version.value_or("\u2014"), false, nullptr});
  items.push_back({MenuItem::Role::kOrganization, organization, false, nullptr});
  items.push_back(MenuItem::Separator());
  items.push_back({MenuItem::Role::kQuit, std::string(kQuitTitle), true, nullptr});
  return items;
}

// The index of the last item, Quit in the base menu, so inserted items land before it; an empty
// menu gives 0 instead of wrapping around.
size_t OwnerItemIndex(size_t item_count) { return item_count == 0 ? 0 : item_count - 1; }

std::vector<std::string> MenuTitles(const std::vector<MenuItem>& items) {
  std::vector<std::string> titles;
  for (const MenuItem& item : items) {
    // Separators carry an empty title, so "-" marks them.
    titles.push_back(item.role == MenuItem::Role::kSeparator ? "-" : item.title);
  }
  return titles;
}

}  // namespace parvel::app::screens
