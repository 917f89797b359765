// The transaction's side of the tray's exit and relaunch, and the hand-off
// line.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal/base/files.h"
#include "update-transaction/transaction.h"

namespace parvel::update_transaction {
namespace {

// How long an exit offer stays open.
constexpr double kOfferWindowSeconds = 10;

// An offering worker's pid must name a real process: not the idle task,
// not init.
constexpr int32_t kLowestWorkerPid = 2;

// This boot of the machine's id; empty when it cannot be read. A kept
// environment names the boot it was kept in: after a reboot the tray it
// describes is gone, whatever the session folder kept.
std::string BootId() {
  auto text =
      base::ReadRegularFile("/proc/sys/kernel/random/boot_id", 64, base::FinalLink::kFollow);
  if (!text) return {};
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return *text;
}

// A staged journal with an offer that a tray may accept at now.
bool OfferOpen(const Journal& journal, TimePoint now) {
  if (journal.phase != Phase::kStaged || !journal.tray_offer || !journal.offer_expires ||
      !journal.offering_worker || *journal.offering_worker < kLowestWorkerPid) {
    return false;
  }
  const double expires = *journal.offer_expires;
  const double at = ToRecordDate(now);
  return expires > at && expires - at <= kOfferWindowSeconds;
}

}  // namespace

base::Result<TrayExitStep> BackgroundUpdateTransaction::OfferTrayExit(
    TimePoint now, int32_t worker, std::string_view environment) const {
  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  if (!lock) return TrayExitStep::kBusy;
  PARVEL_ASSIGN_OR_RETURN(auto journal, ReadJournal(workspace_));
  if (!journal || journal->phase != Phase::kStaged || journal->ReopenTray()) {
    return TrayExitStep::kRefused;
  }
  PARVEL_ASSIGN_OR_RETURN(std::string installed, Identity(installed_));
  if (installed != journal->from) return TrayExitStep::kRefused;
  PARVEL_ASSIGN_OR_RETURN(std::string token, NewUUID());
  // Kept before the offer exists: a tray can accept only once the journal
  // names the token, and it takes the lock held here to do so.
  const std::string boot = BootId();
  if (!environment.empty() && !boot.empty()) {
    if (auto kept = TrayEnvironmentPath(/*create=*/true)) {
      PARVEL_RETURN_IF_ERROR(WriteIn(base::ParentDir(*kept), *kept,
                                     EncodeTrayEnvironment(token, boot, environment),
                                     kTrayEnvironmentName,
                                     fmt::format("record:{}", kTrayEnvironmentName)));
    }
  }
  journal->tray_offer = token;
  journal->offer_expires = ToRecordDate(now) + kOfferWindowSeconds;
  journal->offering_worker = worker;
  PARVEL_RETURN_IF_ERROR(WriteJournal(*journal));
  return TrayExitStep::kDone;
}

base::Result<TrayExitStep> BackgroundUpdateTransaction::AcceptTrayExit(
    TimePoint now, const std::function<bool(int32_t worker)>& allowed) const {
  // A look without the lock first: the tray asks at every change of the
  // folder, and a lock taken for nothing could be the one a worker's offer
  // finds busy. Anything doubtful goes on to the lock.
  if (auto peek = ReadJournal(workspace_); peek && (!*peek || !OfferOpen(**peek, now))) {
    return TrayExitStep::kRefused;
  }
  PARVEL_ASSIGN_OR_RETURN(auto lock, AcquireLock());
  if (!lock) return TrayExitStep::kBusy;
  PARVEL_ASSIGN_OR_RETURN(auto journal, ReadJournal(workspace_));
  if (!journal || !OfferOpen(*journal, now)) return TrayExitStep::kRefused;
  const double expires = *journal->offer_expires;
  if (!allowed(*journal->offering_worker)) return TrayExitStep::kRefused;
  PARVEL_RETURN_IF_ERROR(VerifyPair(journal->from, journal->to));
  // The checks above may have taken a while; accept only while the
  // announced window is still open.
  if (!(expires > ToRecordDate(seams_.clock()))) return TrayExitStep::kRefused;
  journal->offer_expires.reset();
  journal->offering_worker.reset();
  PARVEL_RETURN_IF_ERROR(WriteJournal(*journal));
  return TrayExitStep::kDone;
}

std::optional<std::vector<std::string>> BackgroundUpdateTransaction::ReadTrayEnvironment(
    std::string_view token) const {
  auto kept = TrayEnvironmentPath();
  if (!kept) return std::nullopt;
  auto bytes = ReadRecordBytes(*kept, kMaxTrayEnvironmentBytes + kMaxRecordBytes);
  if (!bytes || !*bytes) return std::nullopt;
  auto entries = DecodeTrayEnvironment(**bytes, token, BootId());
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

bool BackgroundUpdateTransaction::PermitsTrayLaunch(std::string_view token,
                                                    const std::string& build) const {
  auto read = ReadJournal(workspace_);
  if (!read || !*read) return false;
  const Journal& j = **read;
  if (!j.ReopenTray() || CanonicalUUID(token) != j.tray_offer) return false;
  switch (j.phase) {
    case Phase::kSwitching:
    case Phase::kCommitted:
      return build == j.to;
    case Phase::kDeferred:
    case Phase::kRolledBack:
      return build == j.from;
    case Phase::kStaged:
    case Phase::kRollingBack:
      return false;
  }
  return false;
}

base::Status BackgroundUpdateTransaction::AcknowledgeTray(const TrayReady& ready) const {
  if (!PermitsTrayLaunch(ready.token, ready.build)) {
    return base::Fail(base::Wrap(ErrInvalidJournal, "the journal permits no tray with this token"));
  }
  TrayReady record = ready;
  record.token = *CanonicalUUID(ready.token);
  return Write(EncodeTrayReady(record), kTrayReadyName, fmt::format("record:{}", kTrayReadyName));
}

bool BackgroundUpdateTransaction::TrayIsReady(std::string_view token, const std::string& build,
                                              int32_t pid) const {
  auto ready = ReadTrayReady();
  if (!ready || !*ready) return false;
  return CanonicalUUID(token) == (*ready)->token && (*ready)->build == build &&
         (*ready)->pid == pid;
}

const std::string& PreparedUpdateHandoff::Message() {
  static const std::string message = "parvel-prepared-handoff\n";
  return message;
}

bool PreparedUpdateHandoff::Notify(int fd) {
  // A closed reading end must fail the write, not end the process: SIGPIPE
  // is held back in this thread for the one write, and one it raised is
  // taken off the thread's pending set before the mask is restored.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) != 0) return false;
  sigemptyset(&pending);
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  const std::string& message = Message();
  const ssize_t n = ::write(fd, message.data(), message.size());
  const int write_errno = errno;

  if (n < 0 && write_errno == EPIPE && !was_pending) {
    const struct timespec zero {};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return n == static_cast<ssize_t>(message.size());
}

}  // namespace parvel::update_transaction
