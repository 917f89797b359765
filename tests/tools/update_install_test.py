"""parvel-update-transaction install-staged and the legacy commands from
outside: real signed builds swapped in a user's update workspace, the tool
killed at every durable step and inside every service call, and a rerun
that must finish the job.

Run (as a user other than root; the update locks refuse the superuser):
    python3 update_install_test.py TOOL CODESIGN KEY_DIR
"""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

import update_transaction_test as ground
from update_transaction_test import APP, ToolFixture

PREPARING = ("com.parvel.app BackgroundUpdates default: Installing update\u2026 Preparing the "
             "Background Service for application replacement")
NOT_READY = ("com.parvel.app BackgroundUpdates error: The updated application did not become "
             "ready; restoring the previous version\u2026")
LEGACY = ("Candidate.app", "Previous.app", "Retired.app", "Incoming.app", "failed-build.json",
          "tray-ready.json", "RegistrationAttempt")


def tree_hash(path):
    """Sorted paths with their type, mode, content digest and link target."""
    entries = []
    for base, dirs, files in os.walk(path):
        for name in sorted(dirs + files):
            full = os.path.join(base, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, path)
            if stat.S_ISLNK(st.st_mode):
                entries.append((rel, "link", os.readlink(full)))
            elif stat.S_ISDIR(st.st_mode):
                entries.append((rel, "dir", oct(stat.S_IMODE(st.st_mode))))
            else:
                with open(full, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                entries.append((rel, "file", oct(stat.S_IMODE(st.st_mode)), digest))
    return hashlib.sha256(repr(sorted(entries)).encode()).hexdigest()


@unittest.skipIf(os.geteuid() == 0, "the update locks refuse the superuser")
class InstallStagedTest(ToolFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.sources = {}
        self.sources["old"] = os.path.join(self.dir, "src", "1.0.5", APP)
        shutil.copytree(self.installed, self.sources["old"], symlinks=True)
        self.sources["new"] = self.new_source
        self.sources["prev"] = os.path.join(self.dir, "src", "1.0.4", APP)
        self.prev = self.bundle(self.sources["prev"], "1.0.4")
        self.hashes = {k: tree_hash(v) for k, v in self.sources.items()}
        self.calls = os.path.join(self.dir, "calls")
        self.steps = os.path.join(self.dir, "steps")

    # --- helpers

    def fresh(self, previous="prev", offer=False):
        """PREV as dev/Previous.app, OLD installed, NEW staged; with offer,
        an exit offer made to a tray whose environment is kept."""
        shutil.rmtree(self.home)
        for path in (self.calls, self.steps):
            if os.path.exists(path):
                os.unlink(path)
        os.makedirs(self.state, mode=0o700)
        os.chmod(self.root, 0o700)
        os.chmod(self.state, 0o700)
        shutil.copytree(self.sources["old"], self.installed, symlinks=True)
        if previous:
            shutil.copytree(self.sources[previous], os.path.join(self.state, "Previous.app"),
                            symlinks=True)
        shutil.copytree(self.new_source, self.incoming, symlinks=True)
        self.assertEqual(self.stage(), "staged")
        if offer:
            self.ok("offer", "--worker", "4242", "--keep-environment")
            self.assertEqual(len(self.kept_environments()), 1)

    def kept_environments(self):
        folder = os.path.join(self.runtime, "parvel")
        if not os.path.isdir(folder):
            return []
        return [n for n in os.listdir(folder) if n.startswith("tray-environment")]

    def install(self, *args):
        out, err, code = self.run_tool("install-staged", "--calls", self.calls, *args)
        self.assertEqual(code, 0, err)
        return out.strip(), err

    def calls_made(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def in_state(self, name):
        return os.path.join(self.state, name)

    def which(self, path):
        """The build at path: old, new, prev, or None when absent."""
        if not os.path.lexists(path):
            return None
        h = tree_hash(path)
        return next((k for k, v in self.hashes.items() if v == h), "other")

    def assert_end(self, result):
        """What a finished run leaves for its result."""
        names = os.listdir(self.state)
        self.assertNotIn("transaction.json", names)
        self.assertEqual(self.kept_environments(), [])
        self.assertNotIn("Candidate.app", names)
        self.assertEqual([n for n in names if n.startswith(".record-")], [])
        if result == "committed":
            self.assertEqual(self.which(self.installed), "new")
            self.assertEqual(self.which(self.in_state("Previous.app")), "old")
        else:
            self.assertEqual(self.which(self.installed), "old")
            self.assertEqual(self.which(self.in_state("Previous.app")), "prev")
        if result == "rolledBack":
            with open(self.in_state("failed-build.json")) as f:
                self.assertEqual(json.load(f), self.new)
            shutil.copytree(self.new_source, self.incoming, symlinks=True)
            self.assertEqual(self.stage(), "suppressed")

    # --- the kill matrix

    def test_a_run_killed_anywhere_is_finished_by_the_next(self):
        # The tray was offered an exit, its environment kept, and stayed:
        # the kept environment goes with the journal, each a step.
        roads = [
            ("committed", [], ["journal:switching", "exchange", "journal:committed",
                               "rename:Previous.app>Retired.app",
                               "rename:Candidate.app>Previous.app", "unlink:tray-environment",
                               "unlink:transaction.json"],
             ["service-enabled", "stop", "start"]),
            ("rolledBack", ["--start", "fail-for", self.new],
             ["journal:switching", "exchange", "journal:rollingBack", "exchange",
              "journal:rolledBack", "record:failed-build.json", "unlink:tray-environment",
              "unlink:transaction.json"],
             ["service-enabled", "stop", "start", "stop#2", "start#2"]),
        ]
        for end, options, expected, calls in roads:
            # The uninterrupted run names the steps to kill after.
            self.fresh(offer=True)
            result, err = self.install("--steps", self.steps, *options)
            self.assertEqual(result, end, err)
            self.assert_end(end)
            with open(self.steps) as f:
                steps = f.read().splitlines()
            self.assertEqual([s for s in steps if s in expected], expected)
            switching = steps.index("journal:switching")
            exchange = steps.index("exchange")
            unlink = steps.index("unlink:transaction.json")

            kills = []
            for n in range(1, len(steps) + 1):
                i = n - 1
                if switching <= i < exchange:
                    rerun = "deferred"
                elif i >= unlink:
                    rerun = "idle"
                else:
                    rerun = end
                kills.append((["--kill-after", str(n)], rerun, i >= unlink, steps[i]))
            for call in calls:
                kills.append((["--kill-in", call], "deferred" if call == "stop" else end, False,
                              call))

            for kill, rerun, orphan_allowed, name in kills:
                with self.subTest(road=end, kill=kill, step=name):
                    self.fresh(offer=True)
                    out, err, code = self.run_tool("install-staged", *kill, *options)
                    self.assertEqual(code, -signal.SIGKILL, out + err)
                    self.assertIn(self.which(self.installed), ("old", "new"))
                    old = time.time() - 120
                    for n in os.listdir(self.state):
                        if n.startswith(".record-"):
                            os.utime(self.in_state(n), (old, old))
                    result, err = self.install(*options)
                    self.assertEqual(result, rerun, err)
                    if not orphan_allowed:
                        self.assertFalse(os.path.lexists(self.in_state("Retired.app")))
                    self.assert_end(end if rerun == "idle" else rerun)

    # --- the service and the tray

    def test_the_service_choice_and_a_service_that_will_not_stop(self):
        self.fresh()
        before = self.read(self.journal_path())
        self.assertEqual(self.install("--service-enabled", "none")[0], "staged")
        self.assertEqual(self.read(self.journal_path()), before)
        self.assertEqual(self.calls_made(), ["serviceEnabled"])

        os.unlink(self.calls)
        result, err = self.install("--service-enabled", "false")
        self.assertEqual(result, "committed")
        self.assertEqual(self.calls_made(),
                         ["serviceEnabled", "stop 1.0.6 false", "start false"])
        self.assertIn(PREPARING + "\n", err)
        self.assert_end("committed")

        self.fresh()
        result, err = self.install("--stop", "fail")
        self.assertEqual(result, "deferred")
        self.assertEqual([c for c in self.calls_made() if c.startswith("start")], ["start true"])
        self.assert_end("deferred")

    def accept_offer(self):
        """The running tray accepts an exit offer; returns its token."""
        t = time.time()
        self.ok("offer", "--worker", "4242", "--now", str(t))
        self.assertEqual(self.ok("accept", "--now", str(t + 1), "--allow"), "true")
        return self.state_of()["journal"]["trayOffer"]

    def test_the_tray_that_quit_comes_back_on_the_installed_build(self):
        for options, result, build in [([], "committed", "new"),
                                       (["--allowed", "no"], "deferred", "old"),
                                       (["--relaunch", "fail-for", None], "rolledBack", "old")]:
            with self.subTest(options=options):
                self.fresh()
                token = self.accept_offer()
                options = [self.new if o is None else o for o in options]
                p = subprocess.Popen([ground.TOOL, "install-staged", "--calls", self.calls,
                                      "--relaunch", "ack", *options], env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = p.communicate(timeout=60)
                self.assertEqual((out.decode().strip(), p.returncode), (result, 0), err)
                identity = {"new": self.new, "old": self.old}[build]
                self.assertEqual(self.calls_made()[-1], "relaunch %s %s" % (identity, token))
                self.assertEqual(self.which(self.installed), build)
                if result == "rolledBack":
                    self.assertIn(NOT_READY + "\n", err.decode())
                    self.assertIn("relaunch %s %s" % (self.new, token), self.calls_made())
                    continue
                with open(self.in_state("tray-ready.json")) as f:
                    self.assertEqual(json.load(f), {"token": token, "build": identity,
                                                    "pid": p.pid})

    def test_an_offer_never_accepted_is_dropped_by_the_switch(self):
        self.fresh()
        self.ok("offer", "--worker", "4242")
        out, err, code = self.run_tool("install-staged", "--kill-at", "exchange")
        self.assertEqual(code, -signal.SIGKILL, out + err)
        journal = self.state_of()["journal"]
        self.assertEqual(journal["phase"], "switching")
        for member in ("trayOffer", "offerExpires", "offeringWorker"):
            self.assertNotIn(member, journal)
        self.assertEqual(self.install()[0], "committed")
        self.assertFalse([c for c in self.calls_made() if c.startswith("relaunch")])
        self.assert_end("committed")

    # --- the legacy layout

    def legacy_committed(self):
        """A committed journal in the workspace itself: NEW installed, OLD as
        its Candidate.app, PREV as its Previous.app."""
        shutil.rmtree(self.installed)
        shutil.rmtree(self.incoming)
        shutil.copytree(self.new_source, self.installed, symlinks=True)
        shutil.copytree(self.sources["old"], os.path.join(self.root, "Candidate.app"),
                        symlinks=True)
        shutil.copytree(self.sources["prev"], os.path.join(self.root, "Previous.app"),
                        symlinks=True)
        path = os.path.join(self.root, "transaction.json")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            json.dump({"format": 1, "phase": "committed", "from": self.old, "to": self.new}, f)

    def test_recover_legacy_committed(self):
        self.legacy_committed()
        holder = subprocess.Popen([ground.TOOL, "--channel", "legacy", "hold-lock", "--seconds",
                                   "60"], env=self.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            before = sorted(os.listdir(self.root))
            self.fails("recoveryRequired", "recover-legacy")
            self.assertEqual(sorted(os.listdir(self.root)), before)
        finally:
            holder.send_signal(signal.SIGKILL)
            holder.communicate()

        self.assertEqual(self.ok("recover-legacy"), "true")
        self.assertEqual(self.which(os.path.join(self.root, "Previous.app")), "old")
        archive = os.path.join(self.root, "Legacy Archive")
        self.assertEqual(stat.S_IMODE(os.lstat(archive).st_mode), 0o700)
        [saved] = os.listdir(archive)
        self.assertRegex(saved, r"^Previous\.app\.[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"
                                r"\.saved$")
        self.assertEqual(self.which(os.path.join(archive, saved)), "prev")
        for name in ("transaction.json", "Candidate.app"):
            self.assertFalse(os.path.lexists(os.path.join(self.root, name)))
        self.assertEqual(self.ok("recover-legacy"), "false")

    def test_archive_legacy_keeps_the_predecessor_in_the_channel(self):
        shutil.rmtree(self.incoming)
        shutil.copytree(self.sources["old"], os.path.join(self.root, "Previous.app"),
                        symlinks=True)
        ready = os.path.join(self.root, "tray-ready.json")
        with open(os.open(ready, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write('{"token":"%s","build":"x","pid":1}' % ground.TOKEN)
        self.ok("archive-legacy", "--destination", "dev")
        self.assertEqual(self.which(self.in_state("Previous.app")), "old")
        archive = os.path.join(self.root, "Legacy Archive")
        [saved] = os.listdir(archive)
        self.assertTrue(saved.startswith("tray-ready.json.") and saved.endswith(".saved"))
        for name in LEGACY:
            self.assertFalse(os.path.lexists(os.path.join(self.root, name)), name)


if __name__ == "__main__":
    ground.TOOL, ground.CODESIGN, ground.KEY_DIR = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
