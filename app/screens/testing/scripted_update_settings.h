// The "Update Settings" model over a scripted updater, for tests and the
// screen harness: each registration command answers as answers says
// (after a turn of the executor, or never while hold is set), and
// "Schedule.lock" is acquired unless lock says otherwise.
#ifndef PARVEL_APP_SCREENS_TESTING_SCRIPTED_UPDATE_SETTINGS_H_
#define PARVEL_APP_SCREENS_TESTING_SCRIPTED_UPDATE_SETTINGS_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/update_settings.h"
#include "internal/platform/fake/memory_defaults.h"

namespace parvel::app::screens::testing {

struct ScriptedUpdateSettings {
  shell::ManualExecutor executor;
  std::shared_ptr<platform::fake::MemoryDefaults> defaults =
      std::make_shared<platform::fake::MemoryDefaults>();
  std::map<std::string, std::optional<int32_t>> answers = {
      {"status", 1}, {"enable", 1}, {"disable", 0}};
  std::vector<std::string> commands;
  bool hold = false;
  updates::LockResult::Kind lock = updates::LockResult::Kind::kAcquired;
  bool blocks = false;
  std::unique_ptr<BackgroundUpdatesSetting> setting;

  ScriptedUpdateSettings() {
    UpdateSettingsPorts ports;
    ports.defaults = defaults;
    ports.registration = [this](const std::string& command,
                                std::function<void(std::optional<int32_t>)> done) {
      commands.push_back(command);
      if (!hold) executor.Post([done, status = answers[command]] { done(status); });
    };
    ports.acquire_schedule_lock = [this] {
      updates::LockResult result;
      result.kind = lock;
      return result;
    };
    ports.blocks_tray_opening = [this] { return blocks; };
    ports.channel = [] { return service_client::InAppUpdateChannel::kDev; };
    setting = std::make_unique<BackgroundUpdatesSetting>(executor, ports);
  }

  // The texts of the window's lines.
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& line : UpdateSettingsLines(setting->Current())) texts.push_back(line.text);
    return texts;
  }
};

}  // namespace parvel::app::screens::testing

#endif  // PARVEL_APP_SCREENS_TESTING_SCRIPTED_UPDATE_SETTINGS_H_
