// The disk installer's checks of an app bundle: the code signature that
// every bundle it copies, replaces or keeps must carry, and the stricter
// proof that a bundle is a build taking part in background updates, with
// its channel, update key and build identity.
//
// Synchronous, stateless, and nothing on disk is changed; every call reads
// the bundle afresh.
#ifndef PARVEL_APP_UPDATES_INSTALLER_PAYLOAD_H_
#define PARVEL_APP_UPDATES_INSTALLER_PAYLOAD_H_

#include <string>

#include "app/service-client/wire_records.h"
#include "internal/base/error.h"
#include "internal/platform/code_signing.h"
#include "internal/platform/linux/plist.h"

namespace parvel::app::updates {

// The bundle is not a build the installer may finish an update with.
inline const base::Error ErrUpdateRecoveryRequired("updateRecoveryRequired");

// What a build taking part in background updates is.
struct VerifiedInstallerUpdate {
  service_client::InAppUpdateChannel channel;
  std::string key;    // the channel's 32-byte Ed25519 update key
  std::string build;  // "<version>|<40 lower-case hexadecimal digits>"
};

// Whether the bundle's code (nested code included) is signed by the team
// as the app, under the Developer ID marker.
bool VerifyParvel(platform::CodeSigning& signing, const std::string& bundle);

// The bundle's Contents/Info.plist as a dictionary: a read or parse error
// as it is (only XML property lists are read), ErrUpdateRecoveryRequired
// for a root that is not a dictionary.
base::Result<platform::linux_os::PlistValue> Information(const std::string& bundle);

// The app bundle proved a background-updated build of dev or uat, its
// packaged service alike: ErrUpdateRecoveryRequired for every refusal but
// the Info.plist errors that Information passes through.
base::Result<VerifiedInstallerUpdate> VerifiedInstallerUpdateOf(platform::CodeSigning& signing,
                                                                 const std::string& app);

// The build identity of VerifiedInstallerUpdateOf; its failures as they are.
base::Result<std::string> InstallerUpdateIdentity(platform::CodeSigning& signing,
                                                  const std::string& app);

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_INSTALLER_PAYLOAD_H_
