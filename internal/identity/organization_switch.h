// The organization switch: leaving the bound installation in crash-safe
// steps. A marker record is written before anything is destroyed; while it
// exists the device is held in "switching_organization" (no login, no
// collection, no upload, no new binding), and the next rebind runs the same
// steps again, each accepting what an interrupted run left behind. The
// steps themselves are members of DeviceAuthorization
// (beginOrganizationSwitch ... completeOrganizationSwitch,
// clearRevokedBinding); this header holds the marker record.
#ifndef PARVEL_INTERNAL_IDENTITY_ORGANIZATION_SWITCH_H_
#define PARVEL_INTERNAL_IDENTITY_ORGANIZATION_SWITCH_H_

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/identity/binding.h"
#include "internal/identity/binding_store.h"
#include "internal/identity/device_authorization.h"

namespace parvel::identity {

inline constexpr std::string_view kOrganizationSwitchKey = "identity/organization-switch/v1";
inline constexpr size_t kMaxOrganizationSwitchBytes = 1024;

// The stored marker, checked against the stored binding: none when absent;
// ErrBindingState when unreadable, malformed, or beside a binding it does
// not belong to (revoked, or of another installation). Such a marker is
// never deleted by the service.
base::Result<std::optional<OrganizationSwitchState>> loadOrganizationSwitch(
    const base::Context& ctx, const DeviceBindingStore& store, const std::optional<ActiveBinding>& binding);
base::Status saveOrganizationSwitch(const base::Context& ctx, const DeviceBindingStore& store,
                                    const OrganizationSwitchState& marker);
// Deletes the marker; an absent one is no error.
base::Status clearOrganizationSwitch(const base::Context& ctx, const DeviceBindingStore& store);

}  // namespace parvel::identity

#endif  // PARVEL_INTERNAL_IDENTITY_ORGANIZATION_SWITCH_H_
