// The menu-bar item's values: the popover's size bounds and sizing, the
// status pill of the header, and the right-click menu's items.
#ifndef PARVEL_APP_SCREENS_MENU_BAR_H_
#define PARVEL_APP_SCREENS_MENU_BAR_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/screens/product_status.h"
#include "app/screens/theme.h"

namespace parvel::app::screens {

inline constexpr int kPopoverWidth = 460;
inline constexpr int kMinimumPopoverHeight = 240;
inline constexpr int kMaximumPopoverHeight = 640;
// The header's least height and the divider under it.
inline constexpr int kHeaderMinimumHeight = 76;
// The scroll area's highest: the popover's maximum less header and divider.
inline constexpr int kMaximumBodyHeight = kMaximumPopoverHeight - 77;

struct PopoverSize {
  int width = 0;
  int height = 0;
  bool operator==(const PopoverSize&) const = default;
};

// The popover's size for content of a fitting height: 460 wide, the height
// raised to a whole pixel and to at least 240, at most 640 and (on a screen
// whose visible height is known) at most that height less 24, but never
// less than 240. A height that is not finite counts as 640.
PopoverSize SizeForContentHeight(double content_height, std::optional<double> available_height);

struct StatusPill {
  std::string_view title;
  Rgb color;
};
// The pill of the header for a status.
StatusPill StatusPillFor(const ProductStatus& status);

inline constexpr std::string_view kProductName = "Parvel Desktop APP";
inline constexpr std::string_view kQuitTitle = "Quit Parvel Desktop APP";
inline constexpr std::string_view kUninstallTitle = "Uninstall Parvel Desktop APP\u2026";
inline constexpr std::string_view kUpdateSettingsTitle = "Update Settings\u2026";

struct MenuItem {
  enum class Role { kPlain, kVersion, kOrganization, kSeparator, kQuit };

  Role role = Role::kPlain;
  std::string title;
  bool enabled = true;
  // Run when a plain item is chosen.
  std::function<void()> action;

  static MenuItem Separator() { return MenuItem{Role::kSeparator, "", false, nullptr}; }
};

// The menu as the menu-bar item makes it: "Parvel Desktop APP <version>"
// (an em dash without a version) and the organization line, both disabled,
// a separator, and Quit.
std::vector<MenuItem> BaseContextMenu(const std::optional<std::string>& version,
                                      const std::string& organization);
// Where the app's own items go: just before the menu's last item.
size_t OwnerItemIndex(size_t item_count);
// The titles as the trace shows them: "-" for a separator.
std::vector<std::string> MenuTitles(const std::vector<MenuItem>& items);

}  // namespace parvel::app::screens

#endif  // PARVEL_APP_SCREENS_MENU_BAR_H_
