/*
 * Sends request bytes to the packaged service through the platform IPC client, and only to code
 * that meets the service's code requirement. The constructor records two things: that requirement
 * pinned to the installed service's digest, and the file image of the installed executable. Each
 * send goes through Prepare, which rechecks that image and picks the requirement and time limit.
 * Open then registers a Request with a timeout context under mu_, and Call makes the IPC call and
 * maps any failure to a code of 2, 3 or 4 with a text. SendRequest and SendRecoveryRequest run
 * Call on a thread per request and answer through the reply callback, while Exchange runs it on
 * the caller's thread. Invalidate cancels active requests, Open drops finished entries, and the
 * destructor joins every remaining thread.
 */
#include "app/service-client/xpc_bridge.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/json_read.h"
#include "internal/installation/settings.h"

namespace parvel::app::service_client {
namespace {

// A digest as the pinned requirement writes it.
bool ValidDigest(std::string_view digest) {
  // Exactly 40 lowercase hex digits; capitals or any other length are refused.
  return digest.size() == 40 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

BridgeError Failure(int code, std::string_view text) { return {code, std::string(text)}; }

// What a call that did not bring a reply in time ends with.
BridgeError CallFailure(const base::Context& ctx, const base::Error& err) {
  // A finished context decides before the IPC error does, so a call cut short by the timer or by
  // Invalidate reports that cause whatever the client returned.
  if (ctx.Done()) {
    // The timer, or Invalidate cancelling the request.
    if (base::Is(ctx.Err().error(), base::ErrDeadlineExceeded)) return Failure(3, kTimedOut);
    return Failure(4, kConnectionInvalid);
  }
  // The remaining codes: 2 for no reply data or a reply over the size limit, 3 for a closed
  // connection, and 4 for the rest.
  if (base::Is(err, platform::ErrIpcPeerRefused)) return Failure(4, kPeerForbidden);
  if (base::Is(err, platform::ErrIpcClosed)) return Failure(3, kConnectionInterrupted);
  if (base::Is(err, platform::ErrIpcMalformed)) return Failure(4, kNonDictionaryResponse);
  if (base::Is(err, platform::ErrIpcNoResponseData) || base::Is(err, platform::ErrIpcTooLarge)) {
    return Failure(2, kNoResponsePayload);
  }
  if (base::Is(err, platform::ErrIpcEndpointUnavailable) ||
      base::Is(err, platform::ErrIpcRequirementUnusable)) {
    return Failure(4, kCouldNotConnect);
  }
  // No service at the endpoint, and any failure of a connection that
  // cannot go on.
  return Failure(4, kConnectionInvalid);
}

// The operation of request bytes that are a JSON object with one.
std::optional<std::string> RequestOperation(std::string_view request) {
  // Anything that is not a single JSON object with a string "operation" gives no operation, and no
  // operation then compares unequal to every name.
  auto value = base::ParseOneJsonValue(request);
  if (!value || !value->is_object()) return std::nullopt;
  const boost::json::value* op = value->as_object().if_contains("operation");
  if (op == nullptr || !op->is_string()) return std::nullopt;
  return std::string(op->as_string());
}

// The operations that a recovery send may carry.
bool RecoveryOperation(std::string_view request) {
  // Only these two operations may use the unpinned requirement of a recovery send.
  const auto operation = RequestOperation(request);
  return operation == "status.get" || operation == "agent.prepare_restart";
}

}  // namespace

// lstat does not follow a symbolic link, so the image is that of the path's own entry. The mtime
// is folded into nanoseconds, e.g. 2 s and 5 ns give 2000000005. A replaced file then differs in
// device, inode or time.
std::optional<FileImage> ReadFileImage(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileImage{st.st_dev, st.st_ino,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// installed_requirement_ is set only when the bundle's service passes the static code check,
// satisfies kServiceRequirement and has a valid digest; it is that requirement with the digest
// added. Otherwise it stays empty, and Prepare refuses every non-recovery send with
// kServiceUnverified.
ParvelServiceXPCBridge::ParvelServiceXPCBridge(Options options) : options_(std::move(options)) {
  if (!options_.bundle.empty() && options_.code_signing) {
    const std::string service = base::JoinPath(options_.bundle, kPackagedService);
    auto requirement = platform::CodeRequirement::Parse(kServiceRequirement);
    auto info = options_.code_signing->CheckStaticCode(service);
    if (requirement && info && requirement->IsSatisfiedBy(*info) && ValidDigest(info->digest)) {
      installed_requirement_ =
          std::string(kServiceRequirement) + " and cdhash H\"" + info->digest + "\"";
    }
  }
  // The image is recorded only for a bundle at exactly install_parent/kAppBundleName. Without it,
  // Prepare refuses every send with kMovedOrReplaced.
  if (!options_.bundle.empty() && !options_.install_parent.empty() &&
      options_.bundle == base::JoinPath(options_.install_parent, installation::kAppBundleName)) {
    application_image_ = ReadFileImage(InstalledExecutable());
  }
}

// Invalidate runs first so that blocked calls end. The list is taken out under the lock and
// destroyed after it, because each request thread takes mu_ to set done, and joining those threads
// while holding mu_ would deadlock.
ParvelServiceXPCBridge::~ParvelServiceXPCBridge() {
  Invalidate();
  std::list<Request> requests;
  {
    std::lock_guard lock(mu_);
    requests.swap(requests_);
  }
  // Destroying the list joins every request thread.
}

std::string ParvelServiceXPCBridge::InstalledExecutable() const {
  return base::JoinPath(base::JoinPath(options_.install_parent, installation::kAppBundleName),
                        kAppExecutable);
}

void ParvelServiceXPCBridge::SendRequest(std::string request, Reply reply) {
  Send(std::move(request), false, std::move(reply));
}

// A refused operation is answered at once on the caller's thread, before any check of the
// executable or the service.
void ParvelServiceXPCBridge::SendRecoveryRequest(std::string request, Reply reply) {
  if (!RecoveryOperation(request)) {
    reply(std::nullopt, Failure(4, kOlderServiceRefused));
    return;
  }
  Send(std::move(request), true, std::move(reply));
}

// previous marks a recovery send, which uses the bare kServiceRequirement and so does not need
// installed_requirement_. The checks run in this order: executable image, verified service,
// request size, then the client, the code signing and a requirement that parses.
std::variant<ParvelServiceXPCBridge::Prepared, BridgeError> ParvelServiceXPCBridge::Prepare(
    const std::string& request, bool previous) const {
  // An app that no longer runs from its installed executable must not speak
  // for it; an unreadable executable counts as replaced.
  const std::optional<FileImage> image =
      options_.install_parent.empty() ? std::nullopt : ReadFileImage(InstalledExecutable());
  if (!application_image_ || image != application_image_) return Failure(4, kMovedOrReplaced);
  if (!previous && !installed_requirement_) return Failure(4, kServiceUnverified);
  if (request.size() > kMaxEnvelopeBytes) return Failure(4, kRequestTooLarge);
  // A "status.get" request gets kStatusTimeLimit; every other operation gets kTimeLimit.
  Prepared prepared{previous ? std::string(kServiceRequirement) : *installed_requirement_,
                    RequestOperation(request) == "status.get" ? kStatusTimeLimit : kTimeLimit};
  if (!options_.client || !options_.code_signing ||
      !platform::CodeRequirement::Parse(prepared.requirement)) {
    return Failure(4, kCouldNotConnect);
  }
  return prepared;
}

// Called with mu_ held. Threads of finished entries are moved into the caller's vector so that
// they are joined after the lock is released. requests_ is a std::list, so the new entry's
// reference stays valid while other entries are erased or added.
ParvelServiceXPCBridge::Request& ParvelServiceXPCBridge::Open(std::chrono::seconds limit,
                                                              base::Context& ctx,
                                                              std::vector<std::jthread>& finished) {
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = requests_.erase(it);
    } else {
      ++it;
    }
  }
  // The cancel function is kept in the entry, where both Call and Invalidate can end the context.
  auto [timed, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
  ctx = std::move(timed);
  Request& entry = requests_.emplace_back();
  entry.cancel = std::move(cancel);
  return entry;
}

BridgeOutcome ParvelServiceXPCBridge::Call(Request& request, const base::Context& ctx,
                                           const std::string& requirement,
                                           const std::string& bytes) {
  const platform::IpcCallOptions call{.service_name = options_.service_name,
                                      .requirement = requirement,
                                      .max_request_bytes = kMaxEnvelopeBytes,
                                      .max_response_bytes = kMaxEnvelopeBytes};
  // The context passes the timer and Invalidate on to the IPC call.
  auto result = options_.client->Call(ctx, call, bytes);
  // A reply counts only when it came before the timer and before
  // Invalidate; the first of the three decides.
  BridgeOutcome outcome;
  // Bytes that arrive after the context has ended are discarded. The empty error then leaves
  // CallFailure to decide by the context alone.
  if (result && !ctx.Done()) {
    outcome.bytes = std::move(*result);
  } else {
    outcome.error = CallFailure(ctx, result ? base::Error("") : result.error());
  }
  // Under the lock the entry stops being active, so a later Invalidate skips it. Cancelling
  // releases the timer.
  std::lock_guard lock(mu_);
  request.active = false;
  request.cancel();
  return outcome;
}

void ParvelServiceXPCBridge::Send(std::string request, bool previous, Reply reply) {
  auto prepared = Prepare(request, previous);
  if (auto* refused = std::get_if<BridgeError>(&prepared)) {
    reply(std::nullopt, std::move(*refused));
    return;
  }
  // Declared outside the locked block, so these threads are joined only after the lock_guard is
  // gone.
  std::vector<std::jthread> finished;  // joined once the lock is released
  {
    std::lock_guard lock(mu_);
    base::Context ctx = base::Context::Background();
    Request& entry = Open(std::get<Prepared>(prepared).limit, ctx, finished);
    try {
      // The thread keeps a reference to its list entry. It calls reply before it sets done, so the
      // entry is never pruned, nor its thread joined, while reply is still running.
      entry.thread =
          std::jthread([this, &entry, ctx = std::move(ctx),
                        requirement = std::move(std::get<Prepared>(prepared).requirement),
                        request = std::move(request), reply] {
            BridgeOutcome outcome = Call(entry, ctx, requirement, request);
            reply(std::move(outcome.bytes), std::move(outcome.error));
            std::lock_guard lock(mu_);
            entry.done = true;
          });
      return;
    } catch (const std::system_error&) {
      entry.cancel();
      requests_.pop_back();
    }
  }
  reply(std::nullopt, Failure(4, kCouldNotConnect));
}

// A synchronous send. The entry is registered under the lock, but Call runs without mu_ held, so
// Invalidate can still cancel it while it waits.
BridgeOutcome ParvelServiceXPCBridge::Exchange(std::string request, bool recovery) {
  if (recovery && !RecoveryOperation(request))
    return {std::nullopt, Failure(4, kOlderServiceRefused)};
  auto prepared = Prepare(request, recovery);
  if (auto* refused = std::get_if<BridgeError>(&prepared)) return {std::nullopt, *refused};
  std::vector<std::jthread> finished;
  base::Context ctx = base::Context::Background();
  Request* entry;
  {
    std::lock_guard lock(mu_);
    entry = &Open(std::get<Prepared>(prepared).limit, ctx, finished);
  }
  BridgeOutcome outcome = Call(*entry, ctx, std::get<Prepared>(prepared).requirement, request);
  std::lock_guard lock(mu_);
  // No thread of its own: it may go at once.
  entry->done = true;
  return outcome;
}

// A cancelled context makes the call end with code 4 and kConnectionInvalid, since the cause is
// not the deadline.
void ParvelServiceXPCBridge::Invalidate() {
  std::lock_guard lock(mu_);
  for (Request& r : requests_) {
    if (r.active) {
      r.active = false;
      r.cancel();
    }
  }
}

// Call clears active when it ends, so an entry that has finished but not yet been pruned is not
// counted.
size_t ParvelServiceXPCBridge::ActiveConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Request& r : requests_) n += r.active ? 1 : 0;
  return n;
}

}  // namespace parvel::app::service_client
