// "ParvelService --check-updates": the service executable as the app's
// update checker, and the update profile (channel and appcast key) that the
// service bundle's Info.plist declares.
//
// The Info.plist of the bundle the executable belongs to:
//   "ParvelDistribution"       "apple-business" marks a managed installation,
//                              which has no update profile
//   "ParvelUpdateEnvironment"  the channel: "dev", "uat" or "prod"
//   "SUPublicEDKey"            the appcast's Ed25519 public key, standard
//                              base64 of 32 bytes
// and the bundle identifier must be "com.parvel.app.agent".
#ifndef PARVEL_CMD_PARVEL_SERVICE_UPDATE_COMMAND_H_
#define PARVEL_CMD_PARVEL_SERVICE_UPDATE_COMMAND_H_

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/updates/result.h"

namespace parvel::service {

inline constexpr std::string_view kServiceBundleIdentifier = "com.parvel.app.agent";

// One update check, run with the caller's context.
using UpdateCheck = std::function<base::Result<updates::Result>(const base::Context&)>;

struct UpdateProfile {
  std::string channel;
  std::string public_key;
};

// Whether the bundle of executable declares a managed installation.
bool ReadManagedDistribution(const std::string& executable);

// The bundle's update profile as declared: not managed, the right bundle
// identifier, and both values ASCII text of at most 4 (channel) and 44 (key)
// characters. The values themselves are not judged here.
std::optional<UpdateProfile> ReadUpdateProfile(const std::string& executable);

// The version the service at executable reports: its bundle's
// CFBundleShortVersionString when CFBundleVersion is the same text and a
// canonical version, so that a release made from the same binaries is a
// newer build; the compiled-in version when it runs outside a bundle or
// the bundle names none.
std::string ServiceVersionFor(const std::string& executable);
// The same for the running executable.
std::string ServiceVersion();

// The appcast check of the bundle's update profile, or nothing when the
// bundle has no usable profile: the channel must be exactly "dev", "uat" or
// "prod" and the key must decode strictly to 32 bytes.
UpdateCheck PackagedUpdateCheckFor(const std::string& executable);
// The same for the running executable.
UpdateCheck PackagedUpdateCheck();

// Whether the command line is the update check's: its first argument is
// exactly "--check-updates". Any other starts the service.
bool IsUpdateCommandLine(const std::vector<std::string>& args);

// handled is false for any command line whose first argument is not
// exactly "--check-updates"; the caller then starts the service.
struct UpdateCommandResult {
  bool handled = false;
  int status = 0;
};

// Runs the command line's update check: the release list of
// "--repository owner/repo", else the packaged check. Prints the result as
// indented JSON on out (status 0), or "update check: <error>" on err
// (status 1); a bad command line prints the usage on err (status 2).
// Nothing reaches out unless the check succeeded.
UpdateCommandResult RunUpdateCommand(const std::vector<std::string>& args, std::FILE* out,
                                     std::FILE* err);
// The same with the packaged check given (for tests).
UpdateCommandResult RunUpdateCommand(const std::vector<std::string>& args, std::FILE* out,
                                     std::FILE* err, const std::function<UpdateCheck()>& packaged);

}  // namespace parvel::service

#endif  // PARVEL_CMD_PARVEL_SERVICE_UPDATE_COMMAND_H_
