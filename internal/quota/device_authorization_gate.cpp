/*
 * Adapts identity::DeviceAuthorization to the quota Authorization interface. BeginFetch takes the
 * current device request and opens an upload context under it, and the DeviceFetch it returns
 * commits writes through CommitAuthorized with that same request, so a write runs only under the
 * identity the fetch began with.
 */
#include "internal/identity/errors.h"
#include "internal/quota/quota.h"

namespace parvel::quota {
namespace {

class DeviceFetch : public AuthorizedFetch {
 public:
  DeviceFetch(identity::DeviceAuthorization* da, identity::DeviceRequest request,
              identity::SendContext send)
      : da_(da), request_(std::move(request)), send_(std::move(send)) {}
  const base::Context& context() const override { return send_.context; }
  base::Status Commit(const base::Context& ctx,
                      const std::function<base::Status()>& write) override {
    // The request captured at BeginFetch is passed back, so a changed identity is judged against
    // it.
    return da_->CommitAuthorized(ctx, request_, write);
  }

 private:
  // Not owned; the device authorization must outlive every gate and fetch.
  identity::DeviceAuthorization* da_;
  identity::DeviceRequest request_;
  identity::SendContext send_;  // its lease ends the fetch context on destruction
};

class DeviceAuthorizationGate : public Authorization {
 public:
  explicit DeviceAuthorizationGate(identity::DeviceAuthorization* da) : da_(da) {}
  base::Result<std::unique_ptr<AuthorizedFetch>> BeginFetch(const base::Context& parent) override {
    auto request = da_->Request();
    // Without a current request no upload context is opened, so the quota source is never asked.
    if (!request) return base::Fail(identity::ErrDeviceAuthorization);
    PARVEL_ASSIGN_OR_RETURN(identity::SendContext send, da_->UploadContext(parent, *request));
    return std::make_unique<DeviceFetch>(da_, std::move(*request), std::move(send));
  }

 private:
  identity::DeviceAuthorization* da_;
};

}  // namespace

std::shared_ptr<Authorization> AuthorizationOf(identity::DeviceAuthorization* da) {
  // A null gate leaves Manager without authorization, committing under the caller's context alone.
  if (da == nullptr) return nullptr;
  return std::make_shared<DeviceAuthorizationGate>(da);
}

}  // namespace parvel::quota
