"""parvel-update-transaction from outside: the update transaction's files as
a user's update workspace holds them, with real signed bundles, real
processes on one lock, and the tool killed after a durable step.

Run (as a user other than root; the update locks refuse the superuser):
    python3 update_transaction_test.py TOOL CODESIGN KEY_DIR
KEY_DIR is the build's signing keys; where they cannot be read (CI's
unprivileged run), the test makes keys of its own.
"""

import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = CODESIGN = KEY_DIR = None
# Deadlines stretch for the sanitizer builds.
SCALE = max(1.0, float(os.environ.get("PARVEL_TEST_TIME_SCALE", "1")))

APP = "Parvel Desktop APP.app"
TOKEN = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"
OTHER_TOKEN = "1A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"
PLIST = """<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.parvel.app</string>
<key>CFBundleShortVersionString</key><string>{version}</string>
</dict></plist>
"""


class ToolFixture:
    """A private HOME with a "dev" state folder, the installed app (1.0.5)
    and a newer build (1.0.6) in Incoming.app, and the tool's helpers."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="parvel-update-transaction-")
        self.home = os.path.join(self.dir, "home")
        self.root = os.path.join(self.home, ".config/Parvel/Background Updates")
        self.state = os.path.join(self.root, "dev")
        os.makedirs(self.state, mode=0o700)
        os.chmod(self.root, 0o700)
        os.chmod(self.state, 0o700)
        keys = KEY_DIR
        if not os.access(os.path.join(keys, "team.key"), os.R_OK):
            keys = os.path.join(self.dir, "keys")
            subprocess.run([CODESIGN, "keygen", "--out", keys], check=True, capture_output=True)
        self.keys = keys
        # The session's runtime folder, where a tray's environment is kept.
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "PARVEL_CODESIGN_ROOT_PUBLIC_KEY_FILE": os.path.join(keys, "root.pub"),
        }
        self.installed = os.path.join(self.home, "Applications", APP)
        self.old = self.bundle(self.installed, "1.0.5")
        self.new_source = os.path.join(self.dir, "src", "1.0.6", APP)
        self.new = self.bundle(self.new_source, "1.0.6")
        self.incoming = os.path.join(self.state, "Incoming.app")
        shutil.copytree(self.new_source, self.incoming, symlinks=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    # --- helpers

    def bundle(self, path, version):
        """A small app bundle signed as the app; returns its identity."""
        os.makedirs(os.path.join(path, "Contents/MacOS"))
        with open(os.path.join(path, "Contents/Info.plist"), "w") as f:
            f.write(PLIST.format(version=version))
        exe = os.path.join(path, "Contents/MacOS/Parvel")
        with open(exe, "w") as f:
            f.write("#!/bin/sh\necho %s\n" % version)
        os.chmod(exe, 0o755)
        subprocess.run([CODESIGN, "sign", "--key-dir", self.keys, "--identifier",
                        "com.parvel.app", path], check=True, capture_output=True)
        digest = subprocess.run([CODESIGN, "cdhash", path], check=True, capture_output=True)
        return version + "|" + digest.stdout.decode().strip()

    def run_tool(self, *args, **kw):
        p = subprocess.run([TOOL, *args], capture_output=True, env=self.env, timeout=60, **kw)
        return p.stdout.decode(), p.stderr.decode(), p.returncode

    def ok(self, *args):
        out, err, code = self.run_tool(*args)
        self.assertEqual(code, 0, err)
        return out.strip()

    def fails(self, raw, *args):
        out, err, code = self.run_tool(*args)
        self.assertEqual(code, 1, out + err)
        self.assertTrue(err.startswith("error: %s: " % raw), err)

    def state_of(self):
        return json.loads(self.ok("state"))

    def journal_path(self):
        return os.path.join(self.state, "transaction.json")

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()

    def put(self, name, data, mode=0o600):
        path = os.path.join(self.state, name)
        if os.path.lexists(path):
            os.unlink(path)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        os.write(fd, data.encode() if isinstance(data, str) else data)
        os.close(fd)
        os.chmod(path, mode)

    def stage(self):
        return self.ok("stage", "--expected", self.new, "--version", "1.0.6")

    def tree(self, path):
        out = {}
        for base, _, files in os.walk(path):
            for name in files:
                full = os.path.join(base, name)
                out[os.path.relpath(full, path)] = self.read(full)
        return out

    def temporaries(self):
        return [n for n in os.listdir(self.state) if n.startswith(".record-")]


@unittest.skipIf(os.geteuid() == 0, "the update locks refuse the superuser")
class UpdateTransactionToolTest(ToolFixture, unittest.TestCase):

    # --- staging

    def test_stage_discard_and_refusals(self):
        self.assertEqual(self.ok("identity", self.installed), self.old)
        self.assertTrue(self.old.startswith("1.0.5|"))

        self.assertEqual(self.stage(), "staged")
        st = os.lstat(self.journal_path())
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        raw = self.read(self.journal_path())
        self.assertNotIn(b" ", raw)
        self.assertEqual(json.loads(raw), {"format": 1, "phase": "staged", "from": self.old,
                                           "to": self.new, "targetVersion": "1.0.6"})
        candidate = os.path.join(self.state, "Candidate.app")
        self.assertEqual(self.tree(candidate), self.tree(self.new_source))
        self.assertFalse(os.path.lexists(self.incoming))

        self.assertEqual(self.stage(), "busy")
        self.ok("discard")
        self.assertFalse(os.path.lexists(self.journal_path()))
        self.assertFalse(os.path.lexists(candidate))

        # An Incoming.app of another build: refused, nothing left.
        other = self.bundle(os.path.join(self.dir, "src", "1.0.7", APP), "1.0.7")
        shutil.copytree(os.path.join(self.dir, "src", "1.0.7", APP), self.incoming, symlinks=True)
        self.assertNotEqual(other, self.new)
        self.fails("unexpectedBuild", "stage", "--expected", self.new, "--version", "1.0.6")
        self.assertFalse(os.path.lexists(self.incoming))
        self.assertFalse(os.path.lexists(candidate))
        self.assertFalse(os.path.lexists(self.journal_path()))

        # The build that was rolled back once is not staged again.
        shutil.copytree(self.new_source, self.incoming, symlinks=True)
        self.put("failed-build.json", json.dumps(self.new))
        self.assertEqual(self.stage(), "suppressed")
        self.assertEqual(self.state_of()["failedBuild"], self.new)

    def test_a_held_lock_answers_busy_until_its_holder_dies(self):
        holder = subprocess.Popen([TOOL, "hold-lock", "--seconds", "60"], env=self.env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            started = time.monotonic()
            self.assertEqual(self.stage(), "busy")
            self.assertLess(time.monotonic() - started, 1.0 * SCALE)
            self.assertEqual(self.ok("hold-lock", "--seconds", "0"), "busy")
        finally:
            holder.send_signal(signal.SIGKILL)
            holder.communicate()
        self.assertEqual(self.stage(), "staged")

    # --- reading the journal

    def test_state_reads_only_sound_journals(self):
        self.assertEqual(self.state_of(), {
            "journal": None, "error": None, "hasJournal": False, "hasBlockingJournal": False,
            "hasCommittedJournal": False, "blocksTrayOpening": False, "failedBuild": None,
            "trayReady": None})

        good = {"format": 1, "phase": "staged", "from": "a", "to": "b", "targetVersion": "1"}
        text = json.dumps(good)
        self.put("transaction.json", text + " " * (4095 - len(text)))
        s = self.state_of()
        self.assertEqual(s["journal"], good)
        self.assertIsNone(s["error"])

        invalid = [
            text + " " * (4096 - len(text)),
            json.dumps(dict(good, format=2)),
            json.dumps(dict(good, to="a")),
            json.dumps({k: v for k, v in good.items() if k != "targetVersion"}),
            json.dumps(dict(good, offerExpires=5.5)),
        ]
        for data in invalid:
            with self.subTest(data=data[:80]):
                self.put("transaction.json", data)
                s = self.state_of()
                self.assertEqual(s["error"], "invalidJournal")
                self.assertIsNone(s["journal"])
                self.assertTrue(s["hasJournal"])
                self.assertTrue(s["hasBlockingJournal"])
                self.assertTrue(s["blocksTrayOpening"])
                self.assertFalse(s["hasCommittedJournal"])

        self.put("transaction.json", text, mode=0o644)
        self.assertEqual(self.state_of()["error"], "unsafeLocation")
        self.put("transaction.json", text)
        os.link(self.journal_path(), os.path.join(self.dir, "second"))
        self.assertEqual(self.state_of()["error"], "unsafeLocation")
        os.unlink(os.path.join(self.dir, "second"))
        self.put("elsewhere.json", text)
        os.unlink(self.journal_path())
        os.symlink("elsewhere.json", self.journal_path())
        self.assertEqual(self.state_of()["error"], "io")
        os.unlink(self.journal_path())
        self.put("transaction.json", text)
        os.chmod(self.state, 0o755)
        s = self.state_of()
        self.assertEqual(s["error"], "unsafeLocation")
        self.assertTrue(s["hasJournal"])

    # --- crash safety

    def test_a_write_killed_after_its_temporary_leaves_the_old_journal(self):
        self.assertEqual(self.stage(), "staged")
        before = self.read(self.journal_path())
        steps = os.path.join(self.dir, "steps")
        out, err, code = self.run_tool("--steps", steps, "offer", "--worker", "4242",
                                       "--kill-at", "temp:transaction.json")
        self.assertEqual(code, -signal.SIGKILL, err)
        self.assertEqual(self.read(steps), b"temp:transaction.json\n")
        self.assertEqual(self.read(self.journal_path()), before)
        self.assertEqual(self.state_of()["journal"]["phase"], "staged")
        [temporary] = self.temporaries()
        self.assertRegex(temporary, r"^\.record-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}$")

        # Young: survives an offer. Two minutes old: gone after the next.
        self.ok("offer", "--worker", "4242")
        self.assertEqual(self.temporaries(), [temporary])
        old = time.time() - 120
        os.utime(os.path.join(self.state, temporary), (old, old))
        self.ok("offer", "--worker", "4242")
        self.assertEqual(self.temporaries(), [])
        self.assertEqual(self.state_of()["journal"]["offeringWorker"], 4242)

    def test_offers_beside_readers_never_show_a_partial_journal(self):
        self.assertEqual(self.stage(), "staged")
        failures = []

        def offers():
            for _ in range(100):
                _, err, code = self.run_tool("offer", "--worker", "4242")
                if code != 0:
                    failures.append(err)

        writer = threading.Thread(target=offers)
        writer.start()
        for _ in range(100):
            out, err, code = self.run_tool("state")
            s = json.loads(out) if code == 0 else {}
            if code != 0 or s["error"] is not None or s["journal"] is None:
                failures.append(out + err)
        writer.join()
        self.assertEqual(failures, [])
        self.assertEqual(self.temporaries(), [])

    # --- the tray

    def test_exit_offer_and_acceptance(self):
        self.assertEqual(self.stage(), "staged")
        t = 1797314400.0
        self.ok("offer", "--worker", "4242", "--now", str(t))
        offered = self.state_of()["journal"]
        for late in (t + 10, t - 0.5):
            out, err, code = self.run_tool("accept", "--now", str(late), "--allow")
            self.assertEqual((out, code), ("false\n", 0), err)
        self.assertEqual(self.state_of()["journal"], offered)

        out, err, code = self.run_tool("accept", "--now", str(t + 9.9), "--allow")
        self.assertEqual((out, err, code), ("true\n", "asked 4242\n", 0))
        s = self.state_of()
        self.assertEqual(s["journal"]["trayOffer"], offered["trayOffer"])
        self.assertNotIn("offerExpires", s["journal"])
        self.assertNotIn("offeringWorker", s["journal"])
        self.assertTrue(s["blocksTrayOpening"])
        self.ok("discard")
        self.assertEqual(self.state_of()["journal"], s["journal"])

        # A worker id of 1 is never asked.
        os.unlink(self.journal_path())
        shutil.rmtree(os.path.join(self.state, "Candidate.app"))
        shutil.copytree(self.new_source, self.incoming, symlinks=True)
        self.assertEqual(self.stage(), "staged")
        self.ok("offer", "--worker", "1", "--now", str(t))
        out, err, code = self.run_tool("accept", "--now", str(t + 1), "--allow")
        self.assertEqual((out, err, code), ("false\n", "", 0))

    def test_relaunch_token_acknowledgement(self):
        journal = {"format": 1, "phase": "committed", "from": self.old, "to": self.new,
                   "trayOffer": TOKEN}
        self.put("transaction.json", json.dumps(journal))
        self.assertEqual(self.ok("permits", "--token", TOKEN, "--build", self.new), "true")
        self.assertEqual(self.ok("permits", "--token", TOKEN, "--build", self.old), "false")
        self.assertEqual(self.ok("permits", "--token", OTHER_TOKEN, "--build", self.new), "false")

        self.fails("invalidJournal", "ack", "--token", OTHER_TOKEN, "--build", self.new,
                   "--pid", "321")
        self.assertFalse(os.path.lexists(os.path.join(self.state, "tray-ready.json")))

        self.ok("ack", "--token", TOKEN.lower(), "--build", self.new, "--pid", "321")
        ready = os.path.join(self.state, "tray-ready.json")
        self.assertEqual(stat.S_IMODE(os.lstat(ready).st_mode), 0o600)
        self.assertEqual(json.loads(self.read(ready)),
                         {"token": TOKEN, "build": self.new, "pid": 321})
        self.assertEqual(self.ok("ready", "--token", TOKEN, "--build", self.new, "--pid", "321"),
                         "true")
        self.assertEqual(self.ok("ready", "--token", TOKEN, "--build", self.new, "--pid", "322"),
                         "false")

    def test_handoff_line(self):
        r, w = os.pipe()
        p = subprocess.run([TOOL, "handoff"], stdout=w, stderr=subprocess.PIPE, env=self.env,
                           timeout=60)
        os.close(w)
        self.assertEqual(p.returncode, 0, p.stderr)
        with os.fdopen(r, "rb") as f:
            self.assertEqual(f.read(), b"parvel-prepared-handoff\n")

        r, w = os.pipe()
        os.close(r)
        p = subprocess.run([TOOL, "handoff"], stdout=w, stderr=subprocess.PIPE, env=self.env,
                           timeout=60)
        os.close(w)
        self.assertEqual(p.returncode, 1, p.stderr)


if __name__ == "__main__":
    TOOL, CODESIGN, KEY_DIR = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
