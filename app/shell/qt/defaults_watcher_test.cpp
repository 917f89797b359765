/*
 * Checks that a write through a second store on the same folder reaches the first store's
 * observers through WatchDefaultsFolder. The loop pumps events for up to 20 seconds because
 * file-system notices arrive asynchronously. owner's scope ends the watcher before the folder is
 * removed.
 */
#include "app/shell/qt/defaults_watcher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "internal/base/files.h"
#include "internal/platform/linux/file_defaults.h"

namespace parvel::app::shell::qt {
namespace {

TEST(DefaultsWatcherTest, AnotherWritersChangeReachesTheObservers) {
  auto dir = base::MakeTempDir("parvel-defaults-watch");
  ASSERT_TRUE(dir);
  const std::string folder = *dir + "/com.parvel.app";
  auto ours = std::make_shared<platform::linux_os::FileDefaults>(folder);
  int heard = 0;
  ours->AddObserver([&] { ++heard; });
  {
    QObject owner;
    WatchDefaultsFolder(ours, folder, &owner);
    // Another process's store: this one's observers are not told directly.
    platform::linux_os::FileDefaults theirs(folder);
    ASSERT_TRUE(theirs.Set("Parvel.backgroundUpdates.enabled", false));
    QElapsedTimer timer;
    timer.start();
    while (heard == 0 && timer.elapsed() < 20000) QCoreApplication::processEvents();
    EXPECT_GT(heard, 0);
    // Checks that the first store also reads the new value, not only that its observer was called.
    EXPECT_EQ(ours->Boolean("Parvel.backgroundUpdates.enabled"), false);
  }
  ASSERT_TRUE(base::RemoveAll(*dir));
}

}  // namespace
}  // namespace parvel::app::shell::qt
