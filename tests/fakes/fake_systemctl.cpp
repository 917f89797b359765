// systemctl, standing in for the user's service manager where none runs
// (this machine, CI): tests put its folder first on PATH. Only
// "systemctl --user" exists, with the commands Parvel and its tests use:
//
//   daemon-reload              nothing to do: units are read when started
//   enable [--now] UNIT...     links UNIT into "<target>.wants" of the
//                              user's unit folder for each WantedBy= of its
//                              [Install]; --now starts it
//   disable [--now] UNIT...    removes those links; --now stops it
//   start UNIT... / stop UNIT...
//   is-active UNIT             "active" (0) or "inactive" (3)
//   is-enabled UNIT            "enabled" (0), "masked" or "disabled" (1)
//   show UNIT [--property=NAME,...]
//                              Id, MainPID, LoadState, ActiveState and
//                              ExecStart as the manager prints them; a unit
//                              that is not found is "not-found" and
//                              "inactive"; the answer comes the seconds in
//                              the state folder's "show-delay" late
//   show-environment, set-environment NAME=VALUE, unset-environment NAME
//                              the manager's environment kept in the file
//                              $PARVEL_FAKE_SYSTEMCTL_STATE names
//                              (manager_environment.h, served by the front,
//                              fake_systemctl_front.cpp, before this program
//                              starts); without one, the answer of a machine
//                              with no user manager
//
// Units are looked up as the manager does: $XDG_CONFIG_HOME/systemd/user
// (else ~/.config/systemd/user), the administrator's folder
// (PARVEL_FAKE_SYSTEMD_SYSTEM_DIR, else /etc/systemd/user), then
// $XDG_DATA_HOME/systemd/user (else ~/.local/share/systemd/user); a link
// to /dev/null in the first two masks a unit. A unit that is not found, or
// masked, fails the command with status 1, as the manager does.
//
// Starting a service runs its ExecStart= (systemd_unit.h) under a
// supervisor process of its own session, with the manager's environment
// (HOME, USER, PATH, LANG, the XDG folders, sanitizer options, then the
// NAME=VALUE lines of the user's environment.d/*.conf in name order, with
// no expansion) and the unit's Environment=; Restart=always starts it again RestartSec= seconds
// after it ends. Starting a Type=oneshot service waits until its run has
// ended and fails (1) when the run did. Starting a timer runs its service
// OnActiveSec= seconds later and then every OnUnitActiveSec= seconds.
// Stopping sends SIGTERM to the supervisor, which passes it on to the
// run's processes and, as the manager does, gives the run the unit's
// TimeoutStopSec= (seconds; else the manager's default,
// PARVEL_FAKE_SYSTEMD_DEFAULT_TIMEOUT_STOP_SEC, else 90), counted from the
// stop, before SIGKILL; "stop" returns once the run has ended. A supervisor
// whose state folder is removed stops as if told to.
//
// Each run is a group of processes (systemd_groups.h), ended as the
// manager ends a unit with KillMode=control-group: a stop sends SIGTERM to
// the main process and every other process of the run at the same moment;
// a main process that exits by itself is followed by SIGTERM to every
// process left; SIGKILL goes to what is left once the stop timeout has
// passed (from the stop, when there was one; else from the main process's
// end). Units started from a run, and processes that the stand-in
// systemd-run moved into a scope, are not in it. The units run with
// PARVEL_SYSTEMCTL naming this stand-in, so the product's own manager calls
// from them reach it.
//
// State lives in $PARVEL_FAKE_SYSTEMD_STATE (else ~/.local/state/
// fake-systemd): "calls.log" has one line per call, the time in
// milliseconds since the epoch and the arguments ("1700000000000 --user
// enable --now x.service"); "<unit>.pid" the supervisor's process id,
// "<unit>.main-pid" the main process of its run in progress;
// "<unit>.log" what the unit's processes wrote (the journal), with the
// supervisor's own lines among them ("fake-systemd: stopping PROGRAM" when
// a stop reaches a run, followed by "(before it took SIGTERM in hand)" when
// the program had neither blocked nor caught SIGTERM yet, as while it is
// being loaded; "fake-systemd: PROGRAM ended with status N" at the end of
// each run; "fake-systemd: stopped before PROGRAM ran" when a stop came
// before the service's first run); "group-leaders"
// the supervisors and scopes, each the root of a group of its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "tests/fakes/systemd_groups.h"
#include "tests/fakes/systemd_unit.h"

namespace {

namespace fs = std::filesystem;
using parvel::fakes::UnitFileText;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string BaseDir(const char* variable, const char* below_home) {
  std::string value = Env(variable);
  if (value.starts_with('/')) return value;
  return Env("HOME") + "/" + below_home;
}

std::string UserUnitDir() { return BaseDir("XDG_CONFIG_HOME", ".config") + "/systemd/user"; }
std::string SystemUnitDir() {
  std::string dir = Env("PARVEL_FAKE_SYSTEMD_SYSTEM_DIR");
  return dir.empty() ? "/etc/systemd/user" : dir;
}
std::string DataUnitDir() { return BaseDir("XDG_DATA_HOME", ".local/share") + "/systemd/user"; }
std::string StateDir() { return parvel::fakes::FakeSystemdStateDir(); }

int Fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return status;
}

bool Masked(const std::string& unit) {
  for (const std::string& dir : {UserUnitDir(), SystemUnitDir()}) {
    std::error_code ec;
    if (fs::is_symlink(dir + "/" + unit, ec) &&
        fs::read_symlink(dir + "/" + unit, ec) == "/dev/null") {
      return true;
    }
  }
  return false;
}

std::optional<std::string> FindUnit(const std::string& unit) {
  for (const std::string& dir : {UserUnitDir(), SystemUnitDir(), DataUnitDir()}) {
    std::error_code ec;
    const std::string path = dir + "/" + unit;
    if (fs::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::optional<UnitFileText> ReadUnit(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto unit = UnitFileText::Parse(text.str());
  if (!unit) return std::nullopt;
  return *unit;
}

std::string PidPath(const std::string& unit) { return StateDir() + "/" + unit + ".pid"; }
// The main process of the unit's run in progress.
std::string MainPidPath(const std::string& unit) { return StateDir() + "/" + unit + ".main-pid"; }

bool Running(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // An ended supervisor that nobody reaped yet is not running.
  auto read = parvel::base::ReadFileNoFollow(fmt::format("/proc/{}/stat", pid), 4096);
  if (!read) return false;
  const std::string& text = *read;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

std::optional<pid_t> RunningSupervisor(const std::string& unit) {
  std::ifstream in(PidPath(unit));
  pid_t pid = 0;
  if (!(in >> pid) || !Running(pid)) return std::nullopt;
  return pid;
}

int Seconds(const std::optional<std::string>& value, int fallback) {
  return value ? std::atoi(value->c_str()) : fallback;
}

void SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
  env.push_back(name + "=" + value);
}

// What the user's environment.d files set, in the order they apply.
std::vector<std::pair<std::string, std::string>> EnvironmentD() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry :
       fs::directory_iterator(BaseDir("XDG_CONFIG_HOME", ".config") + "/environment.d", ec)) {
    if (entry.path().extension() == ".conf") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  std::vector<std::pair<std::string, std::string>> set;
  for (const fs::path& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos || eq == 0) continue;
      set.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return set;
}

// The manager's own environment and the unit's Environment=.
std::vector<std::string> ServiceEnvironment(const UnitFileText& unit) {
  std::vector<std::string> env;
  for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG", "XDG_RUNTIME_DIR",
                           "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(fmt::format("{}={}", name, value));
  }
  // The product's manager calls from a unit reach this manager, as a real
  // unit's reach its own (systemctl_program.h).
  SetVariable(env, "PARVEL_SYSTEMCTL", PARVEL_FAKE_SYSTEMCTL_FRONT);
  for (const auto& [name, value] : EnvironmentD()) SetVariable(env, name, value);
  for (const std::string& line : unit.All("Service", "Environment")) {
    auto assignments = parvel::fakes::ParseEnvironment(line);
    if (!assignments) continue;
    for (const auto& [name, value] : *assignments) SetVariable(env, name, value);
  }
  return env;
}

volatile sig_atomic_t stopping = 0;

void OnTerm(int) { stopping = 1; }

// Whether pid has taken SIGTERM in hand (blocked, ignored or caught it): a
// program that is still being loaded, before its first instruction, has
// not, and the signal's default action ends it whatever the program would
// do.
bool TakesSigterm(pid_t pid) {
  // Still this program's own fork, before its exec: SIGTERM is blocked
  // there for a moment, but the program has not even been loaded.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec || exe == std::filesystem::read_symlink("/proc/self/exe", ec)) return false;
  auto status = parvel::base::ReadFileNoFollow(fmt::format("/proc/{}/status", pid), 16384);
  if (!status) return false;
  const uint64_t term = uint64_t{1} << (SIGTERM - 1);
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if ((line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
         line.starts_with("SigCgt:")) &&
        (std::strtoull(line.c_str() + 7, nullptr, 16) & term) != 0) {
      return true;
    }
  }
  return false;
}

// How long the processes of a run may take to end after SIGTERM.
std::chrono::milliseconds StopTimeout(const UnitFileText& service) {
  std::string seconds = service.Get("Service", "TimeoutStopSec").value_or("");
  if (seconds.empty()) seconds = Env("PARVEL_FAKE_SYSTEMD_DEFAULT_TIMEOUT_STOP_SEC");
  const double value = seconds.empty() ? 90.0 : std::atof(seconds.c_str());
  return std::chrono::milliseconds(static_cast<int64_t>(value * 1000));
}

// Runs argv with env once, waits for it, then ends what is left of its
// group; its exit status (128 + signal when killed), or nothing when it
// could not start.
std::optional<int> RunOnce(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           std::chrono::milliseconds stop_timeout,
                           const std::string& main_pid_path) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The child starts with the default disposition of SIGTERM, never this
  // process's handler: held until it is reset.
  sigset_t term, before;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &before);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "fake-systemd: exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(203);  // the manager's EXIT_EXEC
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  if (pid < 0) return std::nullopt;
  // SIGKILL once the stop timeout has passed since the stop.
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  bool killed = false;
  int status = 0;
  std::ofstream(main_pid_path, std::ios::trunc) << pid << "\n";
  const auto log = [](const std::string& line) {
    std::fprintf(stderr, "fake-systemd: %s\n", line.c_str());
  };
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (stopping && !kill_at) {
      kill_at = now + stop_timeout;
      // The journal says when a stop came before the program could take it.
      std::fprintf(stderr, "fake-systemd: stopping %s%s\n", args[0],
                   TakesSigterm(pid) ? "" : " (before it took SIGTERM in hand)");
      // KillMode=control-group: the main process and every other process of
      // the run at the same moment.
      ::kill(pid, SIGTERM);
      if (const size_t others = parvel::fakes::SignalGroup(SIGTERM, pid); others > 0) {
        log(fmt::format("sent SIGTERM to {} other process(es) of the unit", others));
      }
    }
    if (kill_at && now >= *kill_at && !killed) {
      std::fprintf(stderr, "fake-systemd: %s did not end within the stop timeout: SIGKILL\n",
                   args[0]);
      ::kill(pid, SIGKILL);
      parvel::fakes::SignalGroup(SIGKILL, pid);
      killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::error_code ec;
  fs::remove(main_pid_path, ec);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(stderr, "fake-systemd: %s ended with status %d\n", args[0], code);
  if (kill_at) {
    // What the stop's SIGTERM reached and is still ending.
    parvel::fakes::AwaitGroupEnd(*kill_at, log);
  } else {
    parvel::fakes::KillGroup(stop_timeout, log);
  }
  std::fprintf(stderr, "fake-systemd: the run's processes have ended\n");
  return code;
}

// A test that removed its state folder without stopping its units is gone:
// a timer of 900 s would otherwise outlive it for good.
bool Orphaned() { return ::access(StateDir().c_str(), F_OK) != 0 && errno == ENOENT; }

void SleepUnlessStopping(int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  auto next_check = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!stopping && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::chrono::steady_clock::now() >= next_check) {
      if (Orphaned()) stopping = 1;
      next_check += std::chrono::seconds(1);
    }
  }
}

bool Oneshot(const UnitFileText& service) {
  return service.Get("Service", "Type") == std::optional<std::string>("oneshot");
}

// The exit status of a oneshot service's last run started directly.
std::string ResultPath(const std::string& unit) { return StateDir() + "/" + unit + ".result"; }

// The supervisor's life: the service's runs, or the timer's.
[[noreturn]] void Supervise(const std::string& name, const UnitFileText& unit,
                            const std::optional<UnitFileText>& timer_service) {
  struct sigaction action {};
  action.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &action, nullptr);
  // A stop that came while the supervisor was being set up waited, blocked,
  // for the handler: it is taken now.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  // Orphans of a run are reparented here, so they stay in its group.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const UnitFileText& service = timer_service ? *timer_service : unit;
  const auto stop_timeout = StopTimeout(service);
  auto argv = parvel::fakes::ParseExecStart(service.Get("Service", "ExecStart").value_or(""));
  if (!argv) {
    std::fprintf(stderr, "fake-systemd: %s: %s\n", name.c_str(), argv.error().Text().c_str());
    ::_exit(1);
  }
  const std::vector<std::string> env = ServiceEnvironment(service);
  const std::string main_pid = MainPidPath(name);
  if (timer_service) {
    SleepUnlessStopping(Seconds(unit.Get("Timer", "OnActiveSec"), 0));
    const int every = Seconds(unit.Get("Timer", "OnUnitActiveSec"), 0);
    while (!stopping) {
      RunOnce(*argv, env, stop_timeout, main_pid);
      if (every <= 0) break;
      SleepUnlessStopping(every);
    }
    ::_exit(0);
  }
  if (Oneshot(unit)) {
    const std::optional<int> status = RunOnce(*argv, env, stop_timeout, main_pid);
    std::ofstream(ResultPath(name), std::ios::trunc) << (status ? *status : 203) << "\n";
    ::_exit(0);
  }
  if (stopping) {
    // The manager's journal notes a start that a stop cancelled.
    std::fprintf(stderr, "fake-systemd: stopped before %s ran\n", (*argv)[0].c_str());
    ::_exit(0);
  }
  const bool restart = unit.Get("Service", "Restart") == std::optional<std::string>("always");
  const int restart_sec = Seconds(unit.Get("Service", "RestartSec"), 0);
  while (!stopping) {
    if (!RunOnce(*argv, env, stop_timeout, main_pid) || !restart) break;
    SleepUnlessStopping(restart_sec);
  }
  ::_exit(0);
}

int Start(const std::string& name) {
  if (Masked(name)) return Fail(fmt::format("Failed to start {}: Unit {} is masked.", name, name));
  const auto path = FindUnit(name);
  if (!path) return Fail(fmt::format("Failed to start {}: Unit {} not found.", name, name), 5);
  if (RunningSupervisor(name)) return 0;
  const auto unit = ReadUnit(*path);
  if (!unit) return Fail(fmt::format("Failed to start {}: bad unit file", name));
  std::optional<UnitFileText> timer_service;
  if (name.ends_with(".timer")) {
    const std::string service = name.substr(0, name.size() - 6) + ".service";
    const auto service_path = FindUnit(service);
    if (!service_path || !(timer_service = ReadUnit(*service_path))) {
      return Fail(fmt::format("Failed to start {}: no {}", name, service), 5);
    }
  }
  const std::string log = StateDir() + "/" + name + ".log";
  std::error_code ec;
  fs::remove(ResultPath(name), ec);
  std::fflush(nullptr);
  const pid_t first = ::fork();
  if (first < 0) return Fail("fork failed");
  if (first == 0) {
    ::setsid();
    // A stop may follow this start at once: the supervisor holds its
    // SIGTERM until it can answer it, as the manager never loses a unit
    // that it has started.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    const pid_t supervisor = ::fork();
    if (supervisor != 0) {
      // A group of its own before it can be taken for an orphan of the
      // caller's: a unit started from another unit's run is not part of it.
      if (supervisor > 0 && !parvel::fakes::RecordGroupLeader(supervisor)) {
        ::kill(supervisor, SIGKILL);
        ::_exit(1);
      }
      if (supervisor > 0) std::ofstream(PidPath(name), std::ios::trunc) << supervisor << "\n";
      ::_exit(supervisor > 0 ? 0 : 1);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    Supervise(name, *unit, timer_service);
  }
  int status = 0;
  ::waitpid(first, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail("starting failed");
  if (timer_service || !Oneshot(*unit)) return 0;
  // A oneshot service is started once its run has ended, as the manager's
  // start job finishes.
  while (RunningSupervisor(name)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream result(ResultPath(name));
  int code = -1;
  if (result >> code && code == 0) return 0;
  return Fail(fmt::format("Job for {} failed because the control process exited with error code.",
                          name));
}

// The stop timeout of a unit's runs: a timer's are its service's.
std::chrono::milliseconds UnitStopTimeout(const std::string& name) {
  std::string service = name;
  if (name.ends_with(".timer")) service = name.substr(0, name.size() - 6) + ".service";
  const auto path = FindUnit(service);
  const auto unit = path ? ReadUnit(*path) : std::nullopt;
  return unit ? StopTimeout(*unit) : StopTimeout(UnitFileText());
}

int Stop(const std::string& name) {
  const auto pid = RunningSupervisor(name);
  if (pid) {
    ::kill(*pid, SIGTERM);
    // The supervisor ends the run within the stop timeout; a supervisor
    // that outlives it by far is stuck.
    const auto deadline =
        std::chrono::steady_clock::now() + UnitStopTimeout(name) + std::chrono::seconds(5);
    while (Running(*pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (Running(*pid)) ::kill(*pid, SIGKILL);
  }
  std::error_code ec;
  fs::remove(PidPath(name), ec);
  return 0;
}

// How long "show" takes to answer: the seconds in the state folder's file
// "show-delay" (a manager busy elsewhere), else none.
std::chrono::milliseconds ShowDelay() {
  std::ifstream in(StateDir() + "/show-delay");
  double seconds = 0;
  if (!(in >> seconds) || seconds <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The properties of a unit, in the manager's order: a unit no folder holds
// is "not-found" and inactive, with no ExecStart, as the manager answers
// (status 0) for any name.
std::vector<std::pair<std::string, std::string>> UnitProperties(const std::string& name) {
  std::string load = "not-found", exec_start;
  if (Masked(name)) {
    load = "masked";
  } else if (const auto path = FindUnit(name)) {
    const auto unit = ReadUnit(*path);
    load = unit ? "loaded" : "bad-setting";
    std::optional<std::vector<std::string>> argv;
    if (unit) {
      auto parsed = parvel::fakes::ParseExecStart(unit->Get("Service", "ExecStart").value_or(""));
      if (parsed) argv = std::move(*parsed);
    }
    if (argv) {
      std::string joined;
      for (const std::string& a : *argv) joined += (joined.empty() ? "" : " ") + a;
      exec_start = fmt::format(
          "{{ path={} ; argv[]={} ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; "
          "pid=0 ; code=(null) ; status=0/0 }}",
          (*argv)[0], joined);
    }
  }
  const bool active = RunningSupervisor(name).has_value();
  pid_t main_pid = 0;
  if (active) std::ifstream(MainPidPath(name)) >> main_pid;
  std::vector<std::pair<std::string, std::string>> props = {
      {"Id", name},
      {"MainPID", std::to_string(main_pid)},
      {"LoadState", load},
      {"ActiveState", active ? "active" : "inactive"},
  };
  if (!exec_start.empty()) props.emplace_back("ExecStart", exec_start);
  return props;
}

// "show UNIT [--property=A,B...]": NAME=value lines, only the properties
// asked for when some are.
int Show(const std::string& name, const std::vector<std::string>& wanted) {
  if (const auto delay = ShowDelay(); delay.count() > 0) std::this_thread::sleep_for(delay);
  for (const auto& [property, value] : UnitProperties(name)) {
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), property) != wanted.end()) {
      std::printf("%s=%s\n", property.c_str(), value.c_str());
    }
  }
  return 0;
}

int Enable(const std::string& name, bool now) {
  if (Masked(name))
    return Fail(fmt::format("Failed to enable unit: Unit file {} is masked.", name));
  const auto path = FindUnit(name);
  if (!path) {
    return Fail(fmt::format("Failed to enable unit: Unit file {} does not exist.", name));
  }
  const auto unit = ReadUnit(*path);
  if (!unit) return Fail(fmt::format("Failed to enable unit: bad unit file {}", *path));
  for (const std::string& targets : unit->All("Install", "WantedBy")) {
    std::istringstream words(targets);
    for (std::string target; words >> target;) {
      const std::string wants = UserUnitDir() + "/" + target + ".wants";
      std::error_code ec;
      fs::create_directories(wants, ec);
      fs::remove(wants + "/" + name, ec);
      fs::create_symlink(*path, wants + "/" + name, ec);
      if (ec) return Fail(fmt::format("Failed to enable unit: {}", ec.message()));
      std::printf("Created symlink %s/%s -> %s.\n", wants.c_str(), name.c_str(), path->c_str());
    }
  }
  return now ? Start(name) : 0;
}

bool Linked(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(UserUnitDir(), ec)) {
    if (entry.path().extension() == ".wants" && fs::is_symlink(entry.path() / name, ec))
      return true;
  }
  return false;
}

int Disable(const std::string& name, bool now) {
  if (!FindUnit(name) && !Linked(name)) {
    return Fail(fmt::format("Failed to disable unit: Unit file {} does not exist.", name));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(UserUnitDir(), ec)) {
    if (entry.path().extension() != ".wants") continue;
    if (fs::is_symlink(entry.path() / name, ec)) {
      fs::remove(entry.path() / name, ec);
      std::printf("Removed \"%s\".\n", (entry.path() / name).c_str());
    }
  }
  return now ? Stop(name) : 0;
}

void LogCall(int argc, char** argv) {
  std::error_code ec;
  fs::create_directories(StateDir(), ec);
  std::string line = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  std::ofstream(StateDir() + "/calls.log", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  LogCall(argc, argv);
  if (args.empty() || args[0] != "--user") return Fail("fake systemctl: only --user is served");
  args.erase(args.begin());
  if (args.empty()) return Fail("fake systemctl: no command");
  const std::string command = args[0];
  bool now = false;
  std::vector<std::string> units, properties;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--now") {
      now = true;
    } else if (args[i].starts_with("--property=")) {
      std::istringstream names(args[i].substr(11));
      for (std::string property; std::getline(names, property, ',');) {
        properties.push_back(property);
      }
    } else if (args[i].starts_with("-")) {
      return Fail(fmt::format("fake systemctl: option {} is not served", args[i]));
    } else {
      units.push_back(args[i]);
    }
  }
  if (command == "daemon-reload") return units.empty() ? 0 : Fail("Too many arguments.");
  if (units.empty()) return Fail(fmt::format("Too few arguments."));
  int status = 0;
  for (const std::string& unit : units) {
    int one = 0;
    if (command == "enable") {
      one = Enable(unit, now);
    } else if (command == "disable") {
      one = Disable(unit, now);
    } else if (command == "start") {
      one = Start(unit);
    } else if (command == "stop") {
      one = Stop(unit);
    } else if (command == "show") {
      one = Show(unit, properties);
    } else if (command == "is-active") {
      const bool active = RunningSupervisor(unit).has_value();
      std::printf("%s\n", active ? "active" : "inactive");
      one = active ? 0 : 3;
    } else if (command == "is-enabled") {
      const char* state = Masked(unit) ? "masked" : Linked(unit) ? "enabled" : "disabled";
      std::printf("%s\n", state);
      one = std::strcmp(state, "enabled") == 0 ? 0 : 1;
    } else {
      return Fail(fmt::format("fake systemctl: command {} is not served", command));
    }
    if (one != 0 && status == 0) status = one;
  }
  return status;
}
