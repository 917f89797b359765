/*
 * Tests the popover sizing against a table of content and screen heights and checks the context
 * menu's order and enabled flags. It also checks that owner items inserted at OwnerItemIndex keep
 * their order before Quit. A trace test collects each line the sink receives and compares the
 * exact JSON per event, including which repeats are written and that nothing is written once the
 * sink is cleared.
 */
#include "app/screens/menu_bar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/screens/ui_trace.h"

namespace parvel::app::screens {
namespace {

TEST(MenuBarTest, SizeForContentHeight) {
  // Each row is content height, visible screen height (none when unknown) and expected popover
  // height, covering the floor, ceiling, margin, rounding and non-finite cases.
  const struct {
    double content;
    std::optional<double> available;
    int height;
  } cases[] = {
      {300, 1000, 300},
      {100, 1000, 240},
      {900, 1000, 640},
      {300.2, 1000, 301},
      {900, 500, 476},
      {900, 200, 240},
      {100, 200, 240},
      {700, std::nullopt, 640},
      {250, std::nullopt, 250},
      {std::numeric_limits<double>::infinity(), 1000, 640},
      {std::nan(""), std::nullopt, 640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(SizeForContentHeight(c.content, c.available), (PopoverSize{460, c.height}));
  }
}

TEST(MenuBarTest, ContextMenuComposition) {
  std::vector<MenuItem> items = BaseContextMenu("1.0.5", "Not connected");
  EXPECT_EQ(MenuTitles(items),
            (std::vector<std::string>{"Parvel Desktop APP 1.0.5", "Not connected", "-",
                                      "Quit Parvel Desktop APP"}));
  EXPECT_FALSE(items[0].enabled);
  EXPECT_FALSE(items[1].enabled);
  EXPECT_TRUE(items[3].enabled);
  // The app's own items go just before the last one, in the order added.
  for (std::string_view title : {kUpdateSettingsTitle, kUninstallTitle}) {
    // With 4 items the first insert goes at 3 and the second at 4, so Update Settings stays before
    // Uninstall and both stay before Quit.
    items.insert(items.begin() + static_cast<long>(OwnerItemIndex(items.size())),
                 MenuItem{MenuItem::Role::kPlain, std::string(title), true, nullptr});
  }
  EXPECT_EQ(MenuTitles(items),
            (std::vector<std::string>{"Parvel Desktop APP 1.0.5", "Not connected", "-",
                                      "Update Settings\u2026", "Uninstall Parvel Desktop APP\u2026",
                                      "Quit Parvel Desktop APP"}));
  // An empty menu inserts at 0.
  EXPECT_EQ(OwnerItemIndex(0), 0u);
  EXPECT_EQ(BaseContextMenu(std::nullopt, "x")[0].title, "Parvel Desktop APP \u2014");
}

TEST(UiTraceTest, OneLinePerChange) {
  std::vector<std::string> lines;
  SetUiTraceSink([&](const std::string& line) { lines.push_back(line); });
  const ProductStatus status{ProductStatusKind::kBackgroundItemRequired, {}, {}, {}};
  TraceTrayStatus(status);
  // The repeated tray status writes no second line, because only one tray_status line is expected.
  TraceTrayStatus(status);
  TraceBackgroundState(shell::BackgroundServiceState::Unavailable("agent_unreachable"));
  TraceBackgroundState(shell::BackgroundServiceState::RequiresApproval());
  // The fields are expected back in order in the JSON: visibility, position, size, anchor and the
  // icon array, or null when absent.
  TraceUi("popover", PopoverEvent({true, 820, 29, 460, 247, "icon", std::array{1257, 1, 22, 24}}));
  TraceUi("popover", PopoverEvent({false, 0, 0, 460, 240, "screen", std::nullopt}));
  TraceUi("context_menu", ContextMenuEvent({"a", "-"}));
  TraceUi("interaction", InteractionEvent(false, true));
  TraceUi("screen", ScreenEvent("background_item", {"Background Service"}));
  TraceUi("tray_icon", TrayIconEvent(true, false));
  // Each press is written, the same button's twice in a row too.
  TracePress("Try again");
  TracePress("Try again");
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          R"({"event":"tray_status","kind":"background_item_required","label":"Background Service must be enabled","subtitle":"Get started","pill":"Action needed","menu_organization":"Not connected"})",
          R"({"event":"background_state","state":"unavailable","code":"agent_unreachable"})",
          R"({"event":"background_state","state":"requires_approval","code":null})",
          R"({"event":"popover","visible":true,"x":820,"y":29,"width":460,"height":247,"anchor":"icon","icon":[1257,1,22,24]})",
          R"({"event":"popover","visible":false,"x":0,"y":0,"width":460,"height":240,"anchor":"screen","icon":null})",
          R"({"event":"context_menu","items":["a","-"]})",
          R"({"event":"interaction","popover":false,"context_menu":true})",
          R"({"event":"screen","name":"background_item","texts":["Background Service"]})",
          R"({"event":"tray_icon","available":true,"visible":false})",
          R"({"event":"interaction","pressed":"Try again"})",
          R"({"event":"interaction","pressed":"Try again"})",
      }));
  // After the sink is cleared, a trace call adds nothing, so the count stays at the 11 lines
  // above.
  SetUiTraceSink(nullptr);
  TraceTrayStatus(status);
  EXPECT_EQ(lines.size(), 11u);
}

}  // namespace
}  // namespace parvel::app::screens
