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
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "internal/base/context.h"
#include "internal/base/signal_context.h"
#include "tests/fakes/release_server.h"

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
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (!name.starts_with("--") || !kFlags.contains(name.substr(2)) || i + 1 >= argc) {
      return Usage();
    }
    f[name.substr(2)] = argv[i + 1];
  }
  if (f["site"].empty()) return Usage();
  std::optional<std::chrono::seconds> lifetime;
  if (!f["lifetime"].empty()) {
    size_t end = 0;
    long seconds = -1;
    try {
      seconds = std::stol(f["lifetime"], &end);
    } catch (const std::exception&) {
    }
    if (seconds <= 0 || end != f["lifetime"].size()) return Usage();
    lifetime = std::chrono::seconds(seconds);
  }

  auto signals = base::SignalContext::Notify(base::Context::Background(), {SIGINT, SIGTERM});
  if (!signals) {
    std::fprintf(stderr, "parvel-release-server: %s\n", signals.error().Text().c_str());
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
  base::Context ctx = (*signals)->Ctx();
  base::CancelFunc cancel;
  if (lifetime) std::tie(ctx, cancel) = base::Context::WithTimeout(ctx, *lifetime);
  ctx.Wait();
  if (cancel) cancel();
  return 0;
}
