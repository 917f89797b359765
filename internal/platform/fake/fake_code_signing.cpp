/*
 * Answers signing checks from maps that the test fills. All of them sit under one mutex, so
 * setters and checks may run on different threads. A later Set for the same path or pid replaces
 * the earlier info.
 */
#include "internal/platform/fake/fake_code_signing.h"

namespace parvel::platform::fake {

void FakeCodeSigning::SetCode(const std::string& path, SigningInfo info) {
  std::lock_guard lock(mu_);
  code_[path] = std::move(info);
}

void FakeCodeSigning::SetPeer(pid_t pid, SigningInfo info) {
  std::lock_guard lock(mu_);
  peers_[pid] = std::move(info);
}

void FakeCodeSigning::SetDefaultPeer(SigningInfo info) {
  std::lock_guard lock(mu_);
  default_peer_ = std::move(info);
}

base::Result<SigningInfo> FakeCodeSigning::CheckStaticCode(const std::string& path) {
  std::lock_guard lock(mu_);
  if (auto it = code_.find(path); it != code_.end()) return it->second;
  return base::Fail(ErrCodeNotSigned);
}

base::Result<SigningInfo> FakeCodeSigning::CheckPeer(const IpcPeer& peer) {
  std::lock_guard lock(mu_);
  if (auto it = peers_.find(peer.pid); it != peers_.end()) return it->second;
  // A per-pid entry wins over the default peer; without either, the peer counts as unsigned.
  if (default_peer_) return *default_peer_;
  return base::Fail(ErrCodeNotSigned);
}

}  // namespace parvel::platform::fake
