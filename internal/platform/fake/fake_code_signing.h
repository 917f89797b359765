// A CodeSigning for tests: code and peers are whatever the test declares.
#ifndef PARVEL_INTERNAL_PLATFORM_FAKE_FAKE_CODE_SIGNING_H_
#define PARVEL_INTERNAL_PLATFORM_FAKE_FAKE_CODE_SIGNING_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/code_signing.h"

namespace parvel::platform::fake {

class FakeCodeSigning final : public CodeSigning {
 public:
  // Code at path is signed as info.
  void SetCode(const std::string& path, SigningInfo info);
  // The process pid runs code signed as info.
  void SetPeer(pid_t pid, SigningInfo info);
  // Every peer without an entry runs code signed as info.
  void SetDefaultPeer(SigningInfo info);

  // ErrCodeNotSigned for anything not declared.
  base::Result<SigningInfo> CheckStaticCode(const std::string& path) override;
  base::Result<SigningInfo> CheckPeer(const IpcPeer& peer) override;

 private:
  std::mutex mu_;
  std::map<std::string, SigningInfo> code_;
  std::map<pid_t, SigningInfo> peers_;
  std::optional<SigningInfo> default_peer_;
};

}  // namespace parvel::platform::fake

#endif  // PARVEL_INTERNAL_PLATFORM_FAKE_FAKE_CODE_SIGNING_H_
