// The tray telling the truth while its service goes away and comes back:
// the stage-home app copied into a home folder's Applications, its service
// registered and run by the stand-in systemctl, the tray driven under Xvfb
// with that copy as its app; the service stopped, started, and kept from
// its port by another program. And the popover's edge on a white desktop.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/service_fixture.h"
#include "tests/e2e/stand_in_systemd.h"
#include "tests/e2e/tray_driving.h"

namespace parvel::e2e {
namespace {

constexpr char kOutage[] =
    "Parvel Desktop APP cannot reach the local Service right now. Your existing workspace "
    "connection is preserved.";
constexpr char kPortInUse[] = "The saved telemetry port is in use.";
// Generous for a loaded machine; the tray itself asks every 5 s.
constexpr auto kFollows = 30s;

class TrayOutageE2ETest : public InstalledCopyE2ETest {
 protected:
  void SetUp() override {
    InstalledCopyE2ETest::SetUp();
    if (IsSkipped()) return;
    fakes::ControlPlaneOptions options;
    options.next_sync_seconds = 2;
    StartFake(options);
    InstallCopy();
    if (HasFatalFailure()) return;
    // The service keeps its port across the restarts.
    port_ = SeedReceiverPort();
  }

  bool Reached(const std::string& name, std::chrono::seconds within) {
    return Await([&] { return base::Exists(Flag(name)).value_or(false); }, within);
  }

  int port_ = 0;
};

// Stopped with the popover open, the paired tray leaves "Observing" by
// itself, offers the outage's recovery (never a new pairing) when reopened,
// and comes back to the dashboard by itself once the service runs again.
TEST_F(TrayOutageE2ETest, AStoppedServiceIsAnOutageUntilItRunsAgain) {
  std::unique_ptr<Child> driver = Drive(
      {"press:Enable Background Service", "wait:Welcome to Parvel Desktop APP",
       "file:" + Flag("paired"), "--expect-status", "reporting",
       "wait:Parvel Desktop APP is observing", "touch:" + Flag("observing"),
       "file:" + Flag("stopped"), "--expect-status", "temporarily_unavailable",
       "touch:" + Flag("unavailable"), "wait:Needs attention", "reopen",
       std::string("wait:") + kOutage, "touch:" + Flag("recovery"), "file:" + Flag("started"),
       "--expect-status", "reporting", "touch:" + Flag("back"),
       "wait:Parvel Desktop APP is observing", "wait:Observing"});
  ASSERT_TRUE(Shows(*driver, "Welcome to Parvel Desktop APP")) << Seen(*driver);
  ASSERT_FALSE(PairAndConnect().empty());
  Signal("paired");
  ASSERT_TRUE(Reached("observing", kDriverPace)) << Seen(*driver);

  ASSERT_EQ(Systemctl("stop"), 0);
  Signal("stopped");
  EXPECT_TRUE(Reached("unavailable", kFollows)) << Seen(*driver);
  ASSERT_TRUE(Reached("recovery", kDriverPace)) << Seen(*driver);

  ASSERT_EQ(Systemctl("start"), 0);
  Signal("started");
  EXPECT_TRUE(Reached("back", kFollows)) << Seen(*driver);
  ExpectDone(*driver);

  // From the dashboard on, nothing offered a new pairing (the pairing's own
  // screens before it may, while its code is still on its way).
  const std::string shown = driver->Stdout();
  const size_t observing = shown.find("Parvel Desktop APP is observing");
  ASSERT_NE(observing, std::string::npos) << shown;
  for (const char* never : {"We could not finish pairing", "Start new pairing"}) {
    EXPECT_EQ(shown.find(never, observing), std::string::npos) << never << "\n" << shown;
  }
  // The recovery offers the retry and the sign-out of the named user.
  EXPECT_TRUE(ShowsButtons(
      *driver, kOutage,
      R"("buttons":[{"text":"Try again","enabled":true},{"text":"Sign out","enabled":true},)"
      R"({"text":"Check for updates","enabled":true}])"));
}

// The saved port held by another program: the row says so; released, the
// row goes once the restarted service answers, without a reopen.
TEST_F(TrayOutageE2ETest, ThePortInUseRowClearsOnceThePortIsFree) {
  // Not inherited by the tray and its display server, which outlive the release.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // An earlier test's connections on this port may linger in TIME_WAIT; a
  // listening holder still keeps the service out.
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  std::unique_ptr<Child> driver =
      Drive({"press:Enable Background Service", std::string("wait:") + kPortInUse,
             "touch:" + Flag("in_use"), "file:" + Flag("released"),
             std::string("gone:") + kPortInUse, "touch:" + Flag("cleared"),
             "wait:Welcome to Parvel Desktop APP"});
  ASSERT_TRUE(Reached("in_use", kDriverPace)) << Seen(*driver) << Journal();
  ::close(holder);
  Signal("released");
  // The unit starts the service again by itself.
  ASSERT_TRUE(Await([&] { return Ask(kStatusRequest).second.starts_with("reply "); }, kDriverPace))
      << Journal();
  EXPECT_TRUE(Reached("cleared", kFollows)) << Seen(*driver);
  ExpectDone(*driver);
}

// A binary PPM image: its size and RGB pixels.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> At(int x, int y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * 3;
    return {static_cast<unsigned char>(rgb[at]), static_cast<unsigned char>(rgb[at + 1]),
            static_cast<unsigned char>(rgb[at + 2])};
  }
};

std::optional<Picture> ReadPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  Picture p;
  if (!(in >> magic >> p.width >> p.height >> max) || magic != "P6" || max != 255) {
    return std::nullopt;
  }
  in.get();  // the one white-space character before the pixels
  p.rgb.assign(std::istreambuf_iterator<char>(in), {});
  if (p.rgb.size() != static_cast<size_t>(p.width) * p.height * 3) return std::nullopt;
  return p;
}

// On a white desktop the popover stands out by its edge, on every side.
TEST_F(ServiceE2ETest, ThePopoverIsEdgedOnAWhiteDesktop) {
  const std::string shot = dir_ + "/popover.ppm";
  env_.push_back(TrayLsanOptions());
  std::vector<std::string> args =
      DriverArguments({"wait:We could not finish pairing", "screen:" + shot});
  args.insert(args.begin(), {"-s", "-screen 0 1280x800x24 -wr"});  // a white desktop
  std::unique_ptr<Child> driver = Start("/usr/bin/xvfb-run", args);
  ExpectDone(*driver);
  const std::optional<Picture> picture = ReadPpm(shot);
  ASSERT_TRUE(picture);
  const int w = picture->width, h = picture->height;
  const std::array<int, 3> white{255, 255, 255}, edge{231, 229, 222};
  const auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    for (int i = 0; i < 3; ++i) {
      if (std::abs(a[i] - b[i]) > 1) return false;
    }
    return true;
  };
  // The desktop 4 pixels beyond each side; the edge on the side itself.
  const struct {
    const char* side;
    int out_x, out_y, edge_x, edge_y;
  } sides[] = {{"top", w / 2, 0, w / 2, 4},
               {"bottom", w / 2, h - 1, w / 2, h - 5},
               {"left", 0, h / 2, 4, h / 2},
               {"right", w - 1, h / 2, w - 5, h / 2}};
  for (const auto& s : sides) {
    SCOPED_TRACE(s.side);
    EXPECT_TRUE(near(picture->At(s.out_x, s.out_y), white));
    EXPECT_TRUE(near(picture->At(s.edge_x, s.edge_y), edge));
  }
}

}  // namespace
}  // namespace parvel::e2e
