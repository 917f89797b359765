#!/usr/bin/env python3
"""parvel-launch-agents from the outside, with the stand-in systemctl as the
manager's tool and a private home: units are written, enabled and started,
and the started process sees the property list's values exactly.

usage: launch_agents_test.py TOOL STAND_IN_SYSTEMCTL_FOLDER
"""
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
STAND_IN = None
WAIT = 20.0  # generous: the machine may be loaded

# Values a unit file must carry through its quoting untouched.
AWKWARD = ['two  spaces', 'a "quoted" word', '100%', '$HOME and ${USER}', 'back\\slash', "it's"]


class LaunchAgentsToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="parvel-launch-agents-")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home, mode=0o700)
        self.env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                    "PARVEL_SYSTEMCTL": os.path.join(STAND_IN, "systemctl")}
        self.bundle = os.path.join(self.dir, "My 100% $Apps", "Parvel Desktop APP.app")
        self.out = os.path.join(self.dir, "seen")
        # The service stands for itself: it writes what it was given, then
        # stays up until it is stopped.
        self.write_program("Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService",
                           '#!/bin/sh\n'
                           'for a in "$@"; do printf "%%s\\n" "$a"; done > "%s.tmp"\n'
                           'printf "%%s\\n" "$AWKWARD" >> "%s.tmp"\n'
                           'mv "%s.tmp" "%s"\n'
                           'exec sleep 300\n' % ((self.out,) * 4))
        self.write_program("Contents/MacOS/Parvel", "#!/bin/sh\nexit 0\n")
        self.write_plist("com.parvel.app.agent.plist", {
            "Label": "com.parvel.app.agent",
            "BundleProgram": "Contents/Helpers/ParvelService.app/Contents/MacOS/ParvelService",
            "ProgramArguments": ["ParvelService"] + AWKWARD,
            "EnvironmentVariables": {"AWKWARD": " | ".join(AWKWARD)},
            "RunAtLoad": True,
            "KeepAlive": True,
        })
        self.write_plist("com.parvel.app.updater.plist", {
            "Label": "com.parvel.app.updater",
            "BundleProgram": "Contents/MacOS/Parvel",
            "ProgramArguments": ["Parvel", "--parvel-background-update"],
            "ProcessType": "Background",
            "RunAtLoad": True,
            "StartInterval": 900,
        })

    def tearDown(self):
        # Whatever is still registered is stopped with it.
        for extra in ([], ["--updater"]):
            self.tool("unregister", *extra, self.bundle)
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_program(self, relative, text):
        path = os.path.join(self.bundle, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def write_plist(self, name, value):
        folder = os.path.join(self.bundle, "Contents/Library/LaunchAgents")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML)

    def tool(self, *args):
        return subprocess.run([TOOL, *args], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def calls(self):
        path = os.path.join(self.home, ".local/state/fake-systemd/calls.log")
        with open(path) as f:
            return [line.split(" ", 1)[1].strip() for line in f]

    def unit(self, name):
        with open(os.path.join(self.home, ".local/share/systemd/user", name)) as f:
            return f.read()

    def test_service_agent_runs_with_the_lists_values(self):
        self.assertEqual(self.tool("status", self.bundle).stdout, "0\n")
        done = self.tool("register", self.bundle)
        self.assertEqual((done.returncode, done.stdout), (0, "1\n"), done.stderr)
        self.assertEqual(self.calls(), ["--user daemon-reload",
                                        "--user enable --now com.parvel.app.agent.service"])
        unit = self.unit("com.parvel.app.agent.service")
        self.assertIn("Restart=always\n", unit)
        self.assertIn("WantedBy=default.target\n", unit)
        deadline = time.monotonic() + WAIT
        while not os.path.exists(self.out) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(self.out) as f:
            self.assertEqual(f.read().split("\n")[:-1], AWKWARD + [" | ".join(AWKWARD)])
        entry = os.path.join(self.home, ".config/autostart/com.parvel.app.desktop")
        self.assertTrue(os.path.exists(entry))

        # Unregistering stops and removes it; a second time is no change.
        for _ in range(2):
            done = self.tool("unregister", self.bundle)
            self.assertEqual((done.returncode, done.stdout), (0, "0\n"), done.stderr)
        self.assertFalse(os.path.exists(entry))
        self.assertEqual(self.calls()[2:], [
            "--user disable --now com.parvel.app.agent.service", "--user daemon-reload"])

    def test_updater_is_a_timer_every_900_seconds(self):
        done = self.tool("register", "--updater", self.bundle)
        self.assertEqual((done.returncode, done.stdout), (0, "1\n"), done.stderr)
        timer = self.unit("com.parvel.app.updater.timer")
        self.assertIn("OnUnitActiveSec=900\n", timer)
        self.assertIn("WantedBy=timers.target\n", timer)
        # Registered already: nothing more is asked of the manager.
        before = len(self.calls())
        self.assertEqual(self.tool("register", "--updater", self.bundle).stdout, "1\n")
        self.assertEqual(len(self.calls()), before)
        self.assertEqual(self.tool("unregister", "--updater", self.bundle).stdout, "0\n")

    def test_a_masked_agent_reads_2_and_does_not_start(self):
        folder = os.path.join(self.home, ".config/systemd/user")
        os.makedirs(folder)
        os.symlink("/dev/null", os.path.join(folder, "com.parvel.app.agent.service"))
        self.assertEqual(self.tool("status", self.bundle).stdout, "2\n")
        done = self.tool("register", self.bundle)
        self.assertEqual((done.returncode, done.stderr), (1, "SystemdUser:1\n"))

    def test_channel_and_feed(self):
        self.assertEqual(self.tool("channel", self.bundle).stdout, "none\n")
        self.assertEqual(self.tool("status", os.path.join(self.dir, "none.app")).stdout, "3\n")
        feed = self.tool("feed", "uat")
        self.assertEqual(feed.returncode, 0, feed.stderr)
        self.assertTrue(feed.stdout.endswith("uat-updates/appcast.xml\n"), feed.stdout)
        self.assertEqual(self.tool("feed", "staging").returncode, 2)


if __name__ == "__main__":
    TOOL, STAND_IN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=1)
