/*
 * Decides when the Copilot settings migration applies, and maps the result of the injected
 * migration run to an upgrade result or to a reason/recovery failure pair. Applies compares
 * versions against bounds that are parsed once. Execute calls the run and classifies its error.
 */
#include "internal/serviceapp/upgrade_migration.h"

#include "internal/connectors/errors.h"
#include "internal/connectors/github_copilot/legacy_settings.h"

namespace parvel::serviceapp {
namespace {

struct versionBounds {
  upgrades::Version lowest_source;
  upgrades::Version highest_source;
  upgrades::Version lowest_target;
};

// Parsed once on first use; each literal is assumed to parse, since every result is dereferenced.
const versionBounds& bounds() {
  static const versionBounds b{*upgrades::ParseVersion("0.0.33"), *upgrades::ParseVersion("0.0.66"),
                               *upgrades::ParseVersion("0.0.67")};
  return b;
}

}  // namespace

bool copilotSettingsMigration::Applies(const upgrades::Version& source,
                                       const upgrades::Version& target) const {
  const versionBounds& b = bounds();
  // All three bounds are inclusive: 0.0.66 to 0.0.67 passes, while 0.0.66 to 0.0.66 fails the
  // target check.
  return !source.Less(b.lowest_source) && !b.highest_source.Less(source) &&
         !target.Less(b.lowest_target);
}

base::Result<std::string> copilotSettingsMigration::Execute(const base::Context& ctx) {
  if (!run_) return base::Fail(upgrades::FailureError("verification_failed", "retry_foreground"));
  connectors::ChangeOutcome outcome = run_(ctx);
  // The changed flag is read only on success; a failing status ignores it.
  if (outcome.status) {
    return std::string(outcome.changed ? upgrades::kResultMigrated
                                       : upgrades::kResultNotApplicable);
  }
  const base::Error& err = outcome.status.error();
  // Conflicts are checked before permission errors, and base::Is also matches them when they are
  // wrapped.
  if (base::Is(err, connectors::ErrConfigConflict) ||
      base::Is(err, github_copilot::ErrLegacySettingsConflict)) {
    return base::Fail(upgrades::FailureError("configuration_conflict", "review_configuration"));
  }
  if (base::Is(err, connectors::ErrConfigPermission) ||
      base::Is(err, github_copilot::ErrLegacySettingsPermission)) {
    return base::Fail(upgrades::FailureError("permission_required", "check_permissions"));
  }
  return base::Fail(upgrades::FailureError("verification_failed", "retry_foreground"));
}

}  // namespace parvel::serviceapp
