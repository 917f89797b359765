/*
 * Decides whether an offered service version is strictly newer than the running one, and drives
 * Runtime's one-shot restart preparation. PrepareRestart checks the protocol and the version under
 * restart_mu_ and moves the state from "idle" to "fenced". It then runs prepare_close_ (or Close)
 * through closeBounded with the lock released, and records "complete" or "failed". closeBounded
 * runs the close on a detached thread and waits until the task marks it finished or the time limit
 * ends. A shared slot carries the result, so a late task writes only into memory it co-owns.
 */
#include "internal/serviceapp/restart.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/serviceapp/runtime.h"

namespace parvel::serviceapp {
namespace {

// The parts of a version, or none when a part is empty, not a decimal
// integer or negative.
std::optional<std::vector<int64_t>> restartVersionParts(std::string_view text) {
  std::vector<int64_t> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    // With npos, substr takes the rest of the text; otherwise the part stops at the dot, so "1..2"
    // yields an empty middle part that fails below.
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    bool negative = false;
    // The sign is stripped before from_chars, which parses into an unsigned value and accepts no
    // sign of its own.
    if (!part.empty() && (part.front() == '+' || part.front() == '-')) {
      negative = part.front() == '-';
      part.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), magnitude);
    // An empty part, a parse error or trailing characters ("1a", or a bare "+") reject the whole
    // version.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // "-0" is zero; any other negative part, or one past the signed range,
    // does not parse.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) || (negative && magnitude != 0)) {
      return std::nullopt;
    }
    parts.push_back(static_cast<int64_t>(magnitude));
    // A text ending in a dot, such as "1.2.", loops once more with an empty part and fails.
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

bool compatibleNewerVersion(std::string_view current, std::string_view offered) {
  if (offered.empty() || offered == current) return false;
  auto offered_parts = restartVersionParts(offered);
  if (!offered_parts) return false;
  auto current_parts = restartVersionParts(current);
  // A current version that does not parse is older than any offer that does.
  if (!current_parts) return true;
  const size_t n = std::max(offered_parts->size(), current_parts->size());
  offered_parts->resize(n, 0);
  current_parts->resize(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if ((*current_parts)[i] != (*offered_parts)[i])
      return (*current_parts)[i] < (*offered_parts)[i];
  }
  // Numerically equal texts, such as "1.2" and "01.2.0", are not newer.
  return false;
}

base::Status closeBounded(const base::Context& ctx, CloseFunc close) {
  if (!close) return base::Ok();
  auto [limited, cancel_limit] = base::Context::WithTimeout(ctx, kRestartCloseLimit);
  // finished is a child of limited, so the Wait below returns when the task marks it, when the
  // limit passes or when ctx ends.
  auto [finished, mark_finished] = base::Context::WithCancel(limited);
  // The one slot the task hands its result through; it outlives whichever
  // of the two ends last.
  struct resultSlot {
    std::mutex mu;
    std::optional<base::Status> result;
  };
  // Shared ownership lets an overrunning detached task store its result after this function has
  // returned.
  auto slot = std::make_shared<resultSlot>();
  std::thread([close = std::move(close), limited, slot, mark_finished] {
    base::Status st = close(limited);
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(st);
    }
    mark_finished();
  }).detach();
  finished.Wait();
  std::optional<base::Status> result;
  {
    std::lock_guard lock(slot->mu);
    result = slot->result;
  }
  // Taken before cancel_limit releases the limit.
  base::Status limit_err = limited.Err();
  cancel_limit();
  // A result that arrived in time wins; otherwise the limited context's error is returned.
  if (result) return *result;
  return limit_err;
}

base::Result<std::string> Runtime::PrepareRestart(const base::Context& ctx,
                                                  std::string_view offered,
                                                  uint64_t protocol_version) {
  std::string state = prepareRestart(ctx, offered, protocol_version);
  // Every state other than "restart_ready", a failed close included, becomes
  // ErrRestartIncompatible.
  if (state != "restart_ready") return base::Fail(ErrRestartIncompatible);
  return state;
}

std::string Runtime::prepareRestart(const base::Context& ctx, std::string_view offered,
                                    uint64_t protocol_version) {
  {
    std::lock_guard lock(restart_mu_);
    if (restart_state_.empty()) restart_state_ = "idle";
    if (protocol_version != protocol_version_ || !compatibleNewerVersion(version_, offered)) {
      return "restart_failed";
    }
    // Only the first accepted preparation proceeds; a later call, even after a failed close, finds
    // a non-idle state.
    if (restart_state_ != "idle") return "restart_failed";
    // Set before the close so that requestUnavailable refuses requests while the runtime shuts
    // down.
    restart_state_ = "fenced";
  }
  CloseFunc close = prepare_close_;
  if (!close) close = [this](const base::Context& c) { return Close(c); };
  // Runs without restart_mu_, so requestUnavailable and RestartPrepared are not blocked for up to
  // kRestartCloseLimit.
  const base::Status closed = closeBounded(ctx, std::move(close));
  std::lock_guard lock(restart_mu_);
  restart_state_ = closed ? "complete" : "failed";
  return closed ? "restart_ready" : "restart_failed";
}

bool Runtime::RestartPrepared() {
  std::lock_guard lock(restart_mu_);
  return restart_state_ != "idle";
}

void Runtime::AwaitRestartTermination(const base::Context& ctx) {
  {
    std::lock_guard lock(restart_mu_);
    // An empty state counts as "idle": nothing was prepared, so there is no wait.
    if (restart_state_.empty() || restart_state_ == "idle") return;
  }
  ctx.WaitFor(kRestartTerminationWait);
}

}  // namespace parvel::serviceapp
