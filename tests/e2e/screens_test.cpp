// The screens harness as a person would use it: it writes every state of
// the app's screens, each picture light, whole and of the promised size,
// with the texts it shows inside it.
#include <string>

#include <QColor>
#include <QImage>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/process.h"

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
    auto dir = base::MakeTempDir("parvel-screens");
    ASSERT_TRUE(dir);
    dir_ = *dir;
    base::ProcessOptions options;
    options.timeout = 60s;
    options.max_stderr = 65536;
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + dir_, "LANG=C"};
    auto run =
        base::RunProcess(base::Context::Background(), PARVEL_SCREENS, {dir_ + "/out"}, options);
    ASSERT_TRUE(run) << run.error().Text();
    ASSERT_EQ(run->exit_status, 0) << run->stderr_bytes;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      ASSERT_TRUE(base::RemoveAll(dir_));
    }
  }

  Screen Load(const std::string& state) {
    Screen screen;
    const std::string base = dir_ + "/out/" + state;
    EXPECT_TRUE(screen.picture.load(QString::fromStdString(base + ".png"), "PNG")) << base;
    auto json = base::ReadFileNoFollow(base + ".json");
    EXPECT_TRUE(json) << base;
    if (json) screen.texts = boost::json::parse(*json).as_object();
    return screen;
  }

  std::string dir_;
};

double Lightness(QRgb pixel) { return QColor(pixel).lightnessF(); }

TEST_F(ScreensTest, MoveToApplicationsNotices) {
  const Screen move = Load("move-move_to_applications");
  const Screen legacy = Load("move-legacy_installation_present");
  const struct {
    const Screen& screen;
    std::string title;
    std::string message_start;
  } cases[] = {
      {move, "Move Parvel Desktop APP to Applications", "Open Parvel Desktop APP from"},
      {legacy, "Finish upgrading Parvel", "Quit the old Parvel Control app. In your file manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const QImage& picture = c.screen.picture;
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), 420);
    EXPECT_GE(picture.height(), 240);
    EXPECT_EQ(c.screen.texts.at("width").as_int64(), picture.width());
    EXPECT_EQ(c.screen.texts.at("height").as_int64(), picture.height());

    // Light: the corners and most of the picture are near white; the
    // symbol is a clear blue.
    int light = 0, blue = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        const QColor color(picture.pixel(x, y));
        if (color.lightnessF() > 0.9) ++light;
        if (color.blue() > 200 && color.red() < 60 && color.green() > 80 && color.green() < 160) {
          ++blue;
        }
      }
    }
    EXPECT_GT(light, picture.width() * picture.height() * 8 / 10);
    EXPECT_GT(blue, 50);
    for (QPoint corner : {QPoint(0, 0), QPoint(picture.width() - 1, picture.height() - 1)}) {
      EXPECT_GT(Lightness(picture.pixel(corner)), 0.95);
    }

    // The title and the whole message, inside the picture.
    const boost::json::array& texts = c.screen.texts.at("texts").as_array();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].at("text").as_string(), c.title);
    EXPECT_TRUE(std::string(texts[1].at("text").as_string()).starts_with(c.message_start));
    EXPECT_TRUE(std::string(texts[1].at("text").as_string()).ends_with("."));
    for (const boost::json::value& text : texts) {
      const int64_t x = text.at("x").as_int64(), y = text.at("y").as_int64();
      EXPECT_GE(x, 0);
      EXPECT_GE(y, 0);
      EXPECT_LE(x + text.at("width").as_int64(), picture.width());
      EXPECT_LE(y + text.at("height").as_int64(), picture.height());
    }
  }
  EXPECT_GE(legacy.picture.height(), move.picture.height());
}

}  // namespace
}  // namespace parvel
