/*
 * Runs the tray's watch over a prepared update on one executor. Start builds the resume
 * coordinator and the event sources; every trigger goes through RequestEvaluation, which posts one
 * guarded Evaluate. Evaluate remakes sources, tries to accept an exit offer and otherwise updates
 * the coordinator, which calls Resume for the asynchronous checks and then StartWorker. watching_
 * and shutting_down_ make late answers do nothing.
 */
#include "app/shell/resume/prepared_update_watch.h"

namespace parvel::app::shell {

PreparedUpdateWatch::PreparedUpdateWatch(Executor& executor, PreparedUpdateWatchPorts ports)
    : executor_(executor), ports_(std::move(ports)) {}

PreparedUpdateWatch::~PreparedUpdateWatch() {
  event_.Cancel();
  busy_retry_.Cancel();
  sources_.clear();
}

bool PreparedUpdateWatch::Idle() const {
  return !shutting_down_ && ports_.holds_tray_lock() && ports_.idle();
}

void PreparedUpdateWatch::Start() {
  if (shutting_down_) return;
  // Stop comes first, so a restart bumps watching_ and drops the old coordinator, sources and
  // tasks; checks begun before it then start nothing.
  Stop();
  coordinator_ = std::make_unique<BackgroundUpdateResumeCoordinator>(
      executor_, [this] { return ports_.pending(); }, [this] { return Idle(); },
      [this](std::function<void()> done) { Resume(std::move(done)); });
  ObserveSources();
  last_preference_ = ports_.updates_enabled();
  last_manual_install_ = ports_.manual_install_marker();
  RequestEvaluation();
}

void PreparedUpdateWatch::ObserveSources() {
  sources_ = ports_.observe(lifetime_.Guard([this] { RequestEvaluation(); }));
}

void PreparedUpdateWatch::RequestEvaluation() {
  // event_pending_ folds repeat requests: three calls before the task runs give one Evaluate.
  if (shutting_down_ || !coordinator_ || event_pending_) return;
  event_pending_ = true;
  // A task of its own: the events of this turn settle first.
  event_ = executor_.Post(lifetime_.Guard([this] {
    event_pending_ = false;
    // Cleared before Evaluate, so a request made during the evaluation can post a new task.
    event_ = TaskHandle();
    if (shutting_down_ || !coordinator_) return;
    Evaluate();
  }));
}

void PreparedUpdateWatch::SettingsChanged() {
  if (!coordinator_) return;
  const bool preference = ports_.updates_enabled();
  std::optional<std::string> marker = ports_.manual_install_marker();
  if (last_preference_ == preference && last_manual_install_ == marker) return;
  last_preference_ = preference;
  last_manual_install_ = std::move(marker);
  RequestEvaluation();
}

void PreparedUpdateWatch::OnboardingChanged(bool interacting) {
  if (!coordinator_) return;
  if (last_interaction_ == interacting) return;
  last_interaction_ = interacting;
  RequestEvaluation();
}

void PreparedUpdateWatch::Evaluate() {
  bool cancelled = false;
  // Once any source reports cancelled, all of them are dropped and made again together.
  for (const auto& source : sources_) cancelled = cancelled || source->Cancelled();
  if (cancelled) sources_.clear();
  // Sources are also remade when none exist, for example when observe returned none, but only
  // while updates are on.
  if (sources_.empty() && ports_.updates_enabled()) ObserveSources();
  const bool pending = ports_.pending();
  ports_.on_evaluated(true, static_cast<int>(sources_.size()), pending, Idle());
  if (AcceptHandoff()) return QuitForHandoff("offer");
  coordinator_->Update();
}

bool PreparedUpdateWatch::AcceptHandoff() {
  using update_transaction::TrayExitStep;
  if (shutting_down_ || !ports_.holds_tray_lock() || !ports_.idle()) return false;
  const TrayExitStep step = ports_.accept_tray_exit(ports_.idle);
  // Only one retry is kept: a busy answer while one is scheduled adds nothing, and the retry runs
  // kBusyRetry (50 ms) later as a fresh evaluation.
  if (step == TrayExitStep::kBusy && !busy_retry_.Active()) {
    busy_retry_ = executor_.Schedule(kBusyRetry, lifetime_.Guard([this] {
      busy_retry_ = TaskHandle();
      RequestEvaluation();
    }));
  }
  return step == TrayExitStep::kDone;
}

void PreparedUpdateWatch::QuitForHandoff(std::string_view via) {
  // Set before Stop so nothing starts again, even if Start is called later.
  shutting_down_ = true;
  Stop();
  ports_.quit(via);
}

void PreparedUpdateWatch::Resume(std::function<void()> done) {
  if (!Idle()) return done();
  if (AcceptHandoff()) {
    QuitForHandoff("offer");
    return done();
  }
  // watching_ is captured now; if Stop or Start ran before the answer, the counts differ and done
  // is called without starting a worker.
  ports_.check_resume(lifetime_.Bind([this, done, watching = watching_](bool ready) {
    // The checks took their time: the tray may have become busy, begun to
    // quit or stopped watching meanwhile, and the update may be gone.
    if (!ready || watching != watching_ || !Idle() || !ports_.pending()) return done();
    StartWorker(done);
  }));
}

void PreparedUpdateWatch::StartWorker(std::function<void()> done) {
  ResumeEvents events;
  events.started = lifetime_.Bind(
      [this](int64_t pid) { ports_.on_resume("started", pid, std::nullopt); });
  events.handoff = lifetime_.Guard([this] {
    ports_.on_resume("handoff", std::nullopt, std::nullopt);
    if (AcceptHandoff()) QuitForHandoff("handoff");
  });
  events.ignored =
      lifetime_.Guard([this] { ports_.on_resume("ignored", std::nullopt, std::nullopt); });
  events.ended = lifetime_.Bind([this, done](int32_t status) {
    ports_.on_resume("ended", std::nullopt, status);
    // Dropped in a turn of its own: the run is calling.
    executor_.Post(lifetime_.Guard([this] { run_.reset(); }));
    done();
  });
  run_ = ports_.resume(std::move(events));
  // A worker that failed to start reports nothing, so done is called here to free the
  // coordinator's attempt.
  if (!run_) done();
}

void PreparedUpdateWatch::Stop() {
  ++watching_;
  event_.Cancel();
  event_ = TaskHandle();
  busy_retry_.Cancel();
  busy_retry_ = TaskHandle();
  event_pending_ = false;
  if (coordinator_) coordinator_->Stop();
  coordinator_.reset();
  sources_.clear();
}

void PreparedUpdateWatch::ShutDown() {
  shutting_down_ = true;
  Stop();
}

}  // namespace parvel::app::shell
