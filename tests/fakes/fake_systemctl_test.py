#!/usr/bin/env python3
"""The stand-in systemctl stops a unit as the service manager does: SIGTERM
to every process of the unit at once, then the unit's stop timeout counted
from the stop, then SIGKILL, however long the unit has run; it shows a unit
as the manager does, late when told to; and it keeps the manager's
environment in a test's state file.

    python3 fake_systemctl_test.py STAND_IN_FOLDER
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from service_handover_test import SCALE, await_true, processes_of  # noqa: E402

STAND_IN = None
# Short enough for a test; each unit runs longer than it before the stop.
TIMEOUT = 3 * SCALE

UNIT_SCRIPT = """#!/bin/sh
echo $$ > "$HOME/$1.pid"
trap '%s' TERM
while :; do sleep 0.1; done
"""


# A main process that takes a while to end after SIGTERM, with two children:
# one that ends at SIGTERM, one that ignores it. Each writes what it saw.
GROUP_SCRIPT = """#!/bin/sh
events="$HOME/$1.events"
( trap 'echo child-term >> "$events"; exit 0' TERM; while :; do sleep 0.1; done ) &
( trap '' TERM; while :; do sleep 0.1; done ) &
echo $$ > "$HOME/$1.pid"
trap 'echo main-term >> "$events"; sleep %s; echo main-exit >> "$events"; exit 0' TERM
while :; do sleep 0.1; done
"""


def age(pid):
    """How long the process has run, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return uptime - started / os.sysconf("SC_CLK_TCK")


class Stop(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="parvel-fake-systemctl-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.units = os.path.join(self.home, ".config/systemd/user")
        os.makedirs(self.units)
        self.env = {"HOME": self.home, "PATH": STAND_IN + ":/usr/bin:/bin", "LANG": "C",
                    "PARVEL_FAKE_SYSTEMD_DEFAULT_TIMEOUT_STOP_SEC": str(TIMEOUT)}

    def unit(self, name, on_term, extra=""):
        script = os.path.join(self.home, name + ".sh")
        with open(script, "w") as f:
            f.write(UNIT_SCRIPT % on_term)
        os.chmod(script, 0o755)
        with open(os.path.join(self.units, name + ".service"), "w") as f:
            f.write("[Service]\nExecStart=%s %s\n%s" % (script, name, extra))

    def systemctl(self, *args):
        return subprocess.run([os.path.join(STAND_IN, "systemctl"), "--user", *args],
                              env=self.env, capture_output=True, text=True,
                              timeout=120 * SCALE)

    def journal(self, name):
        with open(os.path.join(self.home, ".local/state/fake-systemd",
                               name + ".service.log")) as f:
            return f.read()

    def test_the_stop_timeout_counts_from_the_stop(self):
        # Ends a second after SIGTERM, under the manager's default timeout;
        # the other ignores SIGTERM, under a timeout of its own.
        self.unit("clean", "sleep 1; exit 0")
        self.unit("stuck", "", "TimeoutStopSec=%s\n" % TIMEOUT)
        started = self.systemctl("start", "clean.service", "stuck.service")
        self.assertEqual(started.returncode, 0, started.stderr)
        pids = {}
        for name in ("clean", "stuck"):
            path = os.path.join(self.home, name + ".pid")
            await_true(name + " to run", lambda: os.path.exists(path) and os.path.getsize(path))
            with open(path) as f:
                pids[name] = int(f.read())
        # Both have run longer than their stop timeout: a timeout counted
        # from their start would kill them at the stop.
        await_true("the units to outlive their stop timeout",
                   lambda: min(age(pid) for pid in pids.values()) > TIMEOUT + 0.5,
                   2 * TIMEOUT + 30)

        took = {}

        def stop(name):
            at = time.monotonic()
            done = self.systemctl("stop", name + ".service")
            took[name] = (done.returncode, time.monotonic() - at)

        stops = [threading.Thread(target=stop, args=(name,)) for name in pids]
        for t in stops:
            t.start()
        for t in stops:
            t.join()

        clean = self.journal("clean")
        # The stop is marked in the journal, before the run's end.
        self.assertRegex(clean, r"fake-systemd: stopping \S+/clean.sh\n(.*\n)*.* ended with status")
        self.assertEqual(took["clean"][0], 0)
        self.assertIn("ended with status 0\n", clean)
        self.assertNotIn("ended with status 137", clean)
        self.assertGreaterEqual(took["clean"][1], 1.0)

        stuck = self.journal("stuck")
        self.assertEqual(took["stuck"][0], 0)
        self.assertIn("ended with status 137\n", stuck)
        # SIGKILL only once the whole timeout has passed since the stop.
        self.assertGreaterEqual(took["stuck"][1], TIMEOUT)


    def test_a_stop_reaches_every_process_of_the_unit_at_once(self):
        script = os.path.join(self.home, "group.sh")
        with open(script, "w") as f:
            f.write(GROUP_SCRIPT % (2 * SCALE))
        os.chmod(script, 0o755)
        with open(os.path.join(self.units, "group.service"), "w") as f:
            f.write("[Service]\nExecStart=%s group\nTimeoutStopSec=%s\n" % (script, TIMEOUT))
        started = self.systemctl("start", "group.service")
        self.assertEqual(started.returncode, 0, started.stderr)
        pid_file = os.path.join(self.home, "group.pid")
        await_true("the unit to run", lambda: os.path.exists(pid_file) and
                   os.path.getsize(pid_file))

        at = time.monotonic()
        stopped = self.systemctl("stop", "group.service")
        took = time.monotonic() - at
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        with open(os.path.join(self.home, "group.events")) as f:
            events = f.read().split()
        journal = self.journal("group")
        # The child took its SIGTERM while the main process was still
        # ending, not after it.
        self.assertIn("child-term", events, journal)
        self.assertLess(events.index("child-term"), events.index("main-exit"), journal)
        self.assertRegex(journal, r"sent SIGTERM to \d+ other process\(es\) of the unit")
        self.assertIn("group.sh ended with status 0\n", journal)
        # The one that ignores SIGTERM: SIGKILL once the timeout has passed.
        self.assertRegex(journal, r"sending SIGKILL to \d+ process\(es\) still left after the "
                                  r"stop timeout")
        self.assertGreaterEqual(took, TIMEOUT)
        self.assertEqual(self.systemctl("is-active", "group.service").stdout, "inactive\n")

    def test_a_stop_right_after_the_start_is_journaled_and_leaves_nothing(self):
        # The stop reaches the supervisor while it is still being set up,
        # before the run or during it: either way the manager's journal
        # tells of it and the unit is gone.
        self.unit("quick", "exit 0")
        for _ in range(20):
            started = self.systemctl("start", "quick.service")
            self.assertEqual(started.returncode, 0, started.stderr)
            with open(os.path.join(self.home, ".local/state/fake-systemd/quick.service.pid")) as f:
                supervisor = int(f.read())
            stopped = self.systemctl("stop", "quick.service")
            self.assertEqual(stopped.returncode, 0, stopped.stderr)
            self.assertNotIn(supervisor, processes_of())
            self.assertEqual(self.systemctl("is-active", "quick.service").stdout, "inactive\n")
        journal = self.journal("quick")
        self.assertEqual(journal.count("fake-systemd: stopped before ") +
                         journal.count(" ended with status "), 20, journal)

    def test_show_answers_as_the_manager_and_late_when_told(self):
        self.unit("shown", "exit 0")
        self.assertEqual(self.systemctl("start", "shown.service").returncode, 0)
        pid_file = os.path.join(self.home, "shown.pid")
        await_true("the unit to run", lambda: os.path.exists(pid_file) and
                   os.path.getsize(pid_file))
        with open(pid_file) as f:
            pid = f.read().strip()
        props = "--property=LoadState,ActiveState,MainPID,ExecStart"
        shown = self.systemctl("show", "shown.service", props)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(shown.stdout.splitlines()[:3],
                         ["MainPID=" + pid, "LoadState=loaded", "ActiveState=active"])
        self.assertRegex(shown.stdout.splitlines()[3],
                         r"^ExecStart=\{ path=\S+/shown.sh ; argv\[\]=\S+/shown.sh shown ;")
        # A unit that no folder holds, as the manager shows any name.
        missing = self.systemctl("show", "com.parvel.daemon.service", props)
        self.assertEqual((missing.returncode, missing.stdout),
                         (0, "MainPID=0\nLoadState=not-found\nActiveState=inactive\n"))
        self.assertEqual(self.systemctl("stop", "shown.service").returncode, 0)
        self.assertEqual(self.systemctl("show", "shown.service", "--property=ActiveState").stdout,
                         "ActiveState=inactive\n")

        # Told to answer late, it is still waiting when a stop's SIGTERM
        # ends it, as the manager's tool is.
        state = os.path.join(self.home, ".local/state/fake-systemd")
        with open(os.path.join(state, "show-delay"), "w") as f:
            f.write("60\n")
        late = subprocess.Popen([os.path.join(STAND_IN, "systemctl"), "--user", "show",
                                 "x.service"], env=self.env, stdout=subprocess.PIPE, text=True)

        def asked():
            with open(os.path.join(state, "calls.log")) as f:
                return "--user show x.service" in f.read()
        await_true("the late show to be asked", asked)
        late.send_signal(signal.SIGTERM)
        self.assertEqual(late.wait(timeout=30 * SCALE), -signal.SIGTERM)
        self.assertEqual(late.stdout.read(), "")
        late.stdout.close()


class ManagerEnvironment(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="parvel-fake-systemctl-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.state = os.path.join(folder, "state.json")

    def run_all(self, state, commands):
        with open(self.state, "w") as f:
            json.dump(state, f)
        env = {"PATH": "/usr/bin:/bin", "LANG": "C", "PARVEL_FAKE_SYSTEMCTL_STATE": self.state}
        done = [subprocess.run([os.path.join(STAND_IN, "systemctl"), "--user", *c.split()],
                               env=env, capture_output=True, text=True, timeout=60 * SCALE)
                for c in commands]
        with open(self.state) as f:
            return done, json.load(f)

    def test_writes_are_kept_logged_and_fail_when_asked(self):
        # From a state with nothing but the environment: the first write adds
        # the counter and the log beside it.
        done, state = self.run_all({"environment": {}}, [
            "set-environment A=1", "set-environment B=a'b", "unset-environment A",
            "show-environment"])
        self.assertEqual([d.returncode for d in done], [0, 0, 0, 0], [d.stderr for d in done])
        self.assertEqual(done[3].stdout, "B=$'a\\'b'\n")
        self.assertEqual(state["environment"], {"B": "a'b"})
        self.assertEqual(state["writes"], 3)
        self.assertEqual(state["log"], ["set-environment A", "set-environment B",
                                        "unset-environment A"])

        # The second write fails, and with fail_later every one after it.
        for later, codes, left in ((False, [0, 1, 0], {"C": "3", "E": "5"}),
                                   (True, [0, 1, 1], {"C": "3"})):
            done, state = self.run_all(
                {"environment": {}, "fail_write": 2, "fail_later": later},
                ["set-environment C=3", "set-environment D=4", "set-environment E=5"])
            self.assertEqual([d.returncode for d in done], codes, later)
            self.assertIn("Failed to set environment: Access denied", done[1].stderr)
            self.assertEqual(state["environment"], left, later)


if __name__ == "__main__":
    STAND_IN = sys.argv.pop(1)
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
