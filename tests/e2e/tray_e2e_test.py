#!/usr/bin/env python3
"""The tray as a person meets it: the staged app under Xvfb with a real tray
host (trayer), driven with xdotool, read through its debug trace.

usage: tray_e2e_test.py STAGED_APP
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

STAGED_APP = None
SCREEN = (1280, 800)
# A deadline, never a pause: generous, since the machine may be loaded, and
# longer still for the sanitizer builds (PARVEL_TEST_TIME_SCALE).
SCALE = max(1.0, float(os.environ.get("PARVEL_TEST_TIME_SCALE", "1")))
WAIT = 20.0 * SCALE


class Trace:
    """The app's trace lines, read from its standard error file (or the
    file PARVEL_UI_TRACE_FILE names)."""

    def __init__(self, path):
        self.path = path
        self.seen = 0

    def events(self):
        out = []
        try:
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    line = line.strip()
                    if line.startswith("{"):
                        try:
                            out.append(json.loads(line))
                        except ValueError:
                            pass
        except FileNotFoundError:
            pass
        return out

    def wait(self, predicate, what, timeout=WAIT):
        """The first event after the last one waited for that matches."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            events = self.events()
            for i in range(self.seen, len(events)):
                if predicate(events[i]):
                    self.seen = i + 1
                    return events[i]
            time.sleep(0.05)
        raise AssertionError("no %s in the trace:\n%s" % (what, open(self.path).read()))

    def last(self, event):
        found = [e for e in self.events() if e.get("event") == event]
        return found[-1] if found else None

    def settles(self, event, want, timeout=WAIT):
        """Waits until the latest event of this name equals want (a dict of
        the fields to compare); the app may report earlier states first."""
        deadline = time.monotonic() + timeout
        while True:
            last = self.last(event)
            if last is not None and all(last.get(k) == v for k, v in want.items()):
                return last
            if time.monotonic() >= deadline:
                raise AssertionError("%s never settled on %r; last %r" % (event, want, last))
            time.sleep(0.05)


def is_event(name, **fields):
    return lambda e: e.get("event") == name and all(e.get(k) == v for k, v in fields.items())


class Desktop:
    """Xvfb on a free display with a real tray host (trayer), and xdotool to
    drive it. The processes go into procs, for the caller to end."""

    def __init__(self, workdir, procs):
        self.dir = workdir
        self.procs = procs
        self.display = None
        self.env = None

    def start(self):
        # A display that another X server on the machine takes or drops
        # under this one makes trayer fail at once: start over on a new one.
        for attempt in range(3):
            problem = self.start_once()
            if problem is None:
                return
            for p in self.procs:
                p.kill()
                p.wait()
            del self.procs[:]
        raise AssertionError(problem)

    def start_once(self):
        """Xvfb and trayer; None once the tray host is up, else why not."""
        read, write = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % SCREEN,
             "-nolisten", "tcp"],
            pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(xvfb)
        os.close(write)
        number = b""
        with os.fdopen(read, "rb") as f:
            while not number.endswith(b"\n"):
                chunk = f.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            return "Xvfb gave no display"
        self.display = ":" + number.decode().strip()
        self.env = {"PATH": "/usr/bin:/bin", "DISPLAY": self.display, "LANG": "C.UTF-8"}
        trayer_log = os.path.join(self.dir, "trayer.log")
        with open(trayer_log, "wb") as log:
            trayer = subprocess.Popen(
                ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                 "--width", "120", "--height", "26", "--SetDockType", "true",
                 "--transparent", "false"],
                env=self.env, stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(trayer)
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and trayer.poll() is None:
            owner = subprocess.run(["xdotool", "search", "--class", "trayer"], env=self.env,
                                   capture_output=True, text=True)
            if owner.returncode == 0 and owner.stdout.strip():
                return None
            time.sleep(0.1)
        with open(trayer_log, errors="replace") as log:
            return "trayer did not come up on %s (exit status %s, Xvfb %s): %s" % (
                self.display, trayer.poll(), xvfb.poll(), log.read())

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True)

    def click(self, rect, button=1):
        """A click in the middle of rect ([x, y, width, height] on screen)."""
        # A person's clicks are apart: the app takes a press that closes
        # its popover and comes back to the icon as one press.
        time.sleep(0.4)
        x, y, w, h = rect
        self.xdotool("mousemove", str(x + w // 2), str(y + h // 2), "click", str(button))


class TrayE2ETest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="parvel-tray-e2e-")
        self.procs = []
        self.desktop = Desktop(self.dir, self.procs)
        self.desktop.start()
        self.display, self.env = self.desktop.display, self.desktop.env

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def home(self, name):
        home = os.path.join(self.dir, name)
        os.makedirs(home, mode=0o700)
        return home

    def start(self, bundle, home):
        err = os.path.join(self.dir, "%s.stderr" % os.path.basename(home))
        env = dict(self.env, HOME=home, QT_LOGGING_RULES="com.parvel.app.ui.debug=true",
                   QT_MESSAGE_PATTERN="%{message}",
                   # A sanitizer build reports leaks of the libraries it
                   # loads, not only ours.
                   LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % os.path.join(
                       os.path.dirname(os.path.abspath(__file__)), "tray_lsan.supp"))
        with open(err, "wb") as f:
            p = subprocess.Popen([os.path.join(bundle, "Contents/MacOS/Parvel")], env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f)
        self.procs.append(p)
        return p, Trace(err), env

    def xdotool(self, *args):
        self.desktop.xdotool(*args)

    def click(self, icon, button):
        self.desktop.click(icon, button)

    def enrolled_home(self, name):
        """A home whose first launch has been handled: the app leaves its
        service agent unregistered."""
        home = self.home(name)
        folder = os.path.join(home, ".config", "com.parvel.app")
        os.makedirs(folder, mode=0o700)
        path = os.path.join(folder, "defaults.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            json.dump({"Parvel.backgroundAgent.firstLaunchHandled": 2}, f)
        return home

    def test_installed_tray(self):
        home = self.enrolled_home("home")
        tray, trace, env = self.start(STAGED_APP, home)

        shown = trace.wait(is_event("popover", visible=True), "shown popover")
        self.assertEqual(shown["anchor"], "icon")
        self.assertEqual(shown["width"], 460)
        self.assertTrue(240 <= shown["height"] <= 640, shown)
        x, y, w, h = shown["x"], shown["y"], shown["width"], shown["height"]
        self.assertTrue(0 <= x and x + w <= SCREEN[0] and 0 <= y and y + h <= SCREEN[1], shown)
        icon = shown["icon"]
        # Below the icon and 8 pixels from the panel that holds it, never
        # flush with the screen's edges.
        self.assertEqual(y, icon[1] + icon[3] + 8)
        self.assertLessEqual(x, icon[0])
        self.assertGreaterEqual(x + w, min(icon[0] + icon[2], SCREEN[0] - 8))
        self.assertTrue(8 <= x and x + w <= SCREEN[0] - 8, shown)

        trace.settles("tray_status", {"subtitle": "Get started", "pill": "Action needed"})
        trace.settles("context_menu", {"items": [
            "Parvel Desktop APP 1.0.5", "Not connected", "-", "Uninstall Parvel Desktop APP\u2026",
            "Quit Parvel Desktop APP"]})
        screen = trace.wait(lambda e: e.get("event") == "screen" and
                            e.get("name") == "background_item", "row on screen")
        texts = screen["texts"]
        self.assertEqual(texts[:3], [
            "Background Service", "Parvel Desktop APP is not registered to run in the background.",
            "Enable Background Service"])
        # The updates strip: its button, then the installed package.
        self.assertEqual(texts[3], "Check for updates")
        self.assertTrue(texts[4].startswith("v1.0.5 \u00b7 "), texts)
        trace.settles("background_state", {"state": "not_registered", "code": None})

        # A left click closes the popover, the next opens it, a right click
        # while it is open opens the menu.
        self.click(icon, 1)
        trace.wait(is_event("popover", visible=False), "closed popover")
        self.click(icon, 1)
        trace.wait(is_event("popover", visible=True), "popover shown again")
        self.click(icon, 3)
        trace.wait(is_event("interaction", popover=False, context_menu=True), "open menu")
        self.xdotool("key", "Escape")
        trace.wait(is_event("interaction", context_menu=False), "closed menu")

        # A second launch asks this one to reopen and ends at once.
        started = time.monotonic()
        second = subprocess.run([os.path.join(STAGED_APP, "Contents/MacOS/Parvel")], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        took = time.monotonic() - started
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertLess(took, 3.0 * SCALE)
        trace.wait(is_event("popover", visible=True), "popover reopened")
        self.assertIsNone(tray.poll())

        # A replaced executable quits the app at its next check.
        executable = os.path.join(STAGED_APP, "Contents/MacOS/Parvel")
        os.utime(executable)
        touched = time.monotonic()
        self.assertEqual(tray.wait(timeout=WAIT), 0)
        self.assertLess(time.monotonic() - touched, 5.0 * SCALE)
        # Its socket went with it; the lock file stays for the next tray.
        folder = os.path.join(home, ".cache/parvel")
        self.assertFalse(os.path.lexists(os.path.join(folder, "com.parvel.app.tray.sock")))
        self.assertTrue(os.path.isfile(os.path.join(folder, "com.parvel.app.tray.lock")))

    def test_copy_elsewhere(self):
        copy = os.path.join(self.dir, "Downloads", "Parvel Desktop APP.app")
        shutil.copytree(STAGED_APP, copy, symlinks=True)
        tray, trace, _ = self.start(copy, self.home("elsewhere"))
        screen = trace.wait(lambda e: e.get("event") == "screen" and
                            e.get("name") == "move_to_applications", "move notice")
        self.assertEqual(screen["texts"][0], "Move Parvel Desktop APP to Applications")
        trace.settles("context_menu", {"items": [
            "Parvel Desktop APP 1.0.5", "Not connected", "-", "Quit Parvel Desktop APP"]})
        trace.settles("background_state", {"code": None})
        tray.send_signal(signal.SIGTERM)
        self.assertEqual(tray.wait(timeout=WAIT), 0)


if __name__ == "__main__":
    STAGED_APP = sys.argv.pop(1)
    unittest.main()
