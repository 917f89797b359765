#!/usr/bin/env python3
"""A first install on a desktop, as a person meets it: the stage-home app in
a private ~/Applications launched by hand for the first time (the prepared
update test's set-up: stand-in systemctl, Xvfb with a tray host, xdotool,
the trace file). The first start leaves no failure in the service's
journal, the app's entry in the menus opens and reopens the tray, Update
Settings says nothing of the updater before it has answered, and a quit
leaves nothing in the runtime folder.

Run as a user other than root:
    python3 first_start_e2e_test.py TOOL STAGE_HOME_APP CODESIGN KEY_DIR \
        LAUNCH_AGENTS STAND_IN_FOLDER RELEASE RELEASE_SERVER PREPARED_UPDATE
"""

import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import prepared_update_e2e_test as prepared  # noqa: E402
import service_handover_test as handover  # noqa: E402
import tray_e2e_test as tray_e2e  # noqa: E402

ENTRY = ".local/share/applications/com.parvel.app.desktop"
ICON = ".local/share/icons/hicolor/scalable/apps/com.parvel.app.svg"
QUIT = "Quit Parvel Desktop APP"
PAUSED = "Automatic updates are paused. Turn them off and back on to try again."


class FirstStartTest(prepared.PreparedUpdateE2E):
    def runtime_folder(self):
        runtime = self.tray_env.get("XDG_RUNTIME_DIR")
        if runtime:
            return os.path.join(runtime, "parvel")
        return os.path.join(self.home, ".cache/parvel")

    def entry_command(self):
        """The entry's Exec as a command line. Its one argument is quoted
        as a shell quotes it in double quotes; the key's own escapes are
        doubled backslashes."""
        with open(os.path.join(self.home, ENTRY)) as f:
            lines = [line for line in f.read().splitlines() if line.startswith("Exec=")]
        self.assertEqual(len(lines), 1, lines)
        return shlex.split(lines[0][len("Exec="):].replace("\\\\", "\\"))

    def choose(self, icon, title):
        """Opens the icon's menu, with the popover closed first (a right
        click may land as the click that closes it), and picks title."""
        for _ in range(3):
            shown = self.trace.last("popover")
            if shown is not None and shown["visible"]:
                self.desktop.click(icon, 1)
                handover.await_true("the popover closed",
                                    lambda: not self.trace.last("popover")["visible"], 10)
            self.desktop.click(icon, 3)
            try:
                self.wait("interaction", "the menu", 5 * handover.SCALE, context_menu=True)
            except AssertionError:
                continue
            # The trace leaves out a menu_shown line equal to the last one.
            handover.await_true("the menu's items",
                                lambda: self.trace.last("menu_shown") is not None, 10)
            menu = self.trace.last("menu_shown")
            break
        else:
            self.fail("the menu never opened; the trace ends %r" % self.trace.events()[-6:])
        item = [i for i in menu["items"] if i["text"] == title]
        self.assertEqual(len(item), 1, menu)
        self.desktop.click(item[0]["rect"])

    def quit_from_menu(self, tray, icon):
        self.choose(icon, QUIT)
        self.assertEqual(tray.wait(timeout=tray_e2e.WAIT), 0)

    def test_a_clean_first_start_an_entry_that_opens_the_tray_and_no_leftovers(self):
        tray = self.start_tray()
        popover = self.wait("popover", "the popover", visible=True)
        icon = popover["icon"]
        # The first launch registers the service and, with nothing recorded,
        # registers it once more: the service it stops is a normal stop.
        self.trace.settles("background_state", {"state": "enabled"}, 90 * handover.SCALE)
        with open(os.path.join(self.home, handover.JOURNAL), errors="replace") as f:
            journal = f.read()
        self.assertNotIn("runtime_unavailable", journal)
        self.assertNotIn("ended with status 2", journal)
        self.assertFalse(os.path.lexists(os.path.join(self.home, ".config/Parvel",
                                                      "agent-startup.json")))

        # The app's entry in the menus, valid, with its icon.
        entry = os.path.join(self.home, ENTRY)
        check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))
        with open(os.path.join(self.installed, "Contents/Resources/com.parvel.app.svg"),
                  "rb") as a, open(os.path.join(self.home, ICON), "rb") as b:
            self.assertEqual(a.read(), b.read())
        command = self.entry_command()
        self.assertEqual(command, [os.path.join(self.installed, prepared.APP_EXE)])

        # Opened from the menus while the tray runs: the popover reopens.
        self.desktop.click(icon, 1)
        self.wait("popover", "the popover closed", visible=False)
        again = subprocess.run(command, env=self.tray_env, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30 * handover.SCALE)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.wait("popover", "the popover reopened", visible=True)
        self.assertIsNone(tray.poll())

        # Update Settings, with the updater registered: nothing is said of
        # the updater before its first answer, and never that updates are
        # paused.
        registered = tray_e2e.is_event("update_registration", command="enable", status=1)
        handover.await_true("the updater's registration",
                            lambda: any(registered(e) for e in self.trace.events()), 60)
        self.choose(icon, "Update Settings\u2026")
        self.settled_settings(lambda s: True)
        shown = [e for e in self.trace.events() if e["event"] == "update_settings" and e["visible"]]
        self.assertTrue(shown)
        for settings in shown:
            self.assertNotIn(PAUSED, settings["texts"])
            self.assertTrue(self.control(settings, prepared.TOGGLE)["checked"], settings)

        # Quit from the menu: nothing of the tray stays in its folder.
        socket = os.path.join(self.runtime_folder(), "com.parvel.app.tray.sock")
        self.assertTrue(os.path.lexists(socket))
        self.quit_from_menu(tray, icon)
        self.assertFalse(os.path.lexists(socket))

        # Opened from the menus with no tray running: a tray opens.
        with open(self.tray_log, "ab") as log:
            reopened = subprocess.Popen(command, env=self.tray_env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=log)
        self.procs.append(reopened)
        launch = self.wait("update_launch", "the new tray's launch")
        self.assertEqual((launch["pid"], launch["outcome"]), (reopened.pid, "opened"))
        self.wait("popover", "the new tray's popover", visible=True)
        self.assertTrue(os.path.lexists(socket))
        self.quit_from_menu(reopened, icon)
        self.assertFalse(os.path.lexists(socket))


def main():
    return handover.main(lambda path: setattr(prepared, "PREPARED_UPDATE", path))


if __name__ == "__main__":
    sys.exit(main())
