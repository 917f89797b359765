#include "internal/platform/linux/absent_legacy_product.h"

#include "internal/platform/legacy_retirement.h"
#include "internal/platform/linux/proc_processes.h"
#include "internal/platform/linux/systemd_job_control.h"
#include "internal/platform/secure_store.h"

namespace parvel::platform::linux_os {

// Every look-up reports the item as not found.
base::Result<base::SecretBytes> EmptyLegacyKeychain::Read(std::string_view, std::string_view) {
  return base::Fail(ErrSecureValueNotFound);
}

base::Status EmptyLegacyKeychain::DeleteService(std::string_view) {
  return base::Fail(ErrSecureValueNotFound);
}

int NoLoginKeychain::Put(std::string_view, std::string_view, std::string_view) {
  return kLoginKeychainFailed;
}

// Bad arguments fail; otherwise not found, and out is never written.
int NoLoginKeychain::Get(std::string_view service, std::string_view account,
                         base::SecretBytes* out) {
  if (service.empty() || account.empty() || out == nullptr) return kLoginKeychainFailed;
  return kLoginKeychainNotFound;
}

// Deleting any well-formed pair succeeds, since there is nothing to remove.
int NoLoginKeychain::Delete(std::string_view service, std::string_view account) {
  if (service.empty() || account.empty()) return kLoginKeychainFailed;
  return kLoginKeychainOk;
}

int NoLoginKeychain::EnsureAccess(std::string_view, const std::optional<std::string>&) {
  return kLoginKeychainFailed;
}

// systemd user jobs through systemctl, the /proc process table and a code check that accepts
// nothing, handed to the shared retirement.
base::Status RetireLegacyDaemon(const base::Context& ctx) {
  SystemdJobControl jobs(SystemctlToolRunner(), UserManagerReachable);
  ProcProcesses processes;
  NoLegacyCode code;
  return platform::RetireLegacyDaemon(ctx, jobs, processes, code);
}

}  // namespace parvel::platform::linux_os
