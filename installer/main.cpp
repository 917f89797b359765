// ParvelDiskInstaller: "Install Parvel.app" on the release image. Qt is
// used for its alerts only, and started on the first one, so the launcher
// and a refused copy never need a display.
//
// Built with PARVEL_INSTALLER_SCRIPTED_ALERTS (the tests' twin, never
// shipped), alerts are answered from PARVEL_TEST_ANSWERS and every event is
// appended as a JSON line to PARVEL_TEST_ALERTS; opening the app starts
// nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/updates/update_temp_dir.h"
#include "installer/entry.h"
#include "internal/base/process.h"
#include "internal/installation/settings.h"
#include "internal/platform/linux/code_signing.h"
#include "internal/platform/linux/proc_processes.h"

#if PARVEL_INSTALLER_SCRIPTED_ALERTS
#include "internal/base/json_writer.h"
#else
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#endif

namespace parvel::installer {
namespace {

#if PARVEL_INSTALLER_SCRIPTED_ALERTS

// Appends one line to the file named by PARVEL_TEST_ALERTS. The event is dropped when the variable
// is unset or empty, or the file cannot be opened. O_APPEND sends each write to the end even when
// the launcher and the copy both record.
void Record(const std::string& line) {
  const char* path = std::getenv("PARVEL_TEST_ALERTS");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

class ScriptedAlerts final : public Alerts {
 public:
  // Splits PARVEL_TEST_ANSWERS on commas. For example, "Install,,Cancel" gives three answers, the
  // middle one empty, and a trailing comma adds none.
  ScriptedAlerts() {
    const char* answers = std::getenv("PARVEL_TEST_ANSWERS");
    std::string rest = answers == nullptr ? "" : answers;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      answers_.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
  }
  void BecomeForeground() override {}
  bool Dialog(std::string_view title, std::string_view text,
              const std::vector<std::string>& buttons) override {
    // Once the scripted answers run out, each dialog is answered with its last button, the escape
    // button in the Qt version.
    std::string answer = buttons.back();
    if (next_ < answers_.size()) answer = answers_[next_++];
    base::JsonWriter w;
    w.BeginObject().Key("alert").BeginObject().Key("title").String(title);
    w.Key("text").String(text).Key("buttons").BeginArray();
    for (const auto& b : buttons) w.String(b);
    w.EndArray().EndObject().Key("answer").String(answer).EndObject();
    Record(std::move(w).Take());
    // True only when the answer is the first button, as in QtAlerts.
    return answer == buttons.front();
  }

 private:
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

void RecordEvent(std::string_view key, std::string_view value) {
  base::JsonWriter w;
  w.BeginObject().Key(key).String(value);
  // The open event carries no pid; every other event does.
  if (key != "open") w.Key("pid").Int(::getpid());
  w.EndObject();
  Record(std::move(w).Take());
}

#else

constexpr char kTitle[] = "Install Parvel";

class QtAlerts final : public Alerts {
 public:
  QtAlerts(int& argc, char** argv) : argc_(argc), argv_(argv) {}
  void BecomeForeground() override {
    // Creates the QApplication on the first call only; later calls return at once.
    if (app_) return;
    app_ = std::make_unique<QApplication>(argc_, argv_);
    // Every window is titled with the name the user opened, not the
    // program's file name.
    QApplication::setApplicationDisplayName(kTitle);
  }
  bool Dialog(std::string_view title, std::string_view text,
              const std::vector<std::string>& buttons) override {
    BecomeForeground();
    QMessageBox box;
    box.setWindowTitle(kTitle);
    box.setText(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    box.setInformativeText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    std::vector<QPushButton*> added;
    for (const auto& b : buttons) {
      added.push_back(box.addButton(QString::fromStdString(b), QMessageBox::AcceptRole));
    }
    // The first button is the default and the last is the escape button, so Enter confirms and Esc
    // picks the last choice. The result is true only when the first button was clicked.
    box.setDefaultButton(added.front());
    box.setEscapeButton(added.back());
    box.activateWindow();
    box.exec();
    return box.clickedButton() == added.front();
  }

 private:
  // Kept by reference because QApplication holds on to argc; Main's argc outlives app_, which dies
  // with alerts at the end of Main.
  int& argc_;
  char** argv_;
  std::unique_ptr<QApplication> app_;
};

#endif

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Any argument makes this the copy run; with none it is the launcher.
  const char* mode = args.size() > 1 ? "copy" : "launcher";
#if PARVEL_INSTALLER_SCRIPTED_ALERTS
  RecordEvent("start", mode);
  ScriptedAlerts alerts;
#else
  (void)mode;
  QtAlerts alerts(argc, argv);
#endif
  auto executable = installation::SelfExecutablePath();
  auto places = DefaultPlaces();
  auto signing =
      platform::linux_os::LinuxCodeSigning::FromRootKeyFile(installation::RootPublicKeyFile());
  auto images = app::updates::NewDiskImages();
  platform::linux_os::ProcProcesses processes;
  // Without its executable path, places or signing key, nothing is installed.
  if (executable && places && signing) {
    EntryEnvironment env;
    env.alerts = &alerts;
    env.images = images.get();
    env.signing = signing->get();
    env.processes = &processes;
    env.places = *places;
    env.executable = *executable;
    env.temp_dir = [] { return app::updates::UpdateTempDir(); };
    env.start_copy = [](const std::string& program, const std::vector<std::string>& operands) {
      // null_stdio false leaves the copy with this process's standard streams.
      auto pid = base::SpawnDetached(program, operands, /*null_stdio=*/false);
      return pid ? base::Ok() : base::Status(base::Fail(pid.error()));
    };
#if PARVEL_INSTALLER_SCRIPTED_ALERTS
    env.open_app = [](const std::string& app) { RecordEvent("open", app); };
#else
    env.open_app = [](const std::string& app) {
      (void)base::SpawnDetached(app + "/Contents/MacOS/Parvel", {});
    };
#endif
    RunInstaller(args, env);
  } else if (args.size() == 1) {
    alerts.BecomeForeground();
    alerts.Dialog("Couldn't start Parvel installation",
                  Message(InstallError::kToolFailed), {"OK"});
  }
#if PARVEL_INSTALLER_SCRIPTED_ALERTS
  RecordEvent("end", mode);
#endif
  // Always exits 0; outcomes reach the user through alerts.
  return 0;
}

}  // namespace
}  // namespace parvel::installer

int main(int argc, char** argv) { return parvel::installer::Main(argc, argv); }
