// The service's one upgrade migration: moves GitHub Copilot's legacy VS Code
// settings block to the launch environment the service manages now. The
// upgrade coordinator runs it once when the service comes from 0.0.33 to
// 0.0.66 to 0.0.67 or later.
#ifndef PARVEL_INTERNAL_SERVICEAPP_UPGRADE_MIGRATION_H_
#define PARVEL_INTERNAL_SERVICEAPP_UPGRADE_MIGRATION_H_

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/connectors/configurator.h"
#include "internal/upgrades/coordinator.h"

namespace parvel::serviceapp {

inline constexpr std::string_view kCopilotSettingsMigrationID = "native-0049-copilot-settings-v1";

class copilotSettingsMigration : public upgrades::Migration {
 public:
  // run: the configurator's MigrateLegacyCopilotSettings; may be empty.
  explicit copilotSettingsMigration(
      std::function<connectors::ChangeOutcome(const base::Context&)> run)
      : run_(std::move(run)) {}

  // 0.0.33 <= source <= 0.0.66 and target >= 0.0.67.
  bool Applies(const upgrades::Version& source, const upgrades::Version& target) const override;
  // "migrated" or "not_applicable"; a failure is always an upgrades::Failure
  // with the pair the app words: a conflict, a permission problem, or
  // anything else to retry.
  base::Result<std::string> Execute(const base::Context& ctx) override;
  std::string ID() const override { return std::string(kCopilotSettingsMigrationID); }

 private:
  std::function<connectors::ChangeOutcome(const base::Context&)> run_;
};

}  // namespace parvel::serviceapp

#endif  // PARVEL_INTERNAL_SERVICEAPP_UPGRADE_MIGRATION_H_
