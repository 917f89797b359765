// The jobs of the app's background updater that the app's executable runs
// in its update modes: one scheduled update run, the resumption of a
// prepared update, the updater agent's registration and one step of the
// service hand-over. Each call runs its job to the end on the calling
// thread and answers its outcome; the entry turns that into the process's
// exit status.
#ifndef PARVEL_APP_UPDATES_BACKGROUND_UPDATE_WORKER_H_
#define PARVEL_APP_UPDATES_BACKGROUND_UPDATE_WORKER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parvel::app::updates {

// The app's update modes: the first argument that makes the app's
// executable a job of its background updater instead of the menu-bar app.
inline constexpr std::string_view kBackgroundUpdateArgument = "--parvel-background-update";
inline constexpr std::string_view kResumePreparedUpdateArgument = "--parvel-resume-prepared-update";
inline constexpr std::string_view kRegistrationArgument = "--parvel-background-update-registration";
inline constexpr std::string_view kUpdateServiceArgument = "--parvel-update-service";
inline constexpr std::string_view kUpdateModeArguments[] = {
    kBackgroundUpdateArgument, kResumePreparedUpdateArgument, kRegistrationArgument,
    kUpdateServiceArgument};

// The registration status that answers a refused or failed action (the
// agent's own statuses are 0 to 3).
inline constexpr int32_t kRegistrationRefused = 64;

class BackgroundUpdateWorker {
 public:
  virtual ~BackgroundUpdateWorker() = default;

  // One scheduled background-update run; true when it ended without
  // failure.
  virtual bool RunScheduledUpdate() = 0;
  // The update run itself; with resume_only it only resumes an update that
  // was already prepared. True when it ended without failure.
  virtual bool Schedule(bool resume_only) = 0;
  // The updater agent's registration action ("status", "enable",
  // "disable"); the agent's status number afterwards, or
  // kRegistrationRefused.
  virtual int32_t RunRegistration(const std::string& action) = 0;
  // One step of the service hand-over ("check", "participation", "start"),
  // with an optional target version; true on success.
  virtual bool RunServiceCommand(const std::string& command,
                                 const std::optional<std::string>& target) = 0;
};

// The worker of a build that cannot update itself in the background: every
// job answers as a worker that cannot run does. The runs and the service
// hand-over fail; the registration is refused, since this process is never
// the updater's private copy of the app.
class UnavailableBackgroundUpdateWorker final : public BackgroundUpdateWorker {
 public:
  bool RunScheduledUpdate() override { return false; }
  bool Schedule(bool) override { return false; }
  int32_t RunRegistration(const std::string&) override { return kRegistrationRefused; }
  bool RunServiceCommand(const std::string&, const std::optional<std::string>&) override {
    return false;
  }
};

}  // namespace parvel::app::updates

#endif  // PARVEL_APP_UPDATES_BACKGROUND_UPDATE_WORKER_H_
