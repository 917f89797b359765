// parvel-release-server: serves a release site folder on loopback for tests
// and by hand; never installed.
//
//   parvel-release-server --site DIR [--tls DIR2] [--log FILE] [--lifetime S]
//
// Serves the files of DIR by their exact path, read afresh for each
// request, on 127.0.0.1 at a port of the system's choosing, and prints its
// origin ("http://127.0.0.1:<port>", or "https://..." with --tls) as the
// first line of standard output. --tls makes a test CA in DIR2 (DIR2/ca.pem
// is the one to trust) and serves TLS for 127.0.0.1. --log appends each
// request line to FILE as it arrives. Runs until SIGINT or SIGTERM, or for
// S seconds.
//
// Exit status: 0 stopped; 1 failed to start; 2 bad usage.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/release_server.h"
#include "tests/tools/tool_args.h"

namespace {

using namespace parvel;

constexpr const char* kUsage =
    "usage: parvel-release-server --site DIR [--tls DIR2] [--log FILE] [--lifetime S]\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  static const std::set<std::string> kFlags = {"site", "tls", "log", "lifetime"};
  std::map<std::string, std::string> f;
  if (!tools::ParseFlags(std::vector<std::string>(argv + 1, argv + argc), 0, kFlags, f) ||
      f["site"].empty()) {
    return Usage();
  }
  const auto lifetime = tools::ParseLifetime(f["lifetime"]);
  if (!lifetime) return Usage();
  // Watched before the origin is printed, so a signal right after it ends
  // the server cleanly.
  auto stopped = tools::ServeUntilStopped::Watch();
  if (!stopped) {
    std::fprintf(stderr, "parvel-release-server: %s\n", stopped.error().Text().c_str());
    return 1;
  }
  auto server = fakes::ReleaseServer::Start(
      {.site = f["site"], .tls_dir = f["tls"], .log_file = f["log"]});
  if (!server) {
    std::fprintf(stderr, "parvel-release-server: %s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->Origin().c_str());
  std::fflush(stdout);
  stopped->Wait(*lifetime);
  return 0;
}
