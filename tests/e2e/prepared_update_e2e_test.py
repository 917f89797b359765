#!/usr/bin/env python3
"""The tray's update half as a person meets it: the stage-home app in a
private ~/Applications (the service hand-over test's set-up: keys, HOME,
stand-in systemctl, signing) run under Xvfb with a real tray host (the tray
test's desktop), clicked with xdotool and read through its trace file, which
a relaunched tray writes too.

Run as a user other than root (the update locks refuse the superuser):
    python3 prepared_update_e2e_test.py TOOL STAGE_HOME_APP CODESIGN KEY_DIR \
        LAUNCH_AGENTS STAND_IN_FOLDER RELEASE RELEASE_SERVER PREPARED_UPDATE
TOOL is parvel-update-worker (the stage-home twin), PREPARED_UPDATE
parvel-prepared-update.
"""

import os
import plistlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import service_handover_test as handover  # noqa: E402
import tray_e2e_test as tray_e2e  # noqa: E402

PREPARED_UPDATE = None
APP_EXE = "Contents/MacOS/Parvel"
RELAUNCH = "--parvel-background-relaunch"
UPDATER = "com.parvel.app.updater"
TOGGLE = "Install updates automatically"
COMMITTED = "The last automatic update installed successfully."
FAILED_DISABLE = "Parvel couldn\u2019t unregister the background updater."
INSTALLED = "Update installed successfully"
MENU_ENTRY = ".local/share/applications/com.parvel.app.desktop"


def address_space(pid):
    """The process's virtual size (KiB) and its number of mappings."""
    with open("/proc/%d/status" % pid) as f:
        size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    with open("/proc/%d/maps" % pid) as f:
        mappings = sum(1 for _ in f)
    return size, mappings


class PreparedUpdateE2E(handover.Handover):
    def setUp(self):
        super().setUp()
        # The tray makes Worker.app itself, from the installed app.
        shutil.rmtree(self.worker)
        self.procs = []
        self.addCleanup(self.end_procs)
        self.desktop = tray_e2e.Desktop(self.dir, self.procs)
        self.desktop.start()
        self.trace_file = os.path.join(self.dir, "trace.jsonl")
        self.trace = tray_e2e.Trace(self.trace_file)
        # Where the tray's resume worker sends its journal entries.
        self.journal = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(self.journal.close)
        journal_path = os.path.join(self.dir, "journal.socket")
        self.journal.bind(journal_path)
        self.journal.setblocking(False)
        self.journal_entries = []
        self.tray_env = dict(self.env, DISPLAY=self.desktop.display,
                             PARVEL_UI_TRACE_FILE=self.trace_file,
                             PARVEL_JOURNAL_SOCKET=journal_path)
        del self.tray_env["QT_QPA_PLATFORM"]

    def tearDown(self):
        # A resume or scheduled run still going is this test's (the trays
        # its worker started end with the installed app's processes).
        for pid in handover.processes_of(os.path.join(self.worker, APP_EXE)):
            os.kill(pid, signal.SIGKILL)
        super().tearDown()

    def end_procs(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()

    # --- helpers

    def start_tray(self):
        self.tray_log = os.path.join(self.dir, "tray.log")
        with open(self.tray_log, "ab") as log:
            tray = subprocess.Popen([os.path.join(self.installed, APP_EXE)], env=self.tray_env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=log)
        self.procs.append(tray)
        return tray

    def wait(self, name, what, timeout=tray_e2e.WAIT, **fields):
        try:
            return self.trace.wait(tray_e2e.is_event(name, **fields), what, timeout)
        except AssertionError as e:
            with open(self.tray_log, errors="replace") as f:
                raise AssertionError("%s\n-- the tray's log:\n%s" % (e, f.read())) from None

    def journal_received(self):
        """Every journal entry received so far, as fields."""
        while True:
            try:
                self.journal_entries.append(handover.journal_fields(self.journal.recv(65536)))
            except BlockingIOError:
                return self.journal_entries

    def systemctl(self, *args):
        return self.run_tool(os.path.join(handover.STAND_IN, "systemctl"), "--user", *args,
                             timeout=60)

    def unit(self, suffix):
        return os.path.join(self.home, ".local/share/systemd/user", UPDATER + suffix)

    def version_of(self, bundle):
        with open(os.path.join(bundle, "Contents/Info.plist"), "rb") as f:
            return plistlib.load(f)["CFBundleShortVersionString"]

    def enabled_setting(self):
        return self.defaults().get("Parvel.backgroundUpdates.enabled")

    def stage(self, candidate):
        """Stages candidate as a scheduled run does, once no run holds
        Schedule.lock (the updater's first run starts as it is enabled)."""
        deadline = time.monotonic() + 120 * handover.SCALE
        while True:
            done = self.run_tool(PREPARED_UPDATE, "--app", self.installed, "stage", candidate)
            if done.stdout.strip() != "busy" or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "staged"), done.stderr)

    def relaunched_trays(self):
        return {pid: args[2] for pid, args in
                handover.processes_of(os.path.join(self.installed, APP_EXE)).items()
                if len(args) == 3 and args[1] == RELAUNCH}

    def settled_settings(self, condition, timeout=60):
        """The latest update_settings event once the window shows, no change
        is under way (every control enabled) and condition holds."""
        deadline = time.monotonic() + timeout * handover.SCALE
        while True:
            last = self.trace.last("update_settings")
            if (last is not None and last["visible"] and
                    all(c["enabled"] for c in last["controls"]) and condition(last)):
                return last
            if time.monotonic() > deadline:
                raise AssertionError("the update settings never settled; last %r" % (last,))
            time.sleep(0.05)

    def watch_presence(self, path, interval=0.02):
        """Looks for path every interval on a thread of its own until the
        returned operation stops it and answers (looks, misses)."""
        stop = threading.Event()
        seen = [0, 0]

        def look():
            while not stop.is_set():
                seen[0] += 1
                if not os.path.lexists(path):
                    seen[1] += 1
                stop.wait(interval)
        watcher = threading.Thread(target=look)
        watcher.start()

        def done():
            stop.set()
            watcher.join()
            return tuple(seen)
        self.addCleanup(done)
        return done

    def control(self, settings, text):
        found = [c for c in settings["controls"] if c["text"] == text]
        self.assertEqual(len(found), 1, settings)
        return found[0]


class InstallingAlertTest(PreparedUpdateE2E):
    def test_a_tray_started_while_an_update_installs_only_offers_quit(self):
        self.hold_lock("Tray.lock")
        self.assertFalse(os.path.lexists(os.path.join(self.state, "transaction.json")))
        tray = self.start_tray()
        alert = self.wait("alert", "the alert", visible=True)
        self.assertEqual(alert["texts"], ["Parvel is installing an update",
                                          "Open Parvel again in a moment."])
        self.assertEqual([b["text"] for b in alert["buttons"]], ["Quit"])
        self.desktop.click(alert["buttons"][0]["rect"])
        self.assertEqual(tray.wait(timeout=tray_e2e.WAIT), 0)


class ResumeTest(PreparedUpdateE2E):
    def test_an_idle_tray_hands_over_comes_back_new_and_turns_updates_off_and_on(self):
        # Launched by hand: the tray takes Tray.lock and registers the
        # updater through a Worker.app of its own.
        tray = self.start_tray()
        launch = self.wait("update_launch", "the launch")
        self.assertEqual(launch, {"event": "update_launch", "pid": tray.pid, "eligible": True,
                                  "channel": "dev", "relaunch": None, "tray_lock": "acquired",
                                  "outcome": "opened"})
        busy = self.run_tool(handover.TOOL, "lock", "Tray.lock")
        self.assertEqual((busy.returncode, busy.stdout.strip()), (1, "busy"))
        # The start put the app in the menus; from here through the update,
        # it never leaves them.
        entry = os.path.join(self.home, MENU_ENTRY)
        handover.await_true("the menu entry", lambda: os.path.lexists(entry))
        entry_watch = self.watch_presence(entry)
        self.wait("update_registration", "the updater's registration", 60 * handover.SCALE,
                  command="enable", status=1)
        self.assertTrue(os.path.isfile(os.path.join(self.worker, APP_EXE)))
        self.assertEqual(self.systemctl("is-enabled", UPDATER + ".timer").stdout.strip(),
                         "enabled")
        with open(self.unit(".service")) as f:
            service = f.read()
        self.assertIn('\nExecStart="%s" "--parvel-background-update"\n'
                      % os.path.join(self.installed, APP_EXE), service)

        popover = self.wait("popover", "the popover", visible=True)
        icon = popover["icon"]
        self.desktop.click(icon, 3)
        menu = self.wait("menu_shown", "the menu")
        self.assertIn("Update Settings\u2026", [item["text"] for item in menu["items"]])
        self.desktop.xdotool("key", "Escape")
        self.wait("interaction", "the menu closed", context_menu=False)
        self.desktop.click(icon, 1)
        self.wait("popover", "the popover again", visible=True)

        # A newer build staged while the popover is open waits.
        candidate = os.path.join(self.dir, "candidate", handover.APP)
        build = self.newer_copy(self.installed, candidate, "1.0.6")
        self.stage(candidate)
        self.wait("prepared_update", "the pending update", pending=True, idle=False)
        time.sleep(1)  # a resume, were it wrongly started, would show by now
        self.assertEqual([e for e in self.trace.events() if e["event"] == "prepared_resume"], [])
        self.assertIsNone(tray.poll())

        # Closed while another process holds Schedule.lock: each resume is
        # refused, and the tray's address space stays flat across them (a
        # check's thread left unjoined would keep its 8 MiB stack and two
        # mappings).
        release = self.hold_lock("Schedule.lock")

        def refused_resume():
            self.desktop.click(icon, 1)
            self.wait("popover", "the popover closed", visible=False)
            self.wait("prepared_resume", "a refused resume", 60 * handover.SCALE, phase="ended")
            # Read as they come: a full socket would drop the install's.
            self.journal_received()
            self.desktop.click(icon, 1)
            self.wait("popover", "the popover again", visible=True)
        refused_resume()
        before = address_space(tray.pid)
        for _ in range(8):
            refused_resume()
        after = address_space(tray.pid)
        self.assertLess(after[0] - before[0], 8 * 1024, (before, after))
        self.assertLess(after[1] - before[1], 8, (before, after))
        release()
        refused = len([e for e in self.trace.events() if e["event"] == "prepared_resume"])

        # Closed, the tray is idle: the worker takes over and the tray quits.
        self.desktop.click(icon, 1)
        self.wait("popover", "the popover closed", visible=False)
        started = self.wait("prepared_resume", "the resume", 60 * handover.SCALE,
                            phase="started")
        self.assertIsInstance(started["worker_pid"], int)
        quit = self.wait("tray_exit", "the exit", 60 * handover.SCALE)
        # The worker writes its exit offer into the journal, then its line:
        # the tray takes whichever reaches it first, the line or the
        # journal's change, and it quits for that worker either way.
        self.assertIn(quit["via"], ("handoff", "offer"))
        if quit["via"] == "handoff":
            resumed = [e["phase"] for e in self.trace.events()
                       if e["event"] == "prepared_resume"][refused:]
            self.assertEqual(resumed, ["started", "handoff"])
        self.assertEqual(tray.wait(timeout=tray_e2e.WAIT), 0)
        handed_over = time.monotonic()

        # Back as the new build.
        opened = self.wait("relaunch", "the relaunched tray", 60 * handover.SCALE,
                           phase="opened")
        self.assertLess(time.monotonic() - handed_over, 60 * handover.SCALE)
        self.assertEqual(opened["build"], build)
        self.assertEqual(self.version_of(self.installed), "1.0.6")
        self.assertEqual(self.cdhash(self.installed), build.split("|", 1)[1])
        relaunched = self.relaunched_trays()
        self.assertEqual(len(relaunched), 1, relaunched)
        (pid, token), = relaunched.items()
        self.assertEqual(self.ready(), {"token": token, "build": build, "pid": pid})
        # The worker commits once it has read the acknowledgement, which
        # the tray writes before it opens: the outcome can come a moment later.
        handover.await_true("the committed outcome", lambda: self.defaults().get(
            "Parvel.backgroundUpdates.lastOutcome.dev") == "committed")
        looks, misses = entry_watch()
        self.assertEqual(misses, 0, looks)
        # The resume worker installed it, outside the updater's unit: its
        # lines are in that unit's journal all the same.
        handover.await_true("the install in the updater's journal", lambda: any(
            INSTALLED in e.get("MESSAGE", "") for e in self.journal_received()))
        for entry in self.journal_received():
            self.assertEqual(entry["USER_UNIT"], UPDATER + ".service", entry)
            self.assertEqual(entry["SYSLOG_IDENTIFIER"], "com.parvel.app", entry)
            self.assertIn(entry["PRIORITY"], ("3", "6"), entry)
            self.assertTrue(entry["MESSAGE"].startswith("com.parvel.app "), entry)

        # Its update settings: on, with the outcome.
        self.desktop.click(icon, 3)
        menu = self.wait("menu_shown", "the relaunched tray's menu")
        item = [i for i in menu["items"] if i["text"] == "Update Settings\u2026"]
        self.assertEqual(len(item), 1, menu)
        self.desktop.click(item[0]["rect"])
        settings = self.settled_settings(lambda s: COMMITTED in s["texts"])
        self.assertTrue(self.control(settings, TOGGLE)["checked"], settings)

        # Off while a run holds Schedule.lock: refused, with Retry; the
        # setting is off, the updater still registered.
        release = self.hold_lock("Schedule.lock")
        self.desktop.click(self.control(settings, TOGGLE)["rect"])
        settings = self.settled_settings(lambda s: FAILED_DISABLE in s["texts"])
        self.assertFalse(self.control(settings, TOGGLE)["checked"], settings)
        retry = self.control(settings, "Retry")
        self.assertEqual(self.enabled_setting(), False)
        self.assertEqual(self.systemctl("is-enabled", UPDATER + ".timer").stdout.strip(),
                         "enabled")
        self.assertTrue(os.path.isdir(self.worker))

        # Retried once the lock is free: unregistered, Worker.app and the
        # units gone.
        release()
        self.desktop.click(retry["rect"])
        self.wait("update_registration", "the disable", 60 * handover.SCALE,
                  command="disable", status=0)
        settings = self.settled_settings(lambda s: FAILED_DISABLE not in s["texts"])
        self.assertFalse(self.control(settings, TOGGLE)["checked"], settings)
        self.assertFalse(os.path.lexists(self.worker))
        self.assertFalse(os.path.lexists(self.unit(".timer")))
        self.assertFalse(os.path.lexists(self.unit(".service")))

        # On again: registered, Worker.app back.
        self.desktop.click(self.control(settings, TOGGLE)["rect"])
        self.wait("update_registration", "the enable", 60 * handover.SCALE,
                  command="enable", status=1)
        self.assertTrue(os.path.isfile(os.path.join(self.worker, APP_EXE)))
        self.assertEqual(self.enabled_setting(), True)
        self.assertIn(pid, self.relaunched_trays())


class SlowRefreshTest(PreparedUpdateE2E):
    def test_the_tray_answers_clicks_and_quits_while_the_worker_copy_is_refreshed(self):
        tray = self.start_tray()
        self.wait("update_registration", "the updater's registration", 60 * handover.SCALE,
                  command="enable", status=1)
        popover = self.wait("popover", "the popover", visible=True)
        icon = popover["icon"]
        self.desktop.click(icon, 1)
        self.wait("popover", "the popover closed", visible=False)

        # A worker copy that needs a refresh (it declares no prepared-update
        # resume), whose status child takes 40 s to answer and ignores a
        # polite request to end.
        slow = os.path.join(self.dir, "slow", handover.APP)
        shutil.copytree(self.worker, slow, symlinks=True)
        info = os.path.join(slow, "Contents/Info.plist")
        with open(info, "rb") as f:
            plist = plistlib.load(f)
        plist.pop("ParvelPreparedUpdateResumeCompatibility", None)
        with open(info, "wb") as f:
            plistlib.dump(plist, f)
        exe = os.path.join(slow, APP_EXE)
        os.unlink(exe)
        with open(exe, "w") as f:
            f.write("#!/bin/sh\ntrap '' TERM\nsleep 40\n")
        os.chmod(exe, 0o755)
        self.sign_app(slow)
        shutil.rmtree(self.worker)
        os.rename(slow, self.worker)

        def status_child():
            exe = os.path.join(self.worker, APP_EXE)
            return next((pid for pid, args in handover.processes_of().items()
                         if exe in args and "status" in args), None)

        def end_status_child():
            pid = status_child()
            if pid:
                os.killpg(pid, signal.SIGKILL)
        self.addCleanup(end_status_child)

        # Staged while the tray is idle: its resume refreshes the copy first.
        candidate = os.path.join(self.dir, "candidate", handover.APP)
        self.newer_copy(self.installed, candidate, "1.0.6")
        self.stage(candidate)
        handover.await_true("the status child", lambda: status_child() is not None, 60)

        # The main thread does not wait for it: a click opens the popover.
        self.desktop.click(icon, 1)
        clicked = time.monotonic()
        deadline = clicked + 0.2 * handover.SCALE
        while True:
            last = self.trace.last("popover")
            if last is not None and last["visible"]:
                break
            self.assertLess(time.monotonic(), deadline,
                            "the popover did not open within 200 ms of the click")
            time.sleep(0.005)
        self.assertIsNotNone(status_child())
        self.assertIsNone(tray.poll())

        # Quit does not wait for the child either: it ends it, and the tray
        # is gone within two seconds.
        self.desktop.click(icon, 3)
        menu = self.wait("menu_shown", "the menu")
        quit_item = [i for i in menu["items"] if i["text"] == "Quit Parvel Desktop APP"]
        self.assertEqual(len(quit_item), 1, menu)
        self.desktop.click(quit_item[0]["rect"])
        self.assertEqual(tray.wait(timeout=2.0 * handover.SCALE), 0)
        self.assertIsNone(status_child())


def main():
    return handover.main(lambda path: globals().update(PREPARED_UPDATE=path))


if __name__ == "__main__":
    sys.exit(main())
