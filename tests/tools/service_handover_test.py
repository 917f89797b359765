#!/usr/bin/env python3
"""The service hand-over from outside: a private HOME with the stage-home
app (1.0.5) in ~/Applications, naming a control plane and signed again, the stand-in systemctl as the session's manager, the real
service, and parvel-update-worker as the worker: copied into Worker.app as
its Contents/MacOS/Parvel and the bundle signed as the app, so the installed
app's gate trusts it as its parent.

Run as a user other than root (the update locks refuse the superuser):
    python3 service_handover_test.py TOOL STAGE_HOME_APP CODESIGN KEY_DIR \
        LAUNCH_AGENTS STAND_IN_FOLDER RELEASE RELEASE_SERVER
KEY_DIR is the build's signing keys; where they cannot be read (CI's
unprivileged run), the test signs the copies with keys of its own and hands
their root key to every process.
"""

import glob
import json
import os
import plistlib
import random
import re
import shutil
import signal
import socket
import sqlite3
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = STAGE_APP = CODESIGN = KEY_DIR = LAUNCH_AGENTS = STAND_IN = RELEASE = SERVER = None
SCALE = max(1.0, float(os.environ.get("PARVEL_TEST_TIME_SCALE", "1")))
APP = "Parvel Desktop APP.app"
SERVICE = "Contents/Helpers/ParvelService.app"
SERVICE_EXE = SERVICE + "/Contents/MacOS/ParvelService"
MODE = "--parvel-update-service"
AGENT_PLIST = "Contents/Library/LaunchAgents/com.parvel.app.agent.plist"
CONTROL_PLANE = "http://127.0.0.1:9"


sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import test_locks  # noqa: E402

# Receiver ports for services that restart, as the end-to-end tests keep
# them (internal/otelreceiver/port_testing.h): a port of the top band, stored
# before the first start, held by this process with the same lock file,
# while fresh services elsewhere take the first free one from the bottom.
RESTART_BAND = range(43250, 43279)
HELD_PORT = []


def receiver_port():
    """This process's restart port: no other test process holds it, and
    127.0.0.1 could bind it when it was taken."""
    if HELD_PORT:
        return HELD_PORT[0]
    ports = list(RESTART_BAND)
    random.shuffle(ports)
    for port in ports:
        if not test_locks.hold("/tmp/parvel-test-receiver-port-%d.lock" % port):
            continue
        try:
            with socket.socket() as probe:
                probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                probe.bind(("127.0.0.1", port))
                probe.listen(1)
        except OSError:
            continue  # in use: this process keeps its lock, and looks on
        HELD_PORT.append(port)
        return port
    raise RuntimeError("no receiver port of the restart band is free")


# The service's unit, and its journal under the stand-in, below HOME.
SERVICE_UNIT = "com.parvel.app.agent.service"
JOURNAL = ".local/state/fake-systemd/%s.log" % SERVICE_UNIT


# The service's report of a failed start: "parvel-service: STAGE CODE".
FAILED_START = re.compile(r"parvel-service: (startup|instance|platform|runtime) [a-z0-9_]+")


def unclean_stops(journal):
    """The ends of the runs that a stop reached without a clean end: a stop
    ends the service with its own "stopping:" line and status 0, never by a
    signal's default action, the manager's SIGKILL or a failed start (a
    start that the stop cut short is a stop; these tests provoke no failed
    start). Runs that no stop reached (a failed start, a second instance)
    are no stops, and neither is one that the stop reached while the program
    was still being loaded, before its first instruction (the stand-in says
    so): no program can answer that one."""
    unclean, stopped, said, failure = [], False, False, None
    for line in journal.splitlines():
        if line.startswith("fake-systemd: stopping "):
            stopped = not line.endswith(" (before it took SIGTERM in hand)")
        elif line.startswith("parvel-service: stopping: "):
            said = True
        elif FAILED_START.fullmatch(line):
            failure = line
        elif line.startswith("fake-systemd: ") and " ended with status " in line:
            if stopped:
                if failure is not None:
                    unclean.append("%s (%s)" % (line, failure))
                elif not said:
                    unclean.append(line + " (no stopping: line)")
                elif not line.endswith(" ended with status 0"):
                    unclean.append(line)
            stopped, said, failure = False, False, None
    return unclean


def clean_stop_failures(home, calls):
    """What the service's journal in home shows against its stops being
    clean (unclean_stops); a service the stand-in started (calls, its
    calls) must have left a journal: one missing or empty checked nothing."""
    try:
        with open(os.path.join(home, JOURNAL), errors="replace") as f:
            journal = f.read()
    except FileNotFoundError:
        journal = ""
    started = any(c.split()[1:2] in (["start"], ["enable"]) and c.split()[-1] == SERVICE_UNIT
                  for c in calls)
    if not journal:
        return ["no journal of the service at " + JOURNAL] if started else []
    return unclean_stops(journal)


def reachable_manager(runtime):
    """The user manager's private socket in the session's runtime folder, as
    every desktop has it: the product asks the manager nothing without it."""
    os.makedirs(os.path.join(runtime, "systemd"), mode=0o700, exist_ok=True)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(os.path.join(runtime, "systemd", "private"))


def await_true(what, condition, seconds=30):
    deadline = time.monotonic() + seconds * SCALE
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


# What puts a process on the user's desktop session. (XDG_RUNTIME_DIR is
# not among them: the user's service manager gives it to every unit.)
DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS")


def journal_fields(datagram):
    """The fields of one entry in journald's native protocol: NAME=value
    lines, or NAME, a line feed, a 64-bit little-endian length and that
    many bytes of value, then a line feed."""
    fields = {}
    while datagram:
        line_end = datagram.index(b"\n")
        line = datagram[:line_end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            datagram = datagram[line_end + 1:]
        else:
            name = line
            (size,) = struct.unpack("<Q", datagram[line_end + 1:line_end + 9])
            value = datagram[line_end + 9:line_end + 9 + size]
            assert datagram[line_end + 9 + size:line_end + 10 + size] == b"\n"
            datagram = datagram[line_end + 10 + size:]
        fields[name.decode()] = value.decode(errors="replace")
    return fields


def processes_of(exe=None):
    """Live (not zombie) processes, running exe when given, with their
    arguments."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if exe is not None and os.readlink("/proc/%s/exe" % entry) != exe:
                continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                found[int(entry)] = f.read().decode(errors="replace").split("\0")[:-1]
        except OSError:
            pass
    return found


class Handover(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="parvel-handover-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, "Applications"), mode=0o700)
        self.installed = os.path.join(self.home, "Applications", APP)
        self.workspace = os.path.join(self.home, ".config/Parvel/Background Updates")
        self.worker = os.path.join(self.workspace, "Worker.app")
        self.state = os.path.join(self.workspace, "dev")

        keys = KEY_DIR
        root_pub = os.environ.get("PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE",
                                  os.path.join(KEY_DIR, "root.pub"))
        if not os.access(os.path.join(keys, "team.key"), os.R_OK):
            keys = os.path.join(self.dir, "keys")
            subprocess.run([CODESIGN, "keygen", "--out", keys], check=True, capture_output=True)
            root_pub = os.path.join(keys, "root.pub")
            # Feeds stay signed with the build's feed key, which the app's
            # profile names.
            shutil.copy(os.environ.get("PARVEL_TEST_APPCAST_KEY_FILE",
                                       os.path.join(KEY_DIR, "appcast.key")),
                        os.path.join(keys, "appcast.key"))
        self.keys = keys
        self.origin = None
        self.seed_receiver_port()
        self.install()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                 "PARVEL_RELEASE_TEST_ORIGIN", "DISPLAY", "WAYLAND_DISPLAY")}
        # The session's runtime folder (a tmpfs on a desktop), outside HOME,
        # with the manager the product reaches in it.
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        reachable_manager(self.runtime)
        self.env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "PARVEL_SYSTEMCTL": os.path.join(STAND_IN, "systemctl"),
            # systemd-run beside it.
            "PATH": STAND_IN + ":/usr/bin:/bin",
            "PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE": root_pub,
            # Trays (a relaunched one too) run without a display.
            "QT_QPA_PLATFORM": "offscreen",
        })
        # The stand-in's services get the same root key.
        env_d = os.path.join(self.home, ".config/environment.d")
        os.makedirs(env_d, mode=0o700)
        with open(os.path.join(env_d, "parvel.conf"), "w") as f:
            f.write("".join("%s=%s\n" % (k, v) for k, v in self.env.items()
                            if k.startswith("PARVEL_")))

        if self.origin:
            self.env["PARVEL_RELEASE_TEST_ORIGIN"] = self.origin
        self.ident = "1.0.5|" + self.cdhash(self.installed)
        done = self.run_tool(TOOL, "ensure-workspace")
        self.assertEqual(done.returncode, 0, done.stderr)
        shutil.copytree(self.installed, self.worker, symlinks=True)
        exe = os.path.join(self.worker, "Contents/MacOS/Parvel")
        os.unlink(exe)
        shutil.copy2(TOOL, exe)
        self.sign(keys, self.worker, "com.parvel.app")

    def tearDown(self):
        # The trays first, and the manager calls they began (a tray's own
        # registration, racing the unregistration, may start the service
        # after it or find its unit gone), so the unregistration is the
        # last word.
        for pid in processes_of(os.path.join(self.installed, "Contents/MacOS/Parvel")):
            os.kill(pid, signal.SIGKILL)
        await_true("the trays' manager calls to end", lambda: not self.manager_calls())
        self.launch_agents("unregister")
        for pid in processes_of(os.path.join(self.installed, SERVICE_EXE)):
            os.kill(pid, signal.SIGKILL)
        calls = self.calls()
        failures = clean_stop_failures(self.home, calls)
        try:
            with open(os.path.join(self.home, JOURNAL), errors="replace") as f:
                journal = f.read()
        except FileNotFoundError:
            journal = ""
        shutil.rmtree(self.dir, ignore_errors=True)
        # Each stop of the service, the test's and the unregistration's, was
        # clean.
        self.assertEqual(failures, [], "%s\nthe manager's calls:\n%s" % (journal, "\n".join(calls)))

    # --- helpers

    def install(self):
        """The stage-home app naming a control plane (where nothing listens),
        as a product build does (without one the hand-over refuses), signed
        with the test's keys."""
        shutil.copytree(STAGE_APP, self.installed, symlinks=True)
        agent = os.path.join(self.installed, AGENT_PLIST)
        with open(agent, "rb") as f:
            plist = plistlib.load(f)
        plist["EnvironmentVariables"] = {"PARVEL_CONTROL_PLANE_URL": CONTROL_PLANE}
        with open(agent, "wb") as f:
            plistlib.dump(plist, f)
        self.sign_app(self.installed)

    def sign_app(self, app):
        # Nested code first: the outer signature seals it.
        self.sign(self.keys, os.path.join(app, "Contents/Helpers/ParvelOutcomeReporter"),
                  "com.parvel.app.outcome-reporter")
        self.sign(self.keys, os.path.join(app, SERVICE), "com.parvel.app.agent")
        self.sign(self.keys, app, "com.parvel.app")

    def sign(self, keys, bundle, identifier):
        subprocess.run([CODESIGN, "sign", "--key-dir", keys, "--identifier", identifier, bundle],
                       check=True, capture_output=True)

    def newer_copy(self, source, target, version):
        """A copy of the signed app source at target, its app and service
        carrying version, signed again: a newer build of the same channel."""
        shutil.copytree(source, target, symlinks=True)
        for info in ("Contents/Info.plist", SERVICE + "/Contents/Info.plist"):
            path = os.path.join(target, info)
            with open(path, "rb") as f:
                plist = plistlib.load(f)
            plist["CFBundleShortVersionString"] = plist["CFBundleVersion"] = version
            with open(path, "wb") as f:
                plistlib.dump(plist, f)
        self.sign_app(target)
        return version + "|" + self.cdhash(target)

    def ready(self):
        """What the relaunched tray acknowledged, or None."""
        try:
            with open(os.path.join(self.state, "tray-ready.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def hold_lock(self, name):
        """Holds the workspace lock name in a process of its own until the
        returned operation (also a clean-up) lets it go."""
        holder = subprocess.Popen([TOOL, "lock", name, "--hold"], env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(holder.stdout.readline().strip(), "acquired")

        def release():
            if holder.poll() is None:
                holder.stdin.close()
                holder.wait(timeout=60 * SCALE)
                holder.stdout.close()
        self.addCleanup(release)
        return release

    def cdhash(self, bundle):
        return subprocess.run([CODESIGN, "cdhash", bundle], capture_output=True, text=True,
                              check=True).stdout.strip()

    def seed_receiver_port(self):
        """Stores this process's restart port in the service's state before
        its first start (the table as the service's first migration makes
        it), so that its restarts find the port still free."""
        config = os.path.join(self.home, ".config/Parvel")
        os.makedirs(config, mode=0o700)
        path = os.path.join(config, "state.db")
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        db = sqlite3.connect(path)
        try:
            db.execute("CREATE TABLE IF NOT EXISTS state_store (state_key TEXT PRIMARY KEY, "
                       "value BLOB NOT NULL, updated_at TEXT NOT NULL)")
            db.execute("INSERT INTO state_store VALUES ('otel.receiver.port', ?, ?)",
                       (str(receiver_port()),
                        time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())))
            db.commit()
        finally:
            db.close()

    def run_tool(self, exe, *args, timeout=120):
        return subprocess.run([exe, *args], capture_output=True, text=True, env=self.env,
                              timeout=timeout * SCALE)

    def worker_tool(self, *args, timeout=120):
        return self.run_tool(os.path.join(self.worker, "Contents/MacOS/Parvel"), *args,
                             timeout=timeout)

    def answer(self, *args):
        done = self.worker_tool(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def service(self, *args):
        done = self.worker_tool("service", *args)
        return done.returncode, done.stdout

    def launch_agents(self, action):
        return self.run_tool(LAUNCH_AGENTS, action, self.installed, timeout=60)

    def calls(self):
        try:
            with open(os.path.join(self.home, ".local/state/fake-systemd/calls.log")) as f:
                return [line.split(" ", 1)[1].strip() for line in f]
        except FileNotFoundError:
            return []

    def manager_calls(self):
        """The stand-in systemctl's calls in progress for this test's home:
        every process it runs as but the units' supervisors (their ids in
        its state folder), which last as long as the units."""
        state = os.path.join(self.home, ".local/state/fake-systemd")
        supervisors = set()
        for name in glob.glob(os.path.join(state, "*.pid")):
            try:
                with open(name) as f:
                    supervisors.add(int(f.read()))
            except (OSError, ValueError):
                pass
        systemctl = os.path.join(STAND_IN, "systemctl")
        running = []
        for pid, args in processes_of().items():
            if args[:1] != [systemctl] or pid in supervisors:
                continue
            try:
                with open("/proc/%d/environ" % pid, "rb") as f:
                    if b"HOME=" + self.home.encode() in f.read().split(b"\0"):
                        running.append(pid)
            except OSError:
                pass
        return running

    def services(self):
        return processes_of(os.path.join(self.installed, SERVICE_EXE))

    def defaults(self):
        try:
            with open(os.path.join(self.home, ".config/com.parvel.app/defaults.json")) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def set_default(self, key, value):
        folder = os.path.join(self.home, ".config/com.parvel.app")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        values = self.defaults()
        if value is None:
            values.pop(key, None)
        else:
            values[key] = value
        with open(os.path.join(folder, "defaults.json"), "w") as f:
            json.dump(values, f)
        os.chmod(os.path.join(folder, "defaults.json"), 0o600)


class CommandTest(Handover):
    def test_only_the_verified_worker_is_served(self):
        exe = os.path.join(self.installed, "Contents/MacOS/Parvel")
        for args in (["check"], ["participation"], ["start"], ["verify-inactive"]):
            done = self.run_tool(exe, MODE, *args)
            self.assertEqual((done.returncode, done.stdout), (1, ""), args)
        self.assertEqual(self.run_tool(exe, MODE).returncode, 2)
        self.assertEqual(self.run_tool(exe, MODE, "a", "b", "c").returncode, 2)
        self.assertEqual(self.service("check", "1.0.6"), (1, ""))
        self.assertEqual(self.service("participation", "1.0.5"), (1, ""))
        self.assertFalse(os.path.lexists(self.state))

        # A worker copy that is no longer the signed bundle is no parent.
        with open(os.path.join(self.worker, "Contents/Info.plist"), "a") as f:
            f.write("\n")
        self.assertEqual(self.service("participation"), (1, ""))

    def test_start_quiesce_and_participation(self):
        self.assertEqual(self.service("participation"), (0, "inactive"))
        self.assertEqual(self.launch_agents("register").returncode, 0)
        self.assertEqual(self.service("participation"), (0, "enabled"))

        self.assertEqual(self.service("start"), (0, self.ident))
        marker = os.path.join(self.state, "RegistrationAttempt")
        with open(marker) as f:
            self.assertEqual(f.read(), self.ident)
        st = os.lstat(marker)
        self.assertEqual((stat.S_IMODE(st.st_mode), st.st_nlink), (0o600, 1))
        self.assertIn("--user enable --now com.parvel.app.agent.service", self.calls())
        values = self.defaults()
        self.assertEqual(values.get("Parvel.backgroundAgent.registrationVersion"), "1.0.5")
        self.assertEqual(values.get("Parvel.backgroundAgent.registrationEnvironment"),
                         CONTROL_PLANE)
        self.assertEqual(self.service("verify-inactive"), (1, ""))
        self.assertEqual(self.service("start", "1.0.6"), (1, ""))

        # A pending service upgrade keeps the service as it is.
        running = self.services()
        self.assertEqual(len(running), 1, running)
        self.set_default("Parvel.upgrade.pendingSourceVersion", "1.0.4")
        self.assertEqual(self.service("quiesce", "1.0.6"), (1, ""))
        self.assertEqual(self.services().keys(), running.keys())
        self.assertNotIn("--user disable --now com.parvel.app.agent.service", self.calls())

        self.set_default("Parvel.upgrade.pendingSourceVersion", None)
        self.assertEqual(self.service("quiesce", "1.0.6"), (0, self.ident))
        self.assertIn("--user disable --now com.parvel.app.agent.service", self.calls())
        # Unregistered only after the service answered that its restart is
        # prepared.
        await_true("the service to end", lambda: not self.services())
        self.assertEqual(self.service("participation"), (0, "inactive"))

    def test_a_refusal_reaches_the_journal_the_worker_logs_to(self):
        """A worker that logs to the updater's journal from outside the
        updater's unit (the tray's resume worker) names the unit to its
        service commands, whose lines, the cause of a refusal among them,
        reach that journal too."""
        agent = os.path.join(self.installed, AGENT_PLIST)
        with open(agent, "rb") as f:
            plist = plistlib.load(f)
        plist["EnvironmentVariables"].pop("PARVEL_CONTROL_PLANE_URL")
        with open(agent, "wb") as f:
            plistlib.dump(plist, f)
        self.sign_app(self.installed)
        journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(journal.close)
        path = os.path.join(self.dir, "journal.socket")
        journal.bind(path)
        journal.setblocking(False)
        unit = "com.parvel.app.updater.service"
        done = subprocess.run([os.path.join(self.worker, "Contents/MacOS/Parvel"), "service",
                               "start"], capture_output=True, text=True, timeout=120 * SCALE,
                              env=dict(self.env, PARVEL_JOURNAL_SOCKET=path,
                                       PARVEL_JOURNAL_UNIT=unit))
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        line = ("com.parvel.app BackgroundUpdates error: The background service cannot be "
                "started: the app's service agent names no control plane")
        self.assertIn(line + "\n", done.stderr)
        entries = []
        while True:
            try:
                entries.append(journal_fields(journal.recv(65536)))
            except BlockingIOError:
                break
        self.assertIn({"MESSAGE": line, "PRIORITY": "3", "SYSLOG_IDENTIFIER": "com.parvel.app",
                       "USER_UNIT": unit}, entries)

    def test_verify_inactive_ends_a_service_started_by_hand(self):
        exe = os.path.join(self.installed, SERVICE_EXE)
        proc = subprocess.Popen([exe], env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait)
        await_true("the service to run", lambda: proc.pid in self.services())
        self.assertEqual(self.service("verify-inactive"), (0, self.ident))
        self.assertIsNotNone(proc.poll())
        self.assertNotIn(proc.pid, self.services())


class CheckTest(Handover):
    """The installed copy of a parvel-release release whose signed feed
    offers 1.0.6."""

    def install(self):
        site = os.path.join(self.dir, "release")
        os.makedirs(os.path.join(site, "site"))
        server = subprocess.Popen([SERVER, "--site", os.path.join(site, "site")],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (server.terminate(), server.wait()))
        self.origin = server.stdout.readline().strip()
        source = os.path.join(self.dir, "source", APP)
        shutil.copytree(STAGE_APP, source, symlinks=True)
        self.sign_app(source)
        made = subprocess.run([RELEASE, "make", "--from", source, "--version", "1.0.6",
                               "--out", site, "--origin", self.origin, "--key-dir", self.keys,
                               "--control-plane", CONTROL_PLANE],
                              capture_output=True, text=True, timeout=600 * SCALE)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(os.path.join(site, "release.json")) as f:
            self.release = json.load(f)
        shutil.copytree(os.path.join(site, "installed", APP), self.installed, symlinks=True)

    def test_check_prints_the_release_to_install(self):
        code, out = self.service("check")
        self.assertEqual(code, 0)
        self.assertEqual(out, '{"version":"1.0.6","size":%d,"signature":"%s"}'
                         % (self.release["size"], self.release["ed_signature"]))
        self.assertEqual(self.service("check", "1.0.6"), (1, ""))
        done = self.run_tool(os.path.join(self.installed, "Contents/MacOS/Parvel"), MODE, "check")
        self.assertEqual((done.returncode, done.stdout), (1, ""))


class BindingTest(Handover):
    def test_binding_and_state_folders(self):
        self.assertEqual(self.answer("binding").strip(), "dev")
        with open(os.path.join(self.workspace, "transaction.json"), "w") as f:
            f.write("{}")
        self.assertEqual(self.answer("binding").strip(), "root")
        os.makedirs(self.state, mode=0o700)
        with open(os.path.join(self.state, "transaction.json"), "w") as f:
            f.write("{}")
        self.assertEqual(self.answer("binding").strip(), "none")

        uat = os.path.join(self.workspace, "uat")
        os.mkdir(uat)
        os.chmod(uat, 0o755)
        self.assertEqual(self.worker_tool("state-dir", "uat").returncode, 1)
        self.assertEqual(stat.S_IMODE(os.stat(uat).st_mode), 0o755)
        self.assertEqual(self.worker_tool("state-dir", "prod").returncode, 1)
        self.assertFalse(os.path.lexists(os.path.join(self.workspace, "prod")))
        os.rmdir(uat)
        self.assertEqual(self.answer("state-dir", "uat").strip(), "ok")
        self.assertEqual(stat.S_IMODE(os.stat(uat).st_mode), 0o700)

    def test_legacy_recovery_waits_or_refuses(self):
        self.assertEqual(self.answer("recover-legacy").strip(), "clear")
        legacy = os.path.join(self.workspace, "transaction.json")
        with open(legacy, "w") as f:
            f.write("{}")
        self.assertEqual(self.answer("recover-legacy").strip(), "unavailable")

        committed = json.dumps({"format": 1, "phase": "committed", "from": "1.0.4|aa",
                                "to": self.ident})
        with open(legacy, "w") as f:
            f.write(committed)
        os.chmod(legacy, 0o600)  # records are private files
        holder = subprocess.Popen([os.path.join(self.worker, "Contents/MacOS/Parvel"), "lock",
                                   "Schedule.lock", "--hold"], env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "acquired")
            self.assertEqual(self.answer("recover-legacy").strip(), "unavailable")
        finally:
            holder.stdin.close()
            holder.wait(timeout=60 * SCALE)

        os.makedirs(self.state, mode=0o700)
        with open(os.path.join(self.state, "transaction.json"), "w") as f:
            f.write("{}")
        self.assertEqual(self.answer("recover-legacy").strip(), "blocked")
        with open(legacy) as f:
            self.assertEqual(f.read(), committed)
        with open(os.path.join(self.state, "transaction.json")) as f:
            self.assertEqual(f.read(), "{}")

    def test_stop_waits_for_the_tray(self):
        self.assertEqual(self.answer("stop", "--disabled").strip(), "true")
        tray = subprocess.Popen([os.path.join(self.installed, "Contents/MacOS/Parvel")],
                                env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (tray.kill(), tray.wait()))
        await_true("the tray to be listed",
                   lambda: str(tray.pid) in self.answer("trays").split())
        self.assertEqual(self.answer("stop", "--disabled").strip(), "false")

    def relaunch(self, token, kept=False, **display):
        """The relaunch with this environment and display as the quitting
        tray's (with kept, the environment the transaction kept for token);
        its answer, and the trays it opened as they traced their launch (a
        refused one can exit between two looks at /proc)."""
        trace = os.path.join(self.dir, "relaunched.jsonl")
        if os.path.exists(trace):
            os.unlink(trace)
        env = {k: v for k, v in self.env.items() if k not in DISPLAY_VARIABLES}
        env.update(display, PARVEL_UI_TRACE_FILE=trace)
        start = time.monotonic()
        relaunch = subprocess.run(
            [os.path.join(self.worker, "Contents/MacOS/Parvel"), "relaunch",
             *(["--kept"] if kept else []), self.ident, token],
            env=env, capture_output=True, text=True, timeout=60 * SCALE)
        self.assertEqual(relaunch.returncode, 0, relaunch.stderr)
        self.assertLess(time.monotonic() - start, 20 * SCALE)
        try:
            with open(trace) as f:
                launches = [e for e in map(json.loads, f) if e["event"] == "update_launch"]
        except FileNotFoundError:
            launches = []
        return relaunch.stdout.strip(), launches

    def test_an_unacknowledged_relaunch_gives_up_and_leaves_nothing(self):
        token = "6f1c1e8a-3b0e-4c2d-9a57-1e2f3a4b5c6d"
        answer, launches = self.relaunch(
            token, XAUTHORITY=os.path.join(self.dir, "tray.Xauthority"))
        self.assertEqual(answer, "false")
        self.assertTrue(launches)
        self.assertEqual({(e["relaunch"], e["outcome"]) for e in launches},
                         {(token.upper(), "refused")})
        self.assertEqual(processes_of(os.path.join(self.installed, "Contents/MacOS/Parvel")), {})

        # Without the environment of the tray that quit, nothing is opened,
        # and the update is not held against it.
        self.assertEqual(self.relaunch(token, kept=True), ("true", []))


class TraySideTest(Handover):
    """The tray's side of the hand-over: the installed app's tray relaunched
    with a token, and the answers of parvel-update-worker's accept-exit and
    blocks-tray for the installed app."""

    TOKEN = "6f1c1e8a-3b0e-4c2d-9a57-1e2f3a4b5c6d"

    def write_journal(self, **members):
        self.assertEqual(self.answer("state-dir", "dev").strip(), "ok")
        path = os.path.join(self.state, "transaction.json")
        with open(path, "w") as f:
            json.dump({"format": 1, **members}, f)
        os.chmod(path, 0o600)  # records are private files

    def journal(self):
        with open(os.path.join(self.state, "transaction.json")) as f:
            return json.load(f)

    def tray(self, *args):
        """The installed app's tray, its trace in a file of its own."""
        self.trace_file = os.path.join(self.dir, "trace-%d.jsonl" % len(os.listdir(self.dir)))
        env = dict(self.env, PARVEL_UI_TRACE_FILE=self.trace_file)
        return subprocess.Popen([os.path.join(self.installed, "Contents/MacOS/Parvel"), *args],
                                env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)

    def traced(self, event):
        try:
            with open(self.trace_file) as f:
                lines = [json.loads(line) for line in f]
        except FileNotFoundError:
            return []
        return [line for line in lines if line["event"] == event]

    def relaunch(self, token):
        return self.tray("--parvel-background-relaunch", token)

    def test_a_relaunched_tray_opens_only_for_its_token(self):
        self.write_journal(phase="switching", **{"from": "1.0.4|aa"}, to=self.ident,
                           targetVersion="1.0.5", trayOffer=self.TOKEN.upper())
        self.assertEqual(self.answer("blocks-tray").strip(), "true")

        other = self.relaunch("0D4E6F70-1A2B-4C3D-8E9F-A0B1C2D3E4F5")
        _, err = other.communicate(timeout=60 * SCALE)
        self.assertEqual(other.returncode, 0, err)
        self.assertIsNone(self.ready())
        self.assertEqual([e["outcome"] for e in self.traced("update_launch")], ["refused"])

        tray = self.relaunch(self.TOKEN)
        self.addCleanup(lambda: (tray.kill(), tray.communicate()))
        await_true("the acknowledgement", lambda: self.ready() is not None)
        self.assertEqual(self.ready(), {"token": self.TOKEN.upper(), "build": self.ident,
                                        "pid": tray.pid})
        launch = self.traced("update_launch")
        self.assertEqual(launch, [{"event": "update_launch", "pid": tray.pid, "eligible": True,
                                   "channel": "dev", "relaunch": self.TOKEN.upper(),
                                   "tray_lock": None, "outcome": "relaunch_pending"}])
        self.assertEqual(stat.S_IMODE(os.stat(self.trace_file).st_mode), 0o600)

        # Hidden while the switch is under way; it opens, holding Tray.lock,
        # once the journal is gone.
        time.sleep(1)
        self.assertIsNone(tray.poll())
        self.assertEqual([e["phase"] for e in self.traced("relaunch")], ["acknowledged"])
        os.unlink(os.path.join(self.state, "transaction.json"))
        await_true("the tray to open",
                   lambda: [e["phase"] for e in self.traced("relaunch")][-1:] == ["opened"])
        self.assertEqual(self.traced("relaunch")[-1]["build"], self.ident)
        busy = self.worker_tool("lock", "Tray.lock")
        self.assertEqual((busy.returncode, busy.stdout.strip()), (1, "busy"))

    def test_a_tray_launched_by_hand_holds_the_tray_lock(self):
        tray = self.tray()
        self.addCleanup(lambda: (tray.kill(), tray.communicate()))
        await_true("the launch", lambda: self.traced("update_launch"))
        self.assertEqual(self.traced("update_launch"),
                         [{"event": "update_launch", "pid": tray.pid, "eligible": True,
                           "channel": "dev", "relaunch": None, "tray_lock": "acquired",
                           "outcome": "opened"}])
        busy = self.worker_tool("lock", "Tray.lock")
        self.assertEqual((busy.returncode, busy.stdout.strip()), (1, "busy"))
        # A second launch only asks the first to reopen.
        second = self.tray()
        _, err = second.communicate(timeout=60 * SCALE)
        self.assertEqual(second.returncode, 0, err)
        self.assertEqual(self.traced("update_launch"), [])
        self.assertIsNone(tray.poll())

    def test_a_tray_started_while_an_update_installs_says_so(self):
        self.hold_lock("Tray.lock")

        tray = self.tray()
        self.addCleanup(lambda: (tray.kill(), tray.communicate()))
        await_true("the alert", lambda: any(e["visible"] for e in self.traced("alert")))
        alert = self.traced("alert")[0]
        self.assertEqual(alert["texts"], ["Parvel is installing an update",
                                          "Open Parvel again in a moment."])
        self.assertEqual([b["text"] for b in alert["buttons"]], ["Quit"])
        self.assertEqual(self.traced("update_launch")[0]["tray_lock"], "busy")
        self.assertEqual(self.traced("update_launch")[0]["outcome"], "installing_alert")
        tray.send_signal(signal.SIGTERM)
        _, err = tray.communicate(timeout=60 * SCALE)
        self.assertEqual(tray.returncode, 0, err)

        # A journal that keeps the tray closed: no alert, it just quits.
        self.write_journal(phase="switching", **{"from": "1.0.4|aa"}, to=self.ident,
                           targetVersion="1.0.5")
        quiet = self.tray()
        _, err = quiet.communicate(timeout=60 * SCALE)
        self.assertEqual(quiet.returncode, 0, err)
        self.assertEqual(self.traced("alert"), [])
        self.assertEqual(self.traced("update_launch")[0]["outcome"], "refused")

    def test_the_exit_offer_goes_only_to_the_trusted_worker(self):
        # A newer signed build of the same channel as the candidate.
        candidate = os.path.join(self.state, "Candidate.app")
        self.assertEqual(self.answer("state-dir", "dev").strip(), "ok")
        to = self.newer_copy(self.installed, candidate, "1.0.6")

        worker = subprocess.Popen([os.path.join(self.worker, "Contents/MacOS/Parvel"), "lock",
                                   "Other.lock", "--hold"], env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (worker.stdin.close(), worker.wait(), worker.stdout.close()))
        self.assertEqual(worker.stdout.readline().strip(), "acquired")

        def offer(pid):
            self.write_journal(phase="staged", **{"from": self.ident}, to=to,
                               targetVersion="1.0.6", trayOffer=self.TOKEN.upper(),
                               offerExpires=time.time() - 978307200 + 9, offeringWorker=pid)

        self.assertEqual(self.answer("accept-exit").strip(), "false")  # no journal
        offer(os.getpid())
        self.assertEqual(self.answer("blocks-tray").strip(), "false")
        self.assertEqual(self.answer("accept-exit").strip(), "false")
        self.assertIn("offeringWorker", self.journal())

        offer(worker.pid)
        self.set_default("Parvel.backgroundUpdates.enabled", False)
        self.assertEqual(self.answer("accept-exit").strip(), "false")
        self.set_default("Parvel.backgroundUpdates.enabled", None)
        self.assertEqual(self.answer("accept-exit").strip(), "true")
        journal = self.journal()
        self.assertEqual(journal.get("trayOffer"), self.TOKEN.upper())
        self.assertNotIn("offeringWorker", journal)
        self.assertNotIn("offerExpires", journal)
        self.assertEqual(self.answer("blocks-tray").strip(), "true")


def main(take=None):
    """The shared command line: the set-up's operands first, then (for a
    test built on this one) one more, given to take; unittest runs the
    calling script's tests on the rest."""
    global TOOL, STAGE_APP, CODESIGN, KEY_DIR, LAUNCH_AGENTS, STAND_IN, RELEASE, SERVER
    if os.geteuid() == 0:
        print("skipped: the update locks refuse the superuser")
        return 0
    TOOL, STAGE_APP, CODESIGN, KEY_DIR, LAUNCH_AGENTS, STAND_IN, RELEASE, SERVER = sys.argv[1:9]
    del sys.argv[1:9]
    if take:
        take(sys.argv.pop(1))
    return 0 if unittest.main(exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
