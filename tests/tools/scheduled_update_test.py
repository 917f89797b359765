#!/usr/bin/env python3
"""The scheduled background update from outside, as the updater timer runs
it: a private HOME with the release tool's installed copy (1.0.5) in
~/Applications, its service agent registered and running under the stand-in
systemctl, the updater agent enabled, Worker.app made by the worker tool,
and a newer release served on loopback. Every run is the installed app with
"--parvel-background-update".

Run as a user other than root (the update locks refuse the superuser), with
access to /dev/fuse (the release image is attached with squashfuse):
    python3 scheduled_update_test.py TOOL STAGE_HOME_APP CODESIGN KEY_DIR \
        LAUNCH_AGENTS STAND_IN_FOLDER RELEASE RELEASE_SERVER IPC_PROBE
The shared set-up (keys, HOME, stand-in, signing) is the service hand-over
test's.
"""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import service_handover_test as handover

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import tray_e2e_test as tray_e2e  # noqa: E402

APP = handover.APP
SERVICE_EXE = handover.SERVICE_EXE
IPC_PROBE = None

DOWNLOADED = "Download complete; verifying the update signature and application\u2026"
STAGED = "Update downloaded and verified; ready to install when Parvel is idle or closed"
PENDING = ("A prepared update is pending; resuming installation or recovery instead of "
           "requesting the update feed again")
PREPARING = ("Installing update\u2026 Preparing the Background Service for application "
             "replacement")
REPLACED = ("Application replaced; checking startup readiness before completing "
            "installation\u2026")
DEFERRED = "Installation postponed; the current application was kept"
COMMITTED = "Update installed successfully; Parvel is ready to use"
ROLLED_BACK = "Update could not start successfully; the previous version has been restored"
NO_UPDATE = "Update check complete; no eligible automatic update to download"
WAITING_FOR_IDLE = "Waiting for Parvel to be idle before installing the downloaded update"
TRAY_HOLDS_ON = ("Installation is waiting for Parvel to close or become idle; the update is "
                 "still prepared")
CANCELLED = "Automatic update could not complete: The update was cancelled."
SKIPPED = ("Skipping this update because it previously failed to start; waiting for a "
           "different build")
NO_CONTROL_PLANE = ("The downloaded update will not be installed: the app's service agent names "
                    "no control plane")
MENU_ENTRY = ".local/share/applications/com.parvel.app.desktop"


def tree(root):
    """Every entry below root: path -> (type, mode, bytes digest or link target)."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            rel = os.path.relpath(path, root)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                found[rel] = ("link", mode, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                found[rel] = ("dir", mode, None)
            else:
                with open(path, "rb") as f:
                    found[rel] = ("file", mode, hashlib.sha256(f.read()).hexdigest())
    return found


def handover_journal(home):
    try:
        with open(os.path.join(home, ".local/state/fake-systemd",
                               "com.parvel.app.agent.service.log")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class ScheduledUpdate(handover.Handover):
    # The version offered, and whether its service ends at once.
    VERSION = "1.0.6"
    BROKEN_SERVICE = False

    def install(self):
        releases = os.path.join(self.dir, "releases")
        self.old_release = os.path.join(releases, "old")
        self.release_dir = os.path.join(releases, "offered")
        site = os.path.join(self.release_dir, "site")
        os.makedirs(site)
        self.requests = os.path.join(self.dir, "requests.log")
        server = subprocess.Popen([handover.SERVER, "--site", site, "--log", self.requests],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.terminate(), server.wait()))
        self.origin = server.stdout.readline().strip()

        source = os.path.join(self.dir, "source", APP)
        shutil.copytree(handover.STAGE_APP, source, symlinks=True)
        self.sign_app(source)
        self.make_release(source, "1.0.6", self.old_release if self.BROKEN_SERVICE
                          else self.release_dir)
        if self.BROKEN_SERVICE:
            broken = os.path.join(self.dir, "broken", APP)
            shutil.copytree(handover.STAGE_APP, broken, symlinks=True)
            exe = os.path.join(broken, SERVICE_EXE)
            os.unlink(exe)
            shutil.copy("/bin/true", exe)
            self.sign_app(broken)
            self.make_release(broken, self.VERSION, self.release_dir)
            installed_from = self.old_release
        else:
            installed_from = self.release_dir
        with open(os.path.join(self.release_dir, "release.json")) as f:
            self.release = json.load(f)
        shutil.copytree(os.path.join(installed_from, "installed", APP), self.installed,
                        symlinks=True)

    def make_release(self, source, version, out, *more):
        os.makedirs(out, exist_ok=True)
        made = subprocess.run([handover.RELEASE, "make", "--from", source, "--version", version,
                               "--out", out, "--origin", self.origin, "--key-dir", self.keys,
                               "--control-plane", handover.CONTROL_PLANE, *more],
                              capture_output=True, text=True, timeout=600 * handover.SCALE)
        self.assertEqual(made.returncode, 0, made.stderr)

    def setUp(self):
        if not os.access("/dev/fuse", os.R_OK | os.W_OK):
            self.skipTest("the release image needs /dev/fuse")
        super().setUp()
        # Worker.app is the installed app's own private copy.
        shutil.rmtree(self.worker)
        made = self.run_tool(handover.TOOL, "prepare-worker")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.old_tree = tree(self.installed)
        for args in (["register", self.installed], ["register", "--updater", self.installed]):
            done = self.run_tool(handover.LAUNCH_AGENTS, *args, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
        handover.await_true("the service to run", lambda: self.services())
        self.addCleanup(self.run_tool, handover.LAUNCH_AGENTS, "unregister", "--updater",
                        self.installed)

    # --- helpers

    def scheduled_run(self, kill_at=None, timeout=300, sig=signal.SIGKILL):
        """One run of the timer's command; with kill_at, sent sig when it
        logs that text. Its exit status (None when SIGKILLed) and its log."""
        proc = subprocess.Popen([os.path.join(self.installed, "Contents/MacOS/Parvel"),
                                 "--parvel-background-update"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        lines = []
        killed = threading.Event()

        def read():
            for line in proc.stderr:
                lines.append(line)
                if kill_at and not killed.is_set() and line.rstrip("\n").endswith(kill_at):
                    # The worker runs under the timer's process id.
                    os.kill(proc.pid, sig)
                    killed.set()

        reader = threading.Thread(target=read)
        reader.start()
        try:
            code = proc.wait(timeout=timeout * handover.SCALE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            reader.join()
            proc.stderr.close()
        log = "".join(lines)
        if kill_at and sig != signal.SIGKILL:
            self.assertTrue(killed.is_set(), "never logged %r:\n%s" % (kill_at, self.why(log)))
            return code, log
        if kill_at:
            self.assertTrue(killed.is_set(), "never logged %r:\n%s" % (kill_at, self.why(log)))
            # The service manager would take the run's children along; here
            # they finish on their own before the next wake.
            handover.await_true("the killed run's children to end",
                                lambda: not self.update_children(), 90)
            return None, log
        return code, log

    def update_children(self):
        """Processes of this test's apps still running an update step."""
        return [pid for pid, args in handover.processes_of().items()
                if args and args[0].startswith(self.home) and (
                    "--parvel-update-service" in args or "--check-updates" in args)]

    def why(self, log):
        """A run's log and what the stand-in service manager saw, for
        failure messages."""
        return "%s\n-- systemctl calls:\n%s\n-- the service's journal:\n%s" % (
            log, "\n".join(self.calls()), handover_journal(self.home))

    def offered_tree(self):
        """The payload app of the offered image, unpacked."""
        out = os.path.join(self.dir, "payload")
        if not os.path.exists(out):
            site = os.path.join(self.release_dir, "site")
            image = site + self.release["url"].split(self.origin, 1)[1]
            subprocess.run(["unsquashfs", "-q", "-n", "-d", out, image], check=True,
                           capture_output=True)
        return tree(os.path.join(out, "Payload", APP))

    def assertWholeBuild(self, what):
        now = tree(self.installed)
        self.assertTrue(now == self.old_tree or now == self.offered_tree(),
                        "%s: the installed app is a mix of builds" % what)
        return now == self.old_tree

    def agent_version(self):
        """The running service's version, once it answers status.get (a
        tray's first start registers it once more)."""
        probe = os.path.join(self.dir, "probe")
        if not os.path.exists(probe):
            shutil.copy2(IPC_PROBE, probe)
            self.sign(self.keys, probe, "com.parvel.app")
        answers = []

        def answered():
            answers.append(self.run_tool(probe, "status.get", "{}", timeout=60))
            return answers[-1].returncode == 0
        try:
            handover.await_true("the service to answer", answered, 60)
        except AssertionError:
            self.fail("%s\n%s" % (answers[-1].stderr, handover_journal(self.home)))
        return json.loads(answers[-1].stdout)["agent_version"]

    def images_fetched(self):
        try:
            with open(self.requests) as f:
                return sum(1 for line in f if ".dmg" in line)
        except FileNotFoundError:
            return 0

    def outcome(self):
        return self.defaults().get("Parvel.backgroundUpdates.lastOutcome.dev")


class InstallTest(ScheduledUpdate):
    def test_kills_at_every_step_leave_one_whole_build_and_the_last_run_commits(self):
        _, log = self.scheduled_run(kill_at=DOWNLOADED)
        self.assertTrue(self.assertWholeBuild("killed while verifying"), log)

        _, log = self.scheduled_run(kill_at=STAGED)
        self.assertWholeBuild("killed once staged")

        _, log = self.scheduled_run(kill_at=PREPARING)
        self.assertIn(PENDING, log)
        self.assertWholeBuild("killed while stopping the service")

        code, log = self.scheduled_run()
        self.assertEqual(code, 1, self.why(log))
        self.assertIn(DEFERRED, log)
        self.assertTrue(self.assertWholeBuild("deferred"))
        handover.await_true("the service to answer", lambda: self.services(), 60)
        self.assertEqual(self.agent_version(), "1.0.5")

        _, log = self.scheduled_run(kill_at=REPLACED)
        self.assertWholeBuild("killed while checking readiness")

        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertTrue(log.rstrip("\n").endswith(COMMITTED), self.why(log))
        self.assertEqual(tree(self.installed), self.offered_tree())
        self.assertEqual(tree(os.path.join(self.state, "Previous.app")), self.old_tree)
        for name in ("transaction.json", "Candidate.app", "Incoming.app"):
            self.assertFalse(os.path.lexists(os.path.join(self.state, name)), name)
        self.assertEqual(self.agent_version(), "1.0.6")
        values = self.defaults()
        self.assertEqual(values.get("Parvel.backgroundUpdates.lastOutcome.dev"), "committed")
        self.assertIn("Parvel.backgroundUpdates.lastCheck.dev", values)
        self.assertEqual(values.get("Parvel.backgroundAgent.registrationVersion"), "1.0.6")

        fetched = self.images_fetched()
        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertIn(NO_UPDATE, log)
        self.assertEqual(self.images_fetched(), fetched)


class RunningTrayTest(ScheduledUpdate):
    def start_tray(self, **more):
        """The installed app's tray, offscreen, with the variables more,
        once the updater sees it and its start-up registration (which holds
        Schedule.lock) has ended."""
        trace = os.path.join(self.dir, "tray-trace.jsonl")
        # A desktop variable the updater itself does not have (one that an
        # offscreen tray never uses).
        self.xauthority = os.path.join(self.dir, "tray.Xauthority")
        env = {k: v for k, v in self.env.items() if k not in handover.DISPLAY_VARIABLES}
        tray = subprocess.Popen([os.path.join(self.installed, "Contents/MacOS/Parvel")],
                                env=dict(env, PARVEL_UI_TRACE_FILE=trace,
                                         XAUTHORITY=self.xauthority, **more),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (tray.kill(), tray.wait()))
        handover.await_true("the tray to run",
                            lambda: self.run_tool(handover.TOOL, "trays").stdout.split()
                            == [str(tray.pid)], 60)

        def registered():
            try:
                with open(trace) as f:
                    return any('"event":"update_registration"' in line for line in f)
            except FileNotFoundError:
                return False
        handover.await_true("the tray's registration", registered, 60)
        return tray

    def test_an_accepting_tray_quits_and_comes_back_on_the_new_build(self):
        tray = self.start_tray()
        result = {}
        run = threading.Thread(target=lambda: result.update(zip(("code", "log"),
                                                                 self.scheduled_run())))
        run.start()
        self.addCleanup(run.join)
        # The tray's watcher: it accepts the offer while the worker waits,
        # and quits within the 10 s.
        handover.await_true("the exit offer to be accepted",
                            lambda: self.run_tool(handover.TOOL, "accept-exit").stdout.strip()
                            == "true", 120)
        with open(os.path.join(self.state, "transaction.json")) as f:
            token = json.load(f)["trayOffer"]
        tray.terminate()
        tray.wait()
        run.join()
        self.assertEqual(result["code"], 0, self.why(result["log"]))
        self.assertTrue(result["log"].rstrip("\n").endswith(COMMITTED), self.why(result["log"]))
        self.assertEqual(tree(self.installed), self.offered_tree())

        relaunched = [pid for pid, args in handover.processes_of(
            os.path.join(self.installed, "Contents/MacOS/Parvel")).items()
            if args[1:] == ["--parvel-background-relaunch", token]]
        self.assertEqual(len(relaunched), 1, relaunched)
        with open(os.path.join(self.state, "tray-ready.json")) as f:
            self.assertEqual(json.load(f), {"token": token, "build": self.release["identity"],
                                            "pid": relaunched[0]})
        # On the desktop of the tray that quit.
        with open("/proc/%d/environ" % relaunched[0], "rb") as f:
            self.assertIn(b"XAUTHORITY=" + self.xauthority.encode(), f.read().split(b"\0"))
        self.assertEqual(self.outcome(), "committed")
        os.kill(relaunched[0], signal.SIGKILL)

    def quit_on_acceptance(self, tray):
        """Accepts the exit offer for the tray once it is made, as the
        tray's watcher does; the tray's environment as it was started, and
        the token of the accepted offer."""
        with open("/proc/%d/environ" % tray.pid, "rb") as f:
            environment = f.read()
        handover.await_true("the exit offer to be accepted",
                            lambda: self.run_tool(handover.TOOL, "accept-exit").stdout.strip()
                            == "true", 120)
        with open(os.path.join(self.state, "transaction.json")) as f:
            token = json.load(f)["trayOffer"]
        return environment, token

    def assertRelaunched(self, token, environment, log=""):
        """The one tray relaunched with token runs the offered build,
        acknowledged, with exactly environment; its pid. log explains a
        failure."""
        self.assertEqual(tree(self.installed), self.offered_tree())
        relaunched = [pid for pid, args in handover.processes_of(
            os.path.join(self.installed, "Contents/MacOS/Parvel")).items()
            if args[1:] == ["--parvel-background-relaunch", token]]
        self.assertEqual(len(relaunched), 1, self.why(log))
        self.addCleanup(os.kill, relaunched[0], signal.SIGKILL)
        with open(os.path.join(self.state, "tray-ready.json")) as f:
            self.assertEqual(json.load(f), {"token": token, "build": self.release["identity"],
                                            "pid": relaunched[0]})
        with open("/proc/%d/environ" % relaunched[0], "rb") as f:
            self.assertEqual(f.read(), environment)
        self.assertFalse(os.path.lexists(os.path.join(self.state, "tray-environment")))
        self.assertEqual(self.kept_environments(), [])
        return relaunched[0]

    def kept_environments(self):
        """The tray environments kept in the session's runtime folder."""
        folder = os.path.join(self.runtime, "parvel")
        return [os.path.join(folder, n) for n in os.listdir(folder)
                if n.startswith("tray-environment")] if os.path.isdir(folder) else []

    def files_holding(self, root, data):
        """The files below root whose bytes hold data."""
        found = []
        for dirpath, _, filenames in os.walk(root):
            for name in filenames:
                path = os.path.join(dirpath, name)
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                try:
                    with open(path, "rb") as f:
                        if data in f.read():
                            found.append(path)
                except OSError:
                    pass
        return found

    def test_a_tray_relaunched_under_the_timers_unit_outlives_the_unit(self):
        """The timer's command as the updater's oneshot unit: once its main
        process has exited, the stand-in ends what is left of the unit's
        group, as the service manager does."""
        tray = self.start_tray(BROWSER="parvel-test-browser")
        env = dict(self.env, PARVEL_FAKE_SYSTEMD_DEFAULT_TIMEOUT_STOP_SEC=str(5 * handover.SCALE))
        # The unit's processes get the manager's environment.
        with open(os.path.join(self.home, ".config/environment.d/parvel.conf"), "a") as f:
            f.write("PARVEL_RELEASE_TEST_ORIGIN=%s\n" % self.origin)
        unit = "com.parvel.app.updater.service"
        result = {}
        run = threading.Thread(target=lambda: result.update(started=subprocess.run(
            [os.path.join(handover.STAND_IN, "systemctl"), "--user", "start", unit], env=env,
            capture_output=True, text=True, timeout=300 * handover.SCALE)))
        run.start()
        self.addCleanup(run.join)
        environment, token = self.quit_on_acceptance(tray)
        tray.terminate()
        tray.wait()
        run.join()
        with open(os.path.join(self.home, ".local/state/fake-systemd", unit + ".log")) as f:
            log = f.read()
        self.assertEqual(result["started"].returncode, 0, result["started"].stderr + self.why(log))
        self.assertIn(COMMITTED, log)
        # The unit's start has ended: its main process exited, and whatever
        # was left of its group has been ended.
        self.assertIn("fake-systemd: the run's processes have ended", log)
        pid = self.assertRelaunched(token, environment, log)
        self.assertIn(b"BROWSER=parvel-test-browser", environment.split(b"\0"))
        os.kill(pid, 0)
        self.assertEqual(self.outcome(), "committed")

    def test_a_rerun_after_a_killed_run_relaunches_the_tray_that_quit(self):
        tray = self.start_tray(BROWSER="parvel-test-browser")
        proc = subprocess.Popen([os.path.join(self.installed, "Contents/MacOS/Parvel"),
                                 "--parvel-background-update"], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        environment, token = self.quit_on_acceptance(tray)
        # Killed right after the tray accepted, before it saw the tray quit.
        proc.kill()
        proc.wait()
        tray.terminate()
        tray.wait()
        handover.await_true("the killed run's children to end",
                            lambda: not self.update_children(), 90)

        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertTrue(log.rstrip("\n").endswith(COMMITTED), self.why(log))
        self.assertNotIn("Parvel was not reopened", log)
        self.assertRelaunched(token, environment, log)
        self.assertIn(b"BROWSER=parvel-test-browser", environment.split(b"\0"))

    def test_a_running_tray_is_waited_for_and_a_stop_cancels_the_wait(self):
        # A secret the developer exported, in the tray's environment.
        canary = "parvel-canary-" + os.urandom(16).hex()
        tray = self.start_tray(PARVEL_CANARY=canary)

        # Stopped by the service manager while it waits for the tray.
        code, log = self.scheduled_run(kill_at=WAITING_FOR_IDLE, sig=signal.SIGTERM)
        self.assertEqual(code, 1, self.why(log))
        self.assertIn(CANCELLED, log)
        self.assertEqual(self.outcome(), "failed")
        self.assertEqual(tree(self.installed), self.old_tree)
        with open(os.path.join(self.state, "transaction.json")) as f:
            journal = json.load(f)
        # Still prepared, the tray's exit offer open until it expires.
        self.assertEqual(journal["phase"], "staged")
        self.assertIn("offerExpires", journal)
        lock = self.run_tool(handover.TOOL, "lock", "Schedule.lock")
        self.assertEqual(lock.stdout.strip(), "acquired", lock.stderr)

        # A tray that does not quit within 10 s keeps Tray.lock and the
        # update prepared.
        started = time.monotonic()
        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertIn(TRAY_HOLDS_ON, log)
        self.assertGreaterEqual(time.monotonic() - started, 10)
        self.assertEqual(tree(self.installed), self.old_tree)

        # The offer open, the tray's environment is kept for it in the
        # session's runtime folder only (0700, the record 0600): nothing on
        # the disk holds its secret.
        kept = self.kept_environments()
        self.assertEqual(len(kept), 1, kept)
        self.assertEqual(stat.S_IMODE(os.lstat(os.path.dirname(kept[0])).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.lstat(kept[0]).st_mode), 0o600)
        self.assertEqual(self.files_holding(self.runtime, canary.encode()), kept)
        self.assertEqual(self.files_holding(self.home, canary.encode()), [])

        tray.kill()
        tray.wait()
        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertIn(COMMITTED, log)
        self.assertEqual(tree(self.installed), self.offered_tree())


class IdleTrayTest(ScheduledUpdate):
    """Runs of the timer's command, one update after the other, against a
    tray idle on a desktop (Xvfb with a tray host): each run's offer is
    taken at once, and the tray each run relaunches takes the next one. A
    release that its own service commands would refuse comes first, and
    is never offered."""
    RUNS = 20

    def test_an_idle_tray_takes_every_offer_at_once(self):
        procs = []
        self.addCleanup(lambda: [(p.kill(), p.wait()) for p in reversed(procs)])
        desktop = tray_e2e.Desktop(self.dir, procs)
        desktop.start()
        trace_file = os.path.join(self.dir, "trace.jsonl")
        trace = tray_e2e.Trace(trace_file)
        # The timer's environment: no desktop of its own; the relaunched
        # tray gets the desktop of the tray that quit.
        run_env = {k: v for k, v in self.env.items()
                   if k not in handover.DISPLAY_VARIABLES and k != "QT_QPA_PLATFORM"}
        run_env["PARVEL_UI_TRACE_FILE"] = trace_file
        tray_env = dict(run_env, DISPLAY=desktop.display)

        # The releases after the first, made one by one while the runs go,
        # after one (of the first's version) whose service names no control
        # plane.
        source = os.path.join(self.dir, "source", APP)
        versions = ["1.0.%d" % (6 + i) for i in range(self.RUNS)]
        made = {versions[0]: threading.Event()}
        made[versions[0]].set()
        for version in ["refused"] + versions[1:]:
            made[version] = threading.Event()
        stop = threading.Event()
        failed = {}

        def make_releases():
            for version in ["refused"] + versions[1:]:
                if stop.is_set():
                    return
                try:
                    if version == "refused":
                        self.make_release(source, versions[0],
                                          os.path.join(self.dir, "releases", version),
                                          "--defect", "no-control-plane")
                    else:
                        self.make_release(source, version,
                                          os.path.join(self.dir, "releases", version))
                except Exception as e:  # reported by the run that needs it
                    failed[version] = e
                made[version].set()
        maker = threading.Thread(target=make_releases)
        maker.start()
        self.addCleanup(lambda: (stop.set(), maker.join()))

        with open(os.path.join(self.dir, "tray.log"), "ab") as log:
            procs.append(subprocess.Popen(
                [os.path.join(self.installed, "Contents/MacOS/Parvel")], env=tray_env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log))
        # Opened by hand, the tray shows its popover: closed, it is idle.
        handover.await_true("the popover", lambda: (trace.last("popover") or {}).get("visible"),
                            60)
        desktop.click(trace.last("popover")["icon"], 1)
        handover.await_true("the popover to close", lambda: not trace.last("popover")["visible"])

        def events(name, since, **fields):
            """The indices of the events so named from since on."""
            return [i for i, e in enumerate(trace.events())
                    if i >= since and tray_e2e.is_event(name, **fields)(e)]

        site = os.path.join(self.release_dir, "site")
        self.refused_release_is_never_offered(run_env, trace, site, made, failed)
        since = 0
        delays = []
        for number, version in enumerate(versions, 1):
            what = "run %d (%s)" % (number, version)
            # The tray (the first one, or the one the last run
            # relaunched) watches the prepared update and is idle.
            handover.await_true("the tray to watch, idle", lambda: events(
                "prepared_update", since, idle=True), 60)
            self.assertTrue(made[version].wait(600 * handover.SCALE), what)
            self.assertNotIn(version, failed, what)
            if number > 1:
                shutil.copytree(os.path.join(self.dir, "releases", version, "site"), site,
                                dirs_exist_ok=True)
            exits = len(events("tray_exit", 0))
            code, log, waited, taken = self.run_against_tray(run_env, trace, exits)
            self.assertIsNotNone(waited, what + "\n" + self.why(log))
            self.assertIsNotNone(taken, what + ": the tray never took the offer\n" + self.why(log))
            delays.append(taken - waited)
            self.assertLess(taken - waited, 1.0 * handover.SCALE, what + "\n" + self.why(log))
            self.assertNotIn(TRAY_HOLDS_ON, log, what)
            self.assertEqual(code, 0, what + "\n" + self.why(log))
            self.assertTrue(log.rstrip("\n").endswith(COMMITTED), what + "\n" + self.why(log))
            handover.await_true("the relaunched tray", lambda: events(
                "relaunch", since, phase="opened"), 60)
            since = events("relaunch", since, phase="opened")[0] + 1
        sys.stderr.write("offers taken after %.3f s at most (%.3f s on average)\n"
                         % (max(delays), sum(delays) / len(delays)))

    def refused_release_is_never_offered(self, run_env, trace, site, made, failed):
        """A release whose service names no control plane, offered by the
        timer's command: it is discarded before the hand-over, naming why,
        and the installation, its service, the idle tray and the menu
        entry stay as they were."""
        handover.await_true("the tray to watch, idle", lambda: any(
            tray_e2e.is_event("prepared_update", idle=True)(e) for e in trace.events()), 60)
        self.assertTrue(made["refused"].wait(600 * handover.SCALE))
        self.assertNotIn("refused", failed)
        good = os.path.join(self.dir, "releases", "first-site")
        shutil.copytree(site, good)
        shutil.copytree(os.path.join(self.dir, "releases", "refused", "site"), site,
                        dirs_exist_ok=True)
        exits = len([e for e in trace.events() if e["event"] == "tray_exit"])
        code, log, waited, taken = self.run_against_tray(run_env, trace, exits)
        self.assertEqual(code, 1, self.why(log))
        self.assertIn(NO_CONTROL_PLANE, log)
        self.assertIsNone(waited, self.why(log))
        self.assertIsNone(taken, self.why(log))
        self.assertEqual(self.outcome(), "failed")
        self.assertEqual(tree(self.installed), self.old_tree)
        self.assertEqual(self.agent_version(), "1.0.5")
        self.assertEqual(len(handover.processes_of(
            os.path.join(self.installed, "Contents/MacOS/Parvel"))), 1)
        self.assertTrue(os.path.isfile(os.path.join(self.home, MENU_ENTRY)))
        self.assertFalse(os.path.lexists(os.path.join(self.state, "transaction.json")))
        shutil.copytree(good, site, dirs_exist_ok=True)

    def run_against_tray(self, env, trace, exits_before):
        """One run of the timer's command; its exit status, its log, and the
        times it logged WAITING_FOR_IDLE and the tray quit for its offer."""
        proc = subprocess.Popen([os.path.join(self.installed, "Contents/MacOS/Parvel"),
                                 "--parvel-background-update"], env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        lines = []
        waited = threading.Event()
        times = {}

        def read():
            for line in proc.stderr:
                lines.append(line)
                if line.rstrip("\n").endswith(WAITING_FOR_IDLE):
                    times["waited"] = time.monotonic()
                    waited.set()
        reader = threading.Thread(target=read)
        reader.start()
        try:
            deadline = time.monotonic() + 120 * handover.SCALE
            while proc.poll() is None and time.monotonic() < deadline and "taken" not in times:
                if len([e for e in trace.events() if e["event"] == "tray_exit"]) > exits_before:
                    times["taken"] = time.monotonic()
                else:
                    time.sleep(0.01)
            code = proc.wait(timeout=300 * handover.SCALE)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            reader.join()
            proc.stderr.close()
        return code, "".join(lines), times.get("waited"), times.get("taken")


class RollBackTest(ScheduledUpdate):
    VERSION = "1.0.7"
    BROKEN_SERVICE = True

    def test_a_build_whose_service_never_answers_is_rolled_back_and_skipped(self):
        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertIn(ROLLED_BACK, log)
        self.assertEqual(self.outcome(), "rolledBack")
        with open(os.path.join(self.state, "failed-build.json")) as f:
            self.assertEqual(json.load(f), self.release["identity"])
        self.assertEqual(tree(self.installed), self.old_tree)
        handover.await_true("the service to answer", lambda: self.services(), 60)
        self.assertEqual(self.agent_version(), "1.0.5")

        code, log = self.scheduled_run()
        self.assertEqual(code, 0, self.why(log))
        self.assertIn(SKIPPED, log)
        self.assertEqual(tree(self.installed), self.old_tree)


def main():
    return handover.main(lambda path: globals().update(IPC_PROBE=path))


if __name__ == "__main__":
    sys.exit(main())
