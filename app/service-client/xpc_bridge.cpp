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
  return digest.size() == 40 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::optional<FileImage> ImageOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileImage{st.st_dev, st.st_ino,
                   int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

BridgeError Failure(int code, std::string_view text) { return {code, std::string(text)}; }

// What a call that did not bring a reply in time ends with.
BridgeError CallFailure(const base::Context& ctx, const base::Error& err) {
  if (ctx.Done()) {
    // The timer, or Invalidate cancelling the request.
    if (base::Is(ctx.Err().error(), base::ErrDeadlineExceeded)) return Failure(3, kTimedOut);
    return Failure(4, kConnectionInvalid);
  }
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

}  // namespace

bool RequestOperationIs(std::string_view request, std::string_view operation) {
  auto value = base::ParseOneJsonValue(request);
  if (!value || !value->is_object()) return false;
  const boost::json::value* op = value->as_object().if_contains("operation");
  return op != nullptr && op->is_string() && op->as_string() == operation;
}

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
  if (!options_.bundle.empty() && !options_.install_parent.empty() &&
      options_.bundle ==
          base::JoinPath(options_.install_parent, installation::kAppBundleName)) {
    application_image_ = ImageOf(InstalledExecutable());
  }
}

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

void ParvelServiceXPCBridge::SendRecoveryRequest(std::string request, Reply reply) {
  if (!RequestOperationIs(request, "status.get") &&
      !RequestOperationIs(request, "agent.prepare_restart")) {
    reply(std::nullopt, Failure(4, kOlderServiceRefused));
    return;
  }
  Send(std::move(request), true, std::move(reply));
}

void ParvelServiceXPCBridge::Send(std::string request, bool previous, Reply reply) {
  // An app that no longer runs from its installed executable must not speak
  // for it; an unreadable executable counts as replaced.
  const std::optional<FileImage> image =
      options_.install_parent.empty() ? std::nullopt : ImageOf(InstalledExecutable());
  if (!application_image_ || image != application_image_) {
    reply(std::nullopt, Failure(4, kMovedOrReplaced));
    return;
  }
  if (!previous && !installed_requirement_) {
    reply(std::nullopt, Failure(4, kServiceUnverified));
    return;
  }
  std::string requirement = previous ? std::string(kServiceRequirement) : *installed_requirement_;
  const auto limit =
      RequestOperationIs(request, "status.get") ? kStatusTimeLimit : kTimeLimit;
  if (!options_.client || !options_.code_signing ||
      !platform::CodeRequirement::Parse(requirement)) {
    reply(std::nullopt, Failure(4, kCouldNotConnect));
    return;
  }
  if (request.size() > kMaxEnvelopeBytes) {
    reply(std::nullopt, Failure(4, kRequestTooLarge));
    return;
  }

  std::vector<std::jthread> finished;  // joined once the lock is released
  {
    std::lock_guard lock(mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = requests_.erase(it);
      } else {
        ++it;
      }
    }
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), limit);
    Request& entry = requests_.emplace_back();
    entry.cancel = std::move(cancel);
    try {
      entry.thread = std::jthread([this, &entry, ctx, requirement = std::move(requirement),
                                   request = std::move(request), reply]() mutable {
        Run(&entry, std::move(ctx), std::move(requirement), std::move(request), std::move(reply));
      });
      return;
    } catch (const std::system_error&) {
      entry.cancel();
      requests_.pop_back();
    }
  }
  reply(std::nullopt, Failure(4, kCouldNotConnect));
}

void ParvelServiceXPCBridge::Run(Request* request, base::Context ctx, std::string requirement,
                                 std::string bytes, Reply reply) {
  const platform::IpcCallOptions call{.service_name = options_.service_name,
                                      .requirement = std::move(requirement),
                                      .max_request_bytes = kMaxEnvelopeBytes,
                                      .max_response_bytes = kMaxEnvelopeBytes};
  auto result = options_.client->Call(ctx, call, bytes);
  // A reply counts only when it came before the timer and before
  // Invalidate; the first of the three decides.
  std::optional<std::string> out;
  std::optional<BridgeError> error;
  if (result && !ctx.Done()) {
    out = std::move(*result);
  } else {
    error = CallFailure(ctx, result ? base::Error("") : result.error());
  }
  {
    std::lock_guard lock(mu_);
    request->active = false;
    request->cancel();
  }
  reply(std::move(out), std::move(error));
  std::lock_guard lock(mu_);
  request->done = true;
}

void ParvelServiceXPCBridge::Invalidate() {
  std::lock_guard lock(mu_);
  for (Request& r : requests_) {
    if (r.active) {
      r.active = false;
      r.cancel();
    }
  }
}

size_t ParvelServiceXPCBridge::ActiveConnections() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const Request& r : requests_) n += r.active ? 1 : 0;
  return n;
}

}  // namespace parvel::app::service_client
