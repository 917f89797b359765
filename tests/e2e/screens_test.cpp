// The screens harness as a person would use it: it writes every state of
// the app's screens, each picture light, whole and of the promised size,
// with the texts it shows inside it.
#include <gtest/gtest.h>

#include <algorithm>

#include <QColor>
#include <QImage>
#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "tests/fakes/time_scale.h"

namespace parvel {
namespace {

using namespace std::chrono_literals;

struct Screen {
  QImage picture;
  boost::json::object texts;
};

class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary folder; the harness writes into its "out" subfolder, and
    // TearDown removes the whole folder.
    auto dir = base::MakeTempDir("parvel-screens");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    base::ProcessOptions options;
    // The harness must render every state within this scaled limit, or SetUp fails and no test
    // body runs.
    options.timeout = fakes::Scaled(60s);
    options.max_stderr = 65536;
    // A bare environment. HOME points into the temporary folder, so anything the harness writes
    // under HOME is removed with it in TearDown.
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_, "LANG=C"};
    // The output folder is the harness's only argument. Load expects it to hold a "<state>.png"
    // and a "<state>.json" for each state name.
    auto run =
        base::RunProcess(base::Context::Background(), PARVEL_SCREENS, {dir_ + "/out"}, options);
    ASSERT_TRUE(run) << run.error().Text();
    // Stderr is capped at 64 KiB by max_stderr above and shown only when the harness exits
    // nonzero.
    ASSERT_EQ(run->exit_status, 0) << run->stderr_bytes;
  }
  void TearDown() override {
    // dir_ stays empty when MakeTempDir failed in SetUp, so there is nothing to remove.
    if (!dir_.empty()) {
      ASSERT_TRUE(base::RemoveAll(dir_));
    }
  }

  // Uses EXPECT rather than ASSERT, so a missing file still returns a Screen, with a null picture
  // or empty texts. The caller's isNull check, or a throwing .at() on the empty object, then stops
  // the test.
  Screen Load(const std::string& state) {
    Screen screen;
    const std::string base = dir_ + "/out/" + state;
    EXPECT_TRUE(screen.picture.load(QString::fromStdString(base + ".png"), "PNG")) << base;
    // Reads the JSON without following a symlink at that path.
    auto json = base::ReadFileNoFollow(base + ".json");
    EXPECT_TRUE(json) << base;
    // as_object throws if the file's top level is not a JSON object; gtest reports the exception
    // as a failure.
    if (json) screen.texts = boost::json::parse(*json).as_object();
    return screen;
  }

  std::string dir_;
};

// Counts exact, whole-string matches of text among the screen's text boxes, so a duplicated label
// gives 2 where HasText only says true.
int CountText(const Screen& screen, const std::string& text) {
  int count = 0;
  for (const boost::json::value& t : screen.texts.at("texts").as_array()) {
    count += t.at("text").as_string() == text ? 1 : 0;
  }
  return count;
}

// The popover's edge: the separator colour, give or take the rounding of
// its components.
bool IsEdge(QRgb pixel) {
  // QColor built from a QRgb ignores the alpha byte. Each of red, green and blue may differ from
  // its target by at most 1, which allows for rounding.
  const QColor c(pixel);
  return std::abs(c.red() - 231) <= 1 && std::abs(c.green() - 229) <= 1 &&
         std::abs(c.blue() - 222) <= 1;
}

// An exact match of the whole string, not a substring: "Retry" does not match "Retry now".
bool HasText(const Screen& screen, const std::string& text) {
  for (const boost::json::value& t : screen.texts.at("texts").as_array()) {
    if (t.at("text").as_string() == text) return true;
  }
  return false;
}

TEST_F(ScreensTest, EveryStateWholeAndSized) {
  // Every state the harness is expected to write. A name missing from its output fails in Load
  // with that state's trace.
  std::vector<std::string> states;
  for (const char* kind :
       {"move_to_applications", "background_item_required", "starting", "signed_out", "pairing",
        "reporting", "temporarily_unavailable", "reporting_paused", "refused", "revoked",
        "incompatible_version", "pairing-confirming", "temporarily_unavailable-kept",
        "reporting-long-names"}) {
    states.push_back(std::string("header-") + kind);
  }
  for (const char* row :
       {"not_registered", "registering", "enabled", "requires_approval", "disabled",
        "unavailable-remove_application_manually", "unavailable-receiver_port_in_use",
        "unavailable-legacy_service_conflict", "unavailable-legacy_service_stop_failed",
        "unavailable-permission_required", "unavailable-installation_changed",
        "unavailable-ParvelLifecycle:1", "unavailable-agent_unreachable"}) {
    states.push_back(std::string("row-") + row);
  }
  for (const char* name :
       {"tray-canonical", "tray-move_to_applications", "tray-legacy_installation_present",
        "tray-canonical-tall", "menu-canonical", "menu-not_canonical", "frame-sign_in",
        "frame-starting", "frame-copy_code", "frame-confirming", "frame-recovery",
        "frame-signed_out", "frame-failed", "frame-expired", "frame-revoked", "frame-none",
        "buttons"}) {
    states.push_back(name);
  }
  for (const char* name :
       {"onboarding-startup", "onboarding-welcome", "onboarding-signed-out",
        "onboarding-signing-in", "onboarding-failed-denied", "onboarding-failed-mismatch",
        "onboarding-revoked", "onboarding-revoked-released", "onboarding-unsettled",
        "onboarding-signin-unavailable", "onboarding-bound", "onboarding-bound-bidi",
        "onboarding-observing", "pairing-pending", "pairing-copied", "pairing-browser-failed",
        "pairing-no-code", "pairing-confirming", "pairing-expired"}) {
    states.push_back(name);
  }
  for (const char* name :
       {"confirmation", "working", "connector_cleanup_failed", "connector_cleanup_failed-details",
        "legacy_credentials_cleanup_failed", "legacy_credentials_cleanup_failed-details",
        "service_unavailable", "service_unavailable-details", "administrator_cleanup_required",
        "administrator_cleanup_required-details", "service_stop_failed", "updater_stop_failed",
        "move_to_trash_failed", "update_workspace_cleanup_failed"}) {
    states.push_back(std::string("uninstall-") + name);
  }
  for (const char* name :
       {"dashboard-observing", "dashboard-observing-actions", "dashboard-observing-busy",
        "dashboard-observing-signout-failed", "dashboard-recovery-temporarily_unavailable-named",
        "dashboard-recovery-retrying", "dashboard-recovery-signout-failed",
        "dashboard-signout-dialog"}) {
    states.push_back(name);
  }
  for (const char* kind : {"move_to_applications", "background_item_required", "starting",
                           "signed_out", "pairing", "temporarily_unavailable", "reporting_paused",
                           "refused", "revoked", "incompatible_version"}) {
    states.push_back(std::string("dashboard-recovery-") + kind);
  }
  for (const char* name :
       {"enabled", "requires_approval", "paused", "off", "changing", "failed_enable",
        "failed_disable", "outcome-committed", "outcome-failed", "outcome-deferred",
        "outcome-rolled_back", "outcome-needs_repair", "outcome-manual_required"}) {
    states.push_back(std::string("update-settings-") + name);
  }
  states.push_back("alert-installing_update");
  states.push_back("menu-canonical-updates");
  // SCOPED_TRACE attaches the state name to every failure inside this iteration.
  for (const std::string& state : states) {
    SCOPED_TRACE(state);
    const Screen screen = Load(state);
    const QImage& picture = screen.picture;
    // An ASSERT here returns from the whole test, not just this iteration, so one missing picture
    // skips all later states and checks.
    ASSERT_FALSE(picture.isNull());
    // The size recorded in the JSON must equal the decoded picture's size.
    EXPECT_EQ(screen.texts.at("width").as_int64(), picture.width());
    EXPECT_EQ(screen.texts.at("height").as_int64(), picture.height());
    // Not blank: some pixels differ from the first.
    bool varied = false;
    // Samples every second pixel in both directions and stops at the first one that differs from
    // the top-left pixel. A 460×240 picture is checked at up to 230×120 = 27600 points.
    for (int y = 0; y < picture.height() && !varied; y += 2) {
      for (int x = 0; x < picture.width() && !varied; x += 2) {
        varied = picture.pixel(x, y) != picture.pixel(0, 0);
      }
    }
    EXPECT_TRUE(varied);
    const boost::json::array& texts = screen.texts.at("texts").as_array();
    EXPECT_FALSE(texts.empty());
    for (const boost::json::value& text : texts) {
      // Each text box must lie wholly inside the picture. With x = 400 and width = 80 on a
      // 460-wide picture, 480 > 460 fails.
      const int64_t x = text.at("x").as_int64(), y = text.at("y").as_int64();
      EXPECT_GE(x, 0) << text;
      EXPECT_GE(y, 0) << text;
      EXPECT_LE(x + text.at("width").as_int64(), picture.width()) << text;
      EXPECT_LE(y + text.at("height").as_int64(), picture.height()) << text;
    }
    // Popover-sized states share one frame: exactly 460 wide and 240 to 640 tall. The sign-out
    // dialog is excluded from the dashboard group.
    if (state.starts_with("tray-") || state.starts_with("onboarding-") ||
        state.starts_with("pairing-") ||
        (state.starts_with("dashboard-") && state != "dashboard-signout-dialog")) {
      EXPECT_EQ(picture.width(), 460);
      EXPECT_GE(picture.height(), 240);
      EXPECT_LE(picture.height(), 640);
      // Edged on all four sides, so a light popover stands apart from a
      // light desktop.
      const int w = picture.width(), h = picture.height();
      // The midpoint of each edge. For a 460×300 picture these are (230,0), (230,299), (0,150) and
      // (459,150).
      for (const auto& [x, y] : {std::pair{w / 2, 0}, std::pair{w / 2, h - 1},
                                 std::pair{0, h / 2}, std::pair{w - 1, h / 2}}) {
        EXPECT_TRUE(IsEdge(picture.pixel(x, y))) << x << "," << y;
      }
    }
    // Every button of a recovery screen does something a trace sees.
    if (state.starts_with("dashboard-recovery-")) {
      // Only recovery screens are read for "presses". Each recorded button press must carry
      // "traced": true.
      for (const boost::json::value& press : screen.texts.at("presses").as_array()) {
        EXPECT_TRUE(press.at("traced").as_bool()) << press;
      }
    }
    if (state.starts_with("header-")) {
      // Headers share the popover width but only have a minimum height of 76.
      EXPECT_EQ(picture.width(), 460);
      EXPECT_GE(picture.height(), 76);
    }
    if (state.starts_with("update-settings-")) {
      EXPECT_EQ(picture.width(), 380);
    }
  }

  // Specific wording checks. Each Load reads the files again rather than reusing the loop's
  // Screen.
  EXPECT_TRUE(HasText(Load("header-background_item_required"), "Action needed"));
  EXPECT_TRUE(HasText(Load("header-pairing-confirming"), "Confirming"));
  EXPECT_TRUE(HasText(Load("header-temporarily_unavailable-kept"), "Temporarily unavailable"));
  EXPECT_TRUE(HasText(Load("header-reporting"), "Ada Lovelace \u00b7 Example Org"));
  const Screen canonical = Load("tray-canonical");
  for (const char* text : {"v1.4.2 \u00b7 DEV", "Background Service", "Enable Background Service",
                           "Parvel Desktop APP is not registered to run in the background."}) {
    EXPECT_TRUE(HasText(canonical, text)) << text;
  }
  const Screen moved = Load("tray-move_to_applications");
  EXPECT_TRUE(HasText(moved, "Move Parvel Desktop APP to Applications"));
  // The move notice replaces the version line shown in the canonical tray.
  EXPECT_FALSE(HasText(moved, "v1.4.2 \u00b7 DEV"));
  // The tall variant reaches exactly the 640 upper bound checked in the loop.
  EXPECT_EQ(Load("tray-canonical-tall").picture.height(), 640);
  EXPECT_TRUE(HasText(Load("menu-canonical"), "Uninstall Parvel Desktop APP\u2026"));
  EXPECT_FALSE(HasText(Load("menu-not_canonical"), "Uninstall Parvel Desktop APP\u2026"));
  EXPECT_TRUE(HasText(Load("frame-copy_code"), "STEP 2 \u00b7 COPY CODE"));
  const Screen trash_failed = Load("uninstall-move_to_trash_failed");
  for (const char* text :
       {"Couldn\u2019t move Parvel to Trash", "Close", "Show in Folder", "Retry"}) {
    EXPECT_TRUE(HasText(trash_failed, text)) << text;
  }
  // Expanding the details must make the same screen strictly taller.
  EXPECT_GT(Load("uninstall-administrator_cleanup_required-details").picture.height(),
            Load("uninstall-administrator_cleanup_required").picture.height());
  const Screen failed_disable = Load("update-settings-failed_disable");
  for (const char* text : {"Install updates automatically",
                           "Parvel couldn\u2019t unregister the background updater.", "Retry"}) {
    EXPECT_TRUE(HasText(failed_disable, text)) << text;
  }
  EXPECT_FALSE(HasText(Load("update-settings-enabled"), "Retry"));
  EXPECT_TRUE(HasText(Load("update-settings-outcome-committed"),
                      "The last automatic update installed successfully."));
  for (const char* text :
       {"Parvel is installing an update", "Open Parvel again in a moment.", "Quit"}) {
    EXPECT_TRUE(HasText(Load("alert-installing_update"), text)) << text;
  }
  // "Update Settings…" right above "Uninstall Parvel Desktop APP…".
  const Screen menu = Load("menu-canonical-updates");
  // Keeps the JSON order of the texts, so that menu order can be checked.
  std::vector<std::string> items;
  for (const boost::json::value& t : menu.texts.at("texts").as_array()) {
    items.emplace_back(t.at("text").as_string());
  }
  // std::find stops at the first match. The ASSERT on settings + 1 keeps the dereference below
  // from reading past the end when "Update Settings…" is the last item.
  const auto settings = std::find(items.begin(), items.end(), "Update Settings\u2026");
  ASSERT_NE(settings, items.end());
  ASSERT_NE(settings + 1, items.end());
  EXPECT_EQ(*(settings + 1), "Uninstall Parvel Desktop APP\u2026");
  // Without the updates variant, the canonical menu has no "Update Settings…" item at all.
  EXPECT_FALSE(HasText(Load("menu-canonical"), "Update Settings\u2026"));
  EXPECT_TRUE(HasText(Load("row-unavailable-agent_unreachable"),
                      "Background Service unavailable (agent_unreachable)."));

  const Screen pending = Load("pairing-pending");
  for (const char* text :
       {"PAIRING CODE", "K7M2Q-9XW4T", "Expires in 05:00", "Copy code & open browser", "Cancel"}) {
    EXPECT_TRUE(HasText(pending, text)) << text;
  }
  const Screen expired = Load("pairing-expired");
  EXPECT_TRUE(HasText(expired, "PREVIOUS CODE"));
  EXPECT_TRUE(HasText(expired, "Start new pairing"));
  // Once the code has expired, none of the pending-code actions may remain on screen.
  for (const char* text : {"Cancel", "Copy code & open browser", "Confirming\u2026"}) {
    EXPECT_FALSE(HasText(expired, text)) << text;
  }
  const Screen bidi = Load("onboarding-bound-bidi");
  EXPECT_TRUE(HasText(bidi, "Connected as your workspace member"));
  for (const boost::json::value& t : bidi.texts.at("texts").as_array()) {
    // No text may contain U+202E, the right-to-left override character, even in the bidi variant.
    EXPECT_EQ(std::string(t.at("text").as_string()).find("\u202E"), std::string::npos);
  }
  const Screen unavailable = Load("onboarding-signin-unavailable");
  EXPECT_TRUE(HasText(unavailable, "We could not finish pairing"));
  EXPECT_TRUE(HasText(unavailable,
                      "Parvel Desktop APP is temporarily unavailable. Try again in a moment."));
  EXPECT_TRUE(HasText(Load("onboarding-welcome"), "Welcome to Parvel Desktop APP"));
  EXPECT_TRUE(HasText(Load("onboarding-observing"), "Parvel Desktop APP is observing"));

  const Screen actions = Load("dashboard-observing-actions");
  for (const char* text : {"Not configured", "Configure", "Credentials invalid", "Reapply",
                           "Not detected", "Refresh connectors", "Sign out"}) {
    EXPECT_TRUE(HasText(actions, text)) << text;
  }
  const Screen observing = Load("dashboard-observing");
  for (const char* text :
       {"Restart Codex to finish", "Hide instructions", "Configured \u2014 waiting for first usage",
        "Monitor only", "Connector refresh complete."}) {
    EXPECT_TRUE(HasText(observing, text)) << text;
  }
  const Screen busy = Load("dashboard-observing-busy");
  EXPECT_TRUE(HasText(busy, "Configuring\u2026"));
  EXPECT_TRUE(HasText(busy, "Refreshing\u2026"));
  const std::string failed = "Sign out failed. Check the local Service and try again.";
  EXPECT_TRUE(HasText(Load("dashboard-observing-signout-failed"), failed));
  EXPECT_TRUE(HasText(Load("dashboard-recovery-signout-failed"), failed));
  const Screen revoked = Load("dashboard-recovery-revoked");
  EXPECT_TRUE(HasText(revoked, "Access revoked"));
  EXPECT_FALSE(HasText(revoked, "Try again"));
  const Screen named = Load("dashboard-recovery-temporarily_unavailable-named");
  EXPECT_TRUE(HasText(named, "Try again"));
  EXPECT_TRUE(HasText(named, "Sign out"));
  EXPECT_FALSE(HasText(Load("dashboard-recovery-temporarily_unavailable"), "Sign out"));
  // Both of its buttons pressed, each press traced.
  EXPECT_EQ(named.texts.at("presses").as_array().size(), 2u) << named.texts;
  // One "Start new pairing" where the service's state is not understood.
  EXPECT_EQ(CountText(Load("onboarding-unsettled"), "Start new pairing"), 1);
  EXPECT_TRUE(HasText(Load("dashboard-recovery-retrying"), "Trying again\u2026"));
  const Screen dialog = Load("dashboard-signout-dialog");
  for (const char* text : {"Sign out of Parvel Desktop APP?", "Sign out", "Cancel"}) {
    EXPECT_TRUE(HasText(dialog, text)) << text;
  }

  // The long names end in an ellipsis inside the header.
  bool elided = false;
  const Screen long_names = Load("header-reporting-long-names");
  for (const boost::json::value& t : long_names.texts.at("texts").as_array()) {
    // The short-circuit skips further checks once one elided text is found.
    elided = elided || std::string(t.at("text").as_string()).ends_with("\u2026");
  }
  EXPECT_TRUE(elided);

  // The move notice keeps its light look and blue symbol inside the tray.
  const QImage& picture = moved.picture;
  int light = 0, blue = 0;
  // A full scan of every pixel, unlike the sampled blank check above.
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QColor color(picture.pixel(x, y));
      if (color.lightnessF() > 0.9) ++light;
      if (color.blue() > 200 && color.red() < 60 && color.green() > 80 && color.green() < 160) {
        ++blue;
      }
    }
  }
  // Multiplying by 8 before dividing by 10 keeps the threshold from truncating to 0. For 460×300
  // it is 138000·8/10 = 110400, so more than 80% of pixels must have lightness above 0.9.
  EXPECT_GT(light, picture.width() * picture.height() * 8 / 10);
  // Blue here means blue above 200, red below 60 and green between 80 and 160. At least 51 such
  // pixels must be present.
  EXPECT_GT(blue, 50);
}

}  // namespace
}  // namespace parvel
