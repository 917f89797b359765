// The app's background-update worker: the scheduled entry's checks and
// hand-over to the private worker copy, and the installed app's service
// commands, the update run itself (scheduled or resumed), and the updater
// registration given to it.
#ifndef PARVEL_APP_SHELL_SCHEDULED_UPDATE_WORKER_H_
#define PARVEL_APP_SHELL_SCHEDULED_UPDATE_WORKER_H_

#include <functional>
#include <optional>
#include <string>

#include "app/updates/background_update_worker.h"
#include "app/updates/scheduled_entry.h"

namespace parvel::app::shell {

class ScheduledUpdateWorker final : public updates::BackgroundUpdateWorker {
 public:
  // One service hand-over command of the app at a bundle.
  using ServiceCommand = std::function<bool(const std::string& bundle, const std::string& command,
                                            const std::optional<std::string>& target)>;

  // The update run of the app at a bundle; true when it ended without
  // failure.
  using ScheduleRun = std::function<bool(const std::string& bundle, bool resume_only)>;

  // bundle: the bundle the running executable is in. Without a
  // service_command the hand-over fails; without schedule_run every run
  // fails.
  explicit ScheduledUpdateWorker(std::string bundle, ServiceCommand service_command = nullptr,
                                 ScheduleRun schedule_run = nullptr,
                                 updates::ExecFunction exec = DefaultExec())
      : bundle_(std::move(bundle)),
        service_command_(std::move(service_command)),
        schedule_run_(std::move(schedule_run)),
        exec_(std::move(exec)) {}

  bool RunScheduledUpdate() override;
  bool Schedule(bool resume_only) override {
    return schedule_run_ && schedule_run_(bundle_, resume_only);
  }
  // The registration command inside the worker copy; refused until one
  // is given.
  using RegistrationCommand = std::function<int32_t(const std::string& bundle,
                                                    const std::string& command)>;
  void SetRegistration(RegistrationCommand registration) {
    registration_ = std::move(registration);
  }
  int32_t RunRegistration(const std::string& command) override {
    return registration_ ? registration_(bundle_, command) : updates::kRegistrationRefused;
  }
  bool RunServiceCommand(const std::string& command,
                         const std::optional<std::string>& target) override;

  static updates::ExecFunction DefaultExec();

 private:
  std::string bundle_;
  ServiceCommand service_command_;
  ScheduleRun schedule_run_;
  updates::ExecFunction exec_;
  RegistrationCommand registration_;
};

}  // namespace parvel::app::shell

#endif  // PARVEL_APP_SHELL_SCHEDULED_UPDATE_WORKER_H_
