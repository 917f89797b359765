// The receiver under a flood of slow local clients, started with the
// open-file limit a service manager hands out: the staged ParvelService,
// paired through the fake control plane, its limit set by prlimit before
// it starts, on loopback only.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/open_files.h"
#include "internal/httpserver/raw_client_testing.h"
#include "tests/e2e/intake_requests.h"
#include "tests/e2e/service_fixture.h"

namespace parvel::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBearer[] = "codex-flood-bearer";
constexpr uint64_t kMark = 1700000000000000000;
// Trickling connections; PARVEL_FLOOD_CONNECTIONS sets another number for
// a run by hand (10,000 takes the test's own 10,100 descriptors).
size_t Tricklers() {
  const char* n = std::getenv("PARVEL_FLOOD_CONNECTIONS");
  return n != nullptr ? std::strtoul(n, nullptr, 10) : 2000;
}

// A line of /proc/<pid>/<file> that starts with key, the rest split by
// blanks; empty when there is none.
std::vector<std::string> ProcLine(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    std::istringstream rest(line.substr(key.size()));
    std::vector<std::string> words;
    for (std::string w; rest >> w;) words.push_back(w);
    return words;
  }
  return {};
}

// How many sockets pid holds.
size_t SocketsHeld(pid_t pid) {
  size_t sockets = 0;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string().starts_with("socket:")) {
      ++sockets;
    }
  }
  return sockets;
}

uint64_t StatusNumber(pid_t pid, const std::string& key) {
  const auto words = ProcLine(pid, "status", key);
  return words.empty() ? 0 : std::stoull(words[0]);
}

class FloodE2ETest : public ControlPlaneE2ETest {
 protected:
  void SetUp() override {
    ControlPlaneE2ETest::SetUp();
    if (IsSkipped()) return;
    // The test holds its own end of every connection.
    own_ = base::RaiseOpenFileLimit();
    if (own_.soft < Tricklers() + 512) {
      GTEST_SKIP() << "the test needs " << Tricklers() + 512 << " descriptors; its hard limit is "
                   << own_.hard;
    }
    StartFake();
    port_ = SeedReceiverPort();
  }

  // Starts the service with a soft open-file limit of 1,024 and the given
  // hard one, as a service manager would, and pairs it.
  void StartLimited(uint64_t hard) {
    service_ = Start("/usr/bin/prlimit", {"--nofile=1024:" + std::to_string(hard), kService});
    ASSERT_TRUE(AwaitReady(*service_));
    // The service raised its soft limit to the hard one.
    EXPECT_EQ(ProcLine(service_->pid(), "limits", "Max open files"),
              (std::vector<std::string>{std::to_string(hard), std::to_string(hard), "files"}));
    PutSecret("parvel/otel/codex/bearer", kBearer);
    PairAndConnect();
  }

  // With the flood trickling: a whole request is answered within 1 s, and
  // the real exporter's export succeeds. Records what the service holds;
  // returns how many trickling connections the service had closed before
  // the export.
  size_t ExportThroughTheFlood() {
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/logs";
    // The exporter's own start-up, without a flood, for the record.
    const auto calm = Clock::now();
    EXPECT_EQ(Export(url, kBearer, "codex_exec", 3).first, 0);
    const auto calm_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - calm).count();

    const size_t count = Tricklers();
    httpserver::TricklingClients flood(static_cast<uint16_t>(port_), count);
    EXPECT_EQ(flood.Connected(), count);
    // Every connection held by the service, or shed by it and opened again:
    // the flood is in place.
    const pid_t pid = service_->pid();
    EXPECT_TRUE(Await([&] { return SocketsHeld(pid) >= count || flood.Reopened() > 0; }, 30s))
        << SocketsHeld(pid) << " of " << count << " connections held";
    const uint64_t threads = StatusNumber(pid, "Threads:");
    const uint64_t rss_kib = StatusNumber(pid, "VmRSS:");
    const size_t shed = flood.Reopened();

    const auto posted = Clock::now();
    EXPECT_EQ(Post(port_, kBearer, MarkedLogs(kMark), Scaled(1s)), 200);
    const auto post_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted).count();
    const auto exported = Clock::now();
    const auto [status, err] = Export(url, kBearer, "codex_exec", 3);
    EXPECT_EQ(status, 0) << err;
    const auto export_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exported).count();

#if !defined(__SANITIZE_ADDRESS__)  // its shadow memory and quarantine are no measure
    EXPECT_LT(threads, 24u);
    EXPECT_LT(rss_kib, (count <= 2000 ? 64u : 128u) * 1024);
#endif
    EXPECT_TRUE(service_->Running()) << service_->Stderr();
    RecordProperty("connections", static_cast<int>(count));
    RecordProperty("threads", static_cast<int>(threads));
    RecordProperty("rss_kib", static_cast<int>(rss_kib));
    RecordProperty("post_ms", static_cast<int>(post_ms));
    RecordProperty("export_process_ms", static_cast<int>(export_ms));
    RecordProperty("calm_export_process_ms", static_cast<int>(calm_ms));
    RecordProperty("shed", static_cast<int>(shed));
    return shed;
  }

  base::OpenFileLimit own_;
  int port_ = 0;
};

// A soft limit of 1,024 below a higher hard one: the service raises it and
// holds the whole flood, and an export passes it.
TEST_F(FloodE2ETest, ExportPassesTricklersOnceTheSoftLimitIsRaised) {
  StartLimited(std::min<uint64_t>(own_.hard, 65536));
  EXPECT_EQ(ExportThroughTheFlood(), 0u);
}

// A hard limit of 1,024: the receiver holds what its cap allows and sheds
// the connections that have waited longest for their heads.
TEST_F(FloodE2ETest, ExportPassesTricklersAtAHardLimitOf1024ByShedding) {
  StartLimited(1024);
  EXPECT_GT(ExportThroughTheFlood(), 0u);
  EXPECT_EQ(service_->Stderr().find("Open-file limit"), std::string::npos) << service_->Stderr();
}

}  // namespace
}  // namespace parvel::e2e
