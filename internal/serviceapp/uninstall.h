// The uninstall preparation: run when the app is about to remove the
// product. It strips the service's managed edits from the Claude Code and
// Codex configuration, deletes the earlier product's keychain items and
// tells whether system-wide settings remain that only an administrator can
// remove. GitHub Copilot's launch environment is left as it is.
#ifndef PARVEL_INTERNAL_SERVICEAPP_UNINSTALL_H_
#define PARVEL_INTERNAL_SERVICEAPP_UNINSTALL_H_

#include <functional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/connectors/configurator.h"

namespace parvel::serviceapp {

// A connector clean-up did not answer "restored" without a recovery word.
inline const base::Error errUninstallConnectors("connector cleanup incomplete");

// The earlier product's keychain items go (DeleteLegacyKeychainItems on the
// platform's keychain).
using LegacyItemRemover = std::function<base::Status(const base::Context&)>;

// The configurator's part the preparation uses.
struct uninstallConfigurator {
  std::function<connectors::ConnectorOutcome(const base::Context&, std::string_view connector_id,
                                             const connectors::LegacyBearerReader&)>
      cleanup;
  std::function<connectors::ManagedSettingsPresence()> managedSettingsPresent;
};
uninstallConfigurator uninstallConfiguratorOf(std::shared_ptr<connectors::Configurator> c);

// Cleans up "claude_code" and then "codex" (both always attempted), then
// removes the legacy items and asks for the system-wide files: true when
// they still mention the service or could not be read. Fails with
// errUninstallConnectors when a connector was not cleaned up completely
// (the legacy items then stay), with nativeipc::ErrUninstallLegacyKeychain
// when the items could not be deleted, or with ctx's error.
base::Result<bool> prepareUninstall(const base::Context& ctx,
                                    const uninstallConfigurator& connectors,
                                    const connectors::LegacyBearerReader& legacyBearers,
                                    const LegacyItemRemover& removeLegacyItems);

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_UNINSTALL_H_
