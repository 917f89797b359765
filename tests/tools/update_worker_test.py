#!/usr/bin/env python3
"""parvel-update-worker and the scheduled entry from outside: a private
HOME with the stage-home app copied to ~/Applications, real signed bundles,
real processes and real locks.

Run as a user other than root (the update locks refuse the superuser):
    python3 update_worker_test.py TOOL STAGE_HOME_APP CODESIGN
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = STAGE_APP = CODESIGN = None
SCALE = max(1.0, float(os.environ.get("PARVEL_TEST_TIME_SCALE", "1")))
APP = "Parvel Desktop APP.app"
MODE = "--parvel-background-update"


class Home(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="parvel-update-worker-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.home, "Applications"))
        self.installed = os.path.join(self.home, "Applications", APP)
        shutil.copytree(STAGE_APP, self.installed, symlinks=True)
        self.workspace = os.path.join(self.home, ".config/Parvel/Background Updates")
        self.worker = os.path.join(self.workspace, "Worker.app")
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("XDG_CONFIG_HOME", "PARVEL_RELEASE_TEST_ORIGIN")}
        self.env["HOME"] = self.home

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, *args, **kw):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, env=self.env,
                              timeout=120 * SCALE, **kw)

    def answer(self, *args):
        done = self.tool(*args)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.strip()

    def scheduled(self, app=None):
        exe = os.path.join(app or self.installed, "Contents/MacOS/Parvel")
        proc = subprocess.Popen([exe, MODE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, env=self.env)
        _, err = proc.communicate(timeout=120 * SCALE)
        return proc.pid, proc.returncode, err

    def expect_rejected(self, reason, app=None, location="canonical"):
        pid, status, err = self.scheduled(app)
        self.assertEqual(status, 1, err)
        self.assertIn("Scheduled update entry received (location: %s, pid: %d)"
                      % (location, pid), err)
        self.assertIn("com.parvel.app BackgroundUpdates error: Scheduled update launch rejected "
                      "by startup verification (reason: %s); no update check started" % reason,
                      err)
        self.assertNotIn("Continuing scheduled update", err)

    def cdhash(self, bundle):
        done = subprocess.run([CODESIGN, "cdhash", bundle], capture_output=True, text=True,
                              check=True)
        return done.stdout.strip()


class EntryTest(Home):
    def test_hands_over_to_a_prepared_worker_only(self):
        self.expect_rejected("the private update directory failed ownership or permission "
                             "checks")
        self.assertFalse(os.path.lexists(os.path.join(self.home, ".config")))

        self.assertEqual(self.answer("ensure-workspace"), "ok")
        self.expect_rejected("the private updater failed signature or update configuration "
                             "verification")

        ident = "1.0.5|" + self.cdhash(self.installed)
        self.assertEqual(self.answer("identity", self.installed), ident)
        self.assertEqual(self.answer("prepare-worker"), ident)
        pid, status, err = self.scheduled()
        self.assertIn("Continuing scheduled update in the verified private Worker with the "
                      "same process ID", err)
        self.assertIn("Scheduled update entry received (location: worker, pid: %d)" % pid, err)
        # The worker runs the update: without the updater agent it checks
        # nothing and ends well.
        self.assertEqual(status, 0, err)
        self.assertIn("Automatic updates are paused or awaiting the system's approval; no "
                      "update check was started", err)

        before = os.stat(os.path.join(self.worker, "Contents/MacOS/Parvel")).st_ino
        again = self.tool("prepare-worker")
        self.assertEqual(again.returncode, 1)
        self.assertEqual(os.stat(os.path.join(self.worker, "Contents/MacOS/Parvel")).st_ino,
                         before)
        self.assertFalse(os.path.lexists(os.path.join(self.workspace, "Worker.next.app")))
        self.assertEqual(self.answer("prepare-worker", "--replacing"), ident)
        self.assertFalse(os.path.lexists(os.path.join(self.workspace, "Worker.next.app")))

    def test_refusals_before_the_hand_over(self):
        self.answer("ensure-workspace")
        self.answer("prepare-worker")
        elsewhere = os.path.join(self.home, "Downloads", APP)
        shutil.copytree(self.installed, elsewhere, symlinks=True)
        self.expect_rejected("the task started from an unsupported application location",
                             app=elsewhere, location="unsupported")

        legacy = os.path.join(self.home, "Applications", "Parvel Control.app")
        os.mkdir(legacy)
        self.expect_rejected("the installed application is not in its supported location")
        os.rmdir(legacy)

        exe = os.path.join(self.worker, "Contents/MacOS/Parvel")
        os.link(exe, os.path.join(self.dir, "second"))
        self.expect_rejected("the private updater executable failed path, ownership or "
                             "permission checks")
        os.unlink(os.path.join(self.dir, "second"))

        os.chmod(self.workspace, 0o755)
        self.expect_rejected("the private update directory failed ownership or permission "
                             "checks")
        os.chmod(self.workspace, 0o700)

        # The configuration folder reached through a link.
        os.symlink(os.path.join(self.home, ".config"), os.path.join(self.dir, "linked"))
        self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, "linked")
        self.expect_rejected("the private update directory failed ownership or permission "
                             "checks")


class TrayTest(Home):
    def start_tray(self, app):
        env = dict(self.env, QT_QPA_PLATFORM="offscreen")
        proc = subprocess.Popen([os.path.join(app, "Contents/MacOS/Parvel")], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        return proc

    def await_trays(self, want):
        deadline = time.monotonic() + 30 * SCALE
        while True:
            trays = self.tool("trays").stdout.split()
            if want(trays) or time.monotonic() > deadline:
                return trays
            time.sleep(0.05)

    def test_the_installed_tray_is_trusted_and_listed(self):
        tray = self.start_tray(self.installed)
        trays = self.await_trays(lambda t: str(tray.pid) in t)
        self.assertEqual(trays, [str(tray.pid)])
        self.assertEqual(self.tool("trusted", str(tray.pid), self.installed).stdout.strip(),
                         "true")
        self.assertEqual(self.tool("trusted", "1", self.installed).stdout.strip(), "false")

        elsewhere = os.path.join(self.home, "Downloads", APP)
        shutil.copytree(self.installed, elsewhere, symlinks=True)
        self.assertEqual(self.tool("trusted", str(tray.pid), elsewhere).stdout.strip(), "false")
        other = self.start_tray(elsewhere)
        exe = os.path.join(elsewhere, "Contents/MacOS/Parvel")
        deadline = time.monotonic() + 30 * SCALE
        while other.poll() is None and time.monotonic() < deadline:
            try:
                if os.readlink("/proc/%d/exe" % other.pid) == exe:
                    break
            except OSError:
                pass
            time.sleep(0.02)
        self.assertNotIn(str(other.pid), self.tool("trays").stdout.split())


class LockTest(Home):
    def test_lock_answers(self):
        self.assertEqual(self.answer("lock", "Schedule.lock"), "acquired")
        holder = subprocess.Popen([TOOL, "lock", "Schedule.lock", "--hold"], env=self.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "acquired")
            busy = self.tool("lock", "Schedule.lock")
            self.assertEqual((busy.returncode, busy.stdout.strip()), (1, "busy"))
        finally:
            holder.stdin.close()
            holder.wait(timeout=60 * SCALE)
        self.assertEqual(self.answer("lock", "Schedule.lock"), "acquired")

        os.unlink(os.path.join(self.workspace, "Schedule.lock"))
        os.symlink(os.path.join(self.dir, "target"), os.path.join(self.workspace, "Schedule.lock"))
        self.assertEqual(self.tool("lock", "Schedule.lock").stdout.strip(), "unsafe")
        with open(os.path.join(self.workspace, "Open.lock"), "w"):
            pass
        os.chmod(os.path.join(self.workspace, "Open.lock"), 0o644)
        self.assertEqual(self.tool("lock", "Open.lock").stdout.strip(), "unsafe")


class RunnerTest(Home):
    """The installed executable replaced by a script that does what its
    arguments say."""

    SCRIPT = """#!/bin/sh
case "$1" in
  bytes) head -c "$2" /dev/zero | tr '\\0' a ;;
  sleep) exec sleep 30 ;;
  stubborn) trap '' TERM; sleep 30 & echo "$$ $!" > "$2"; while :; do sleep 0.1; done ;;
esac
"""

    def setUp(self):
        super().setUp()
        self.answer("ensure-workspace")
        self.exe = os.path.join(self.installed, "Contents/MacOS/Parvel")
        with open(self.exe, "w") as f:
            f.write(self.SCRIPT)
        os.chmod(self.exe, 0o755)

    def run_for_output(self, *args):
        start = time.monotonic()
        done = self.tool("run-for-output", "--timeout", "1", "--grace", "1", *args)
        return done, time.monotonic() - start

    def test_output_and_limits(self):
        done, _ = self.run_for_output(self.exe, "bytes", "4095")
        self.assertEqual((done.returncode, done.stdout), (0, "a" * 4095))
        done, _ = self.run_for_output(self.exe, "bytes", "4096")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        done, took = self.run_for_output(self.exe, "sleep")
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertLess(took, 2.5 * SCALE)
        pids = os.path.join(self.dir, "pids")
        done, took = self.run_for_output(self.exe, "stubborn", pids)
        self.assertEqual(done.returncode, 1)
        self.assertLess(took, 3.5 * SCALE)
        # Killed, they are gone a moment later: the shell's sleep is no child
        # of the tool's, and its new parent reaps it.
        with open(pids) as f:
            for pid in map(int, f.read().split()):
                self.assertTrue(gone_within(pid, 5 * SCALE), pid)

    def test_a_child_outside_the_table_never_starts(self):
        outside = os.path.join(self.dir, "outside.sh")
        mark = os.path.join(self.dir, "started")
        with open(outside, "w") as f:
            f.write("#!/bin/sh\ntouch %s\n" % mark)
        os.chmod(outside, 0o755)
        done, _ = self.run_for_output(outside)
        self.assertEqual(done.returncode, 1)
        self.assertFalse(os.path.exists(mark))


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def gone_within(pid, seconds):
    deadline = time.monotonic() + seconds
    while alive(pid):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


class OutcomeTest(Home):
    def test_record_and_next_check(self):
        done = self.tool("record", "staged", "dev")
        self.assertEqual(done.stdout.strip(), "staged")
        self.assertIn("com.parvel.app BackgroundUpdates default: Update downloaded and verified; "
                      "ready to install when Parvel is idle or closed", done.stderr)
        done = self.tool("record", "Failed", "dev")
        self.assertEqual(done.stdout.strip(), "Failed")
        self.assertIn("com.parvel.app BackgroundUpdates error: Automatic update failed; another "
                      "attempt will run at a later scheduled wake", done.stderr)
        done = self.tool("next-check", "uat", "2026-01-01T00:00:00Z")
        self.assertIn("Next scheduled version check at or after 2026-01-01T00:15:00Z;",
                      done.stderr)


if __name__ == "__main__":
    TOOL, STAGE_APP, CODESIGN = sys.argv[1:4]
    del sys.argv[1:4]
    if os.geteuid() == 0:
        print("skipped: the update locks refuse the superuser")
        sys.exit(0)
    unittest.main()
