#!/usr/bin/env python3
"""The tray driver as the tray's end-to-end tests use it: the app's delegate
under Xvfb, with no service running, driven by steps.

usage: tray_driver_e2e_test.py DRIVER
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

DRIVER = None
# Longer deadlines for the sanitizer builds, whose programs run slower.
SCALE = max(1.0, float(os.environ.get("PARVEL_TEST_TIME_SCALE", "1")))

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import test_locks  # noqa: E402


def reserve_display():
    """A display number for xvfb-run -n that no other test process holds and
    no X server uses (tests/fakes/x_display.h: the same numbers and lock
    files): xvfb-run -a can hand one display to two runs that start at
    once."""
    first, last = 200, 399
    start = random.randrange(last - first + 1)
    for i in range(last - first + 1):
        n = first + (start + i) % (last - first + 1)
        if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
            continue
        if test_locks.hold("/tmp/parvel-test-display-%d.lock" % n):
            return n
    raise RuntimeError("no free X display")


class TrayDriverTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="parvel-tray-driver-")
        os.chmod(self.home, 0o700)
        self.addCleanup(shutil.rmtree, self.home, True)

    def drive(self, *args, step_timeout=30):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY",
                                                         "QT_QPA_PLATFORM")}
        env["HOME"] = self.home
        # xvfb-run's own folder in a place of the test's, which no other
        # test's clean-up can reach.
        env["TMPDIR"] = os.path.join(self.home, "tmp")
        os.makedirs(env["TMPDIR"], exist_ok=True)
        # A sanitizer build reports leaks of the libraries the tray loads too.
        env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "tray_lsan.supp")
        return subprocess.run(["xvfb-run", "-n", str(reserve_display()), DRIVER, "--timeout",
                               str(int(step_timeout * SCALE)), *args],
                              env=env, capture_output=True, text=True, timeout=240 * SCALE)

    def test_no_service_ends_in_the_unavailable_screen(self):
        shots = os.path.join(self.home, "shots")
        marker = os.path.join(self.home, "idle")
        run = self.drive("--shots", shots, "wait:Preparing secure sign-in",
                         "wait:We could not finish pairing",
                         "wait:Parvel Desktop APP is temporarily unavailable. Try again in a moment.",
                         "idle", "touch:" + marker)
        self.assertEqual(run.returncode, 0, run.stderr)
        # Nothing left waiting for the absent service; the file tells a test so.
        self.assertTrue(os.path.exists(marker))
        lines = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertTrue(lines)
        last = lines[-1]["windows"][0]
        self.assertIn("Start new pairing", [b["text"] for b in last["buttons"]])
        self.assertTrue(all(b["enabled"] for b in last["buttons"]))
        self.assertTrue(os.path.exists(os.path.join(shots, "001.png")))

    def test_without_a_service_the_start_up_screen_asks_four_times_a_second_apart(self):
        run = self.drive("wait:Preparing secure sign-in", "wait:We could not finish pairing")
        self.assertEqual(run.returncode, 0, run.stderr)

        def first_shown(text):
            for line in run.stdout.splitlines():
                shown = json.loads(line)
                if any(text in t for w in shown["windows"] for t in w["texts"]):
                    return shown["t"]
            self.fail("never shown: " + text)

        # The popover shown and the screen appearing join the start-up
        # attempts instead of spending their retries.
        stayed = first_shown("We could not finish pairing") - first_shown(
            "Preparing secure sign-in")
        self.assertTrue(2.5 <= stayed <= 4.0 * SCALE, stayed)
        asked = [line for line in run.stderr.splitlines()
                 if line.startswith("parvel-tray-driver: sent onboarding.status ")]
        self.assertEqual(len(asked), 4, run.stderr)

    def test_background_state_timeouts_and_usage(self):
        run = self.drive("--background", "notRegistered", "wait:Enable Background Service",
                         "gone:Preparing secure sign-in")
        self.assertEqual(run.returncode, 0, run.stderr)
        # The first launch's registration fails with that error.
        run = self.drive("--background", "unavailable:SystemdUser:1",
                         "wait:Background Service unavailable (SystemdUser:1).",
                         "wait:Enable Background Service")
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.drive("--background", "requiresApproval", "wait:Welcome to Parvel Desktop APP",
                         step_timeout=2)
        self.assertEqual(run.returncode, 1)
        self.assertIn("timed out: wait:Welcome to Parvel Desktop APP", run.stderr)
        for bad in (["--background", "sleeping", "wait:x"],
                    ["--background", "unavailable:not_found", "wait:x"], ["jump:x"], []):
            self.assertEqual(self.drive(*bad).returncode, 2, bad)


if __name__ == "__main__":
    DRIVER = sys.argv.pop(1)
    unittest.main()
