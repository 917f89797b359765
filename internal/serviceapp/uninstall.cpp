/*
 * Prepares the product for removal. uninstallConfiguratorOf turns a configurator into two
 * callables. prepareUninstall cleans up the Claude Code and Codex connectors in turn, then deletes
 * the earlier product's keychain items, and finally reports whether system-wide managed settings
 * remain. Runtime::PrepareUninstall passes its telemetry configurator into prepareUninstall, which
 * checks the context between steps.
 */
#include "internal/serviceapp/uninstall.h"

#include "internal/nativeipc/envelope.h"
#include "internal/serviceapp/runtime.h"

namespace parvel::serviceapp {

uninstallConfigurator uninstallConfiguratorOf(std::shared_ptr<connectors::Configurator> c) {
  // A null configurator yields empty callables, which prepareUninstall rejects with
  // errUninstallConnectors.
  if (!c) return {};
  return {[c](const base::Context& ctx, std::string_view id,
              const connectors::LegacyBearerReader& legacy) {
            return c->CleanupForUninstall(ctx, id, legacy);
          },
          [c] { return c->ManagedParvelSettingsPresent(); }};
}

base::Result<bool> prepareUninstall(const base::Context& ctx,
                                    const uninstallConfigurator& connectors,
                                    const connectors::LegacyBearerReader& legacyBearers,
                                    const LegacyItemRemover& removeLegacyItems) {
  if (!connectors.cleanup || !connectors.managedSettingsPresent || !removeLegacyItems) {
    return base::Fail(errUninstallConnectors);
  }
  bool incomplete = false;
  for (std::string_view id : {connectors::kClaudeCode, connectors::kCodex}) {
    PARVEL_RETURN_IF_ERROR(ctx.Err());
    const connectors::ConnectorOutcome out = connectors.cleanup(ctx, id, legacyBearers);
    // A failing status, any status other than "restored", or a non-empty recovery word each mark
    // the run incomplete, but the loop still goes on to the next connector.
    incomplete |= !out.status || out.result.status != "restored" || !out.result.recovery.empty();
  }
  // This check comes only after both connectors, so the legacy items are never removed while a
  // connector is incomplete.
  if (incomplete) return base::Fail(errUninstallConnectors);
  PARVEL_RETURN_IF_ERROR(ctx.Err());
  if (auto removed = removeLegacyItems(ctx); !removed) {
    return base::Fail(base::WrapKind(nativeipc::ErrUninstallLegacyKeychain, removed.error()));
  }
  const connectors::ManagedSettingsPresence present = connectors.managedSettingsPresent();
  // A failed presence check returns true, the same as settings that were found.
  return present.present || !present.status;
}

base::Result<bool> Runtime::PrepareUninstall(const base::Context& ctx,
                                             const connectors::LegacyBearerReader& legacyBearers,
                                             const LegacyItemRemover& removeLegacyItems) {
  if (!telemetry_) return base::Fail(errUninstallConnectors);
  return prepareUninstall(ctx, uninstallConfiguratorOf(telemetry_->Configurator()), legacyBearers,
                          removeLegacyItems);
}

}  // namespace parvel::serviceapp
