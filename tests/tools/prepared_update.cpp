// parvel-prepared-update: the prepared-update half of a background update,
// for the end-to-end tests.
//
//   parvel-prepared-update [--app BUNDLE] stage CANDIDATE
//       Takes "Schedule.lock", copies CANDIDATE into the channel's state
//       folder as "Incoming.app" and stages it as the scheduled run does;
//       prints "staged", "suppressed" or "busy" (exit 0 only for staged).
//   parvel-prepared-update listen
//       The tray's hand-off reader on standard input: "read N" per chunk
//       taken, then "handoff" or "none" at its end.
//
// BUNDLE is the installed app (default: the staged one).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/handover/update_binding.h"
#include "app/updates/build_identity.h"
#include "app/updates/handoff_reader.h"
#include "app/updates/installer_payload.h"
#include "app/updates/workspace_lock.h"
#include "internal/base/bundle_copy.h"
#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/user_dirs.h"
#include "tests/tools/bundle_path.h"

namespace {

using namespace parvel;

int Usage() {
  std::fprintf(stderr,
               "usage: parvel-prepared-update [--app BUNDLE] stage CANDIDATE\n"
               "       parvel-prepared-update listen\n");
  return 2;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "parvel-prepared-update: %s\n", why.c_str());
  return 1;
}

// Reads standard input in chunks of up to 4096 bytes until end of file, retrying reads cut short
// by a signal; any other read error ends with exit 1. The exit status is 0 whether or not a
// hand-off was seen, so callers go by the last line printed.
int Listen() {
  app::updates::HandoffReader reader;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(0, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read: " + std::string(std::strerror(errno)));
    if (n == 0) break;
    std::printf("read %zd\n", n);
    // Standard output may be a pipe and so fully buffered; flushing after each chunk lets a test
    // see every "read N" line as it happens rather than at exit.
    std::fflush(stdout);
    reader.Take(std::string_view(buffer, static_cast<size_t>(n)));
  }
  std::printf("%s\n", reader.HandedOff() ? "handoff" : "none");
  return 0;
}

// Works in a fixed order: places, lock, profile, transaction, state folder, then the candidate's
// expected identity and version, all before anything is copied. A candidate without identity or
// version therefore fails with nothing written.
int Stage(const std::string& bundle, const std::string& candidate) {
  auto config = base::UserConfigDir();
  if (!config) return Fail("no configuration folder");
  auto binding = app::shell::UpdateBinding::ForCurrentUser(bundle);
  if (!binding) return Fail("no update places");
  // The places come from the bundle's parent folder and the user's configuration folder, replacing
  // the ones ForCurrentUser chose, so a bundle given with --app gets a workspace beside itself.
  binding->places = app::updates::WorkerPlaces::For(base::ParentDir(bundle), *config);
  binding->bundle = bundle;

  app::updates::LockResult lock =
      app::updates::AcquireLockResult(binding->places.workspace, app::updates::kScheduleLockName);
  // Contention is printed as "busy" and exits 1 without a message on standard error, so tests can
  // tell it apart from a failure.
  if (lock.kind == app::updates::LockResult::Kind::kBusy) {
    std::printf("busy\n");
    return 1;
  }
  if (lock.kind != app::updates::LockResult::Kind::kAcquired) return Fail("lock: " + lock.reason);
  auto profile = app::shell::ProfileOf(bundle);
  if (!profile) return Fail("the app takes no background updates");
  auto transaction = app::shell::CurrentTransaction(*binding);
  if (!transaction) return Fail("no transaction for the app's channel");
  if (auto made = app::shell::EnsureStateDirectory(binding->places, transaction->workspace());
      !made) {
    return Fail("state folder: " + made.error().Text());
  }
  auto expected = binding->identity(candidate, profile->channel, profile->key);
  if (!expected) return Fail("candidate: " + expected.error().Text());
  auto info = app::updates::Information(candidate);
  if (!info) return Fail("candidate: " + info.error().Text());
  auto version = app::updates::Version(*info);
  if (!version) return Fail("candidate: no version");

  const std::string incoming = base::JoinPath(transaction->workspace(), "Incoming.app");
  // The callback copies into Incoming.app first and renames it into place, so the candidate path
  // only appears once the copy is complete. RENAME_NOREPLACE makes the rename fail instead of
  // replacing an existing candidate; errno then becomes the step's error.
  auto staged = transaction->Stage(*expected, *version, [&]() -> base::Status {
    (void)base::RemoveAll(incoming);
    if (auto copied = base::CopyBundle(base::Context::Background(), candidate, incoming);
        !copied) {
      return copied;
    }
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, transaction->candidate().c_str(),
                    RENAME_NOREPLACE) != 0) {
      return base::Fail(base::SysError("rename", incoming, errno));
    }
    return base::Ok();
  });
  if (!staged) return Fail(staged.error().Text());
  // A suppressed stage still prints its raw value but exits 1, since only kStaged counts as
  // success.
  const std::string_view result = update_transaction::ResultRawValue(*staged);
  std::printf("%.*s\n", static_cast<int>(result.size()), result.data());
  return *staged == update_transaction::Result::kStaged ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The build's staged app is the default; --app replaces it only as the first two arguments,
  // which are then dropped so the rest match by position.
  std::string bundle = PARVEL_STAGED_APP;
  if (args.size() >= 2 && args[0] == "--app") {
    bundle = tools::BundlePath(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() == 1 && args[0] == "listen") return Listen();
  // The candidate goes through BundlePath as the --app bundle does.
  if (args.size() == 2 && args[0] == "stage") return Stage(bundle, tools::BundlePath(args[1]));
  return Usage();
}
