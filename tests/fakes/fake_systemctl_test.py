#!/usr/bin/env python3
"""The stand-in systemctl stops a unit as the service manager does: SIGTERM,
then the unit's stop timeout counted from the stop, then SIGKILL, however
long the unit has run.

    python3 fake_systemctl_test.py STAND_IN_FOLDER
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

from service_handover_test import SCALE, await_true  # noqa: E402

STAND_IN = None
# Short enough for a test; each unit runs longer than it before the stop.
TIMEOUT = 3 * SCALE

UNIT_SCRIPT = """#!/bin/sh
echo $$ > "$HOME/$1.pid"
trap '%s' TERM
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


if __name__ == "__main__":
    STAND_IN = sys.argv.pop(1)
    sys.exit(0 if unittest.main(exit=False).result.wasSuccessful() else 1)
