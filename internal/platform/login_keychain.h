// The user's login keychain with access limited to code of the service's own
// signing team. No part of the service uses it today; it is kept as a
// facility beside the legacy keychain.
//
// Every operation answers a status: 0 success, 1 item not found (Get only),
// 2 refused (authentication failed or the user cancelled), -1 any other
// failure or a bad argument.
#ifndef PARVEL_INTERNAL_PLATFORM_LOGIN_KEYCHAIN_H_
#define PARVEL_INTERNAL_PLATFORM_LOGIN_KEYCHAIN_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace parvel::platform {

inline constexpr int kLoginKeychainOk = 0;
inline constexpr int kLoginKeychainNotFound = 1;
inline constexpr int kLoginKeychainRefused = 2;
inline constexpr int kLoginKeychainFailed = -1;

class LoginKeychain {
 public:
  virtual ~LoginKeychain() = default;
  // Stores or replaces a value, with access limited to the signing team; an
  // existing item whose access names anyone else is left unchanged (-1).
  virtual int Put(std::string_view service, std::string_view account, std::string_view value) = 0;
  virtual int Get(std::string_view service, std::string_view account, base::SecretBytes* out) = 0;
  // An absent item counts as deleted.
  virtual int Delete(std::string_view service, std::string_view account) = 0;
  // Brings every item of service in the keychain at keychain_path (the
  // default keychain when none) under the team's access.
  virtual int EnsureAccess(std::string_view service,
                           const std::optional<std::string>& keychain_path) = 0;
};

// A signing team as storing requires it: 10 characters, A-Z or 0-9.
bool ValidSigningTeam(std::string_view team);

// The partition entry that names the team: "teamid:" + team.
std::string TeamPartitionEntry(std::string_view team);

// Decodes an access entry's description: hexadecimal text, two digits (of
// either case) per byte; empty or odd-length text fails.
base::Result<std::string> DecodePartitionDescription(std::string_view hex);

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_LOGIN_KEYCHAIN_H_
