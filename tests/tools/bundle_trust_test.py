#!/usr/bin/env python3
"""parvel-bundle-trust from the outside: the staged app and small fixture
apps signed with the build's keys by parvel-codesign, each changed one way
and re-signed (or not) the way an attacker or a broken build would.

usage: bundle_trust_test.py TOOL CODESIGN KEY_DIR LAUNCH_AGENTS STAGED_APP DEBUG_DIR STAGE_LIMIT_MIB
"""
import base64
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOL = CODESIGN = KEY_DIR = LAUNCH_AGENTS = STAGED_APP = DEBUG_DIR = STAGE_LIMIT_MIB = None
SERVICE = "Contents/Helpers/ParvelService.app"
ENV = {k: v for k, v in os.environ.items() if k != "PARVEL_RELEASE_TEST_ORIGIN"}


def run(*args, check=False):
    done = subprocess.run(list(args), capture_output=True, text=True, env=ENV, timeout=120)
    if check and done.returncode != 0:
        raise AssertionError("%s failed: %s" % (args, done.stderr))
    return done


def trust(*args):
    return run(TOOL, *args)


def last_line(text):
    lines = text.strip().splitlines()
    return lines[-1] if lines else ""


class Fixture:
    """A small dev app: its service bundle, a lone helper, both profiles."""

    def __init__(self, parent, name="Parvel Desktop APP.app"):
        self.app = os.path.join(parent, name)
        self.service = os.path.join(self.app, SERVICE)
        self.key = base64.b64encode(bytes(range(32))).decode()
        feed = run(LAUNCH_AGENTS, "feed", "dev", check=True).stdout.strip()
        os.makedirs(os.path.join(self.service, "Contents/MacOS"))
        os.makedirs(os.path.join(self.app, "Contents/MacOS"))
        self.write(self.app, "Contents/MacOS/Parvel", b"#!/bin/sh\nexit 0\n", 0o755)
        self.write(self.service, "Contents/MacOS/ParvelService", b"#!/bin/sh\nexit 0\n", 0o755)
        self.write(self.app, "Contents/Resources/readme.txt", b"text\n", 0o644)
        self.write(self.app, "Contents/Helpers/Tool", b"#!/bin/sh\nexit 0\n", 0o755)
        self.app_info = {
            "CFBundleIdentifier": "com.parvel.app",
            "CFBundleShortVersionString": "1.0.5", "CFBundleVersion": "1.0.5",
            "ParvelUpdateEnvironment": "dev", "SUFeedURL": feed,
            "SURequireSignedFeed": True, "SUVerifyUpdateBeforeExtraction": True,
            "SUSignedFeedFailureExpirationInterval": 0, "SUPublicEDKey": self.key,
            "ParvelSupportsBackgroundUpdates": True, "ParvelBackgroundUpdateCompatibility": 1,
        }
        self.service_info = {
            "CFBundleIdentifier": "com.parvel.app.agent",
            "CFBundleShortVersionString": "1.0.5", "CFBundleVersion": "1.0.5",
            "ParvelUpdateEnvironment": "dev", "SUPublicEDKey": self.key,
        }
        self.sign_all()

    @staticmethod
    def write(bundle, rel, data, mode):
        path = os.path.join(bundle, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def write_infos(self):
        for bundle, info in ((self.app, self.app_info), (self.service, self.service_info)):
            with open(os.path.join(bundle, "Contents/Info.plist"), "wb") as f:
                plistlib.dump(info, f)

    def sign(self, path, identifier, key_dir=None):
        run(CODESIGN, "sign", "--key-dir", key_dir or KEY_DIR, "--identifier", identifier, path,
            check=True)

    def sign_all(self, key_dir=None):
        self.write_infos()
        self.sign(os.path.join(self.app, "Contents/Helpers/Tool"), "com.parvel.tool", key_dir)
        self.sign(self.service, "com.parvel.app.agent", key_dir)
        self.sign(self.app, "com.parvel.app", key_dir)

    def identity(self, path=None, channel="dev"):
        return trust("identity", path or self.app, channel, self.key)

    def installer_update(self, path=None):
        return trust("installer-update", path or self.app)

    def verify(self, path=None):
        return trust("verify-parvel", path or self.app).stdout.strip()


class BundleTrustTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="parvel-bundle-trust-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def assertAccepted(self, fx, why=""):
        identity = fx.identity()
        self.assertEqual(identity.returncode, 0, why + identity.stderr)
        cdhash = run(CODESIGN, "cdhash", fx.app, check=True).stdout.strip()
        self.assertEqual(identity.stdout, "1.0.5|%s\n" % cdhash, why)
        return identity.stdout.strip()

    def assertRefused(self, fx, why, verifies=False, path=None):
        identity = fx.identity(path)
        self.assertEqual((identity.returncode, identity.stdout), (1, ""), why)
        self.assertEqual(last_line(identity.stderr), "preflight", why)
        update = fx.installer_update(path)
        self.assertEqual((update.returncode, last_line(update.stderr)),
                         (1, "updateRecoveryRequired"), why)
        self.assertEqual(fx.verify(path), "true" if verifies else "false", why)

    def test_the_staged_app_is_a_dev_build_with_an_identity(self):
        with open(os.path.join(STAGED_APP, "Contents/Info.plist"), "rb") as f:
            key = plistlib.load(f)["SUPublicEDKey"]
        identity = trust("identity", STAGED_APP, "dev", key)
        self.assertEqual(identity.returncode, 0, identity.stderr)
        cdhash = run(CODESIGN, "cdhash", STAGED_APP, check=True).stdout.strip()
        self.assertEqual(identity.stdout, "1.0.5|%s\n" % cdhash)
        uat = trust("identity", STAGED_APP, "uat", key)
        self.assertEqual((uat.returncode, last_line(uat.stderr)), (1, "preflight"))
        update = trust("installer-update", STAGED_APP)
        self.assertEqual(update.returncode, 0, update.stderr)
        self.assertEqual(json.loads(update.stdout),
                         {"channel": "dev", "key": key, "build": identity.stdout.strip()})
        self.assertEqual(run(LAUNCH_AGENTS, "channel", STAGED_APP).stdout, "dev\n")
        self.assertEqual(json.loads(trust("flags", STAGED_APP).stdout), {
            "layoutVersion": 1, "supportsIdleUpdates": True, "supportsIndependentUpdates": True,
            "devInterval": 900, "checkPolicyVersion": 1, "preparedResumeCompatibility": 1})

        copy = os.path.join(self.dir, "Parvel Desktop APP.app")
        self.assertEqual(trust("copy", STAGED_APP, copy).returncode, 0)
        self.assertEqual(trust("identity", copy, "dev", key).stdout, identity.stdout)
        refused = trust("copy", STAGED_APP, copy)
        self.assertEqual(refused.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(copy, os.path.basename(STAGED_APP))))

    def test_the_staged_app_is_small_and_its_symbols_are_kept_aside(self):
        if STAGE_LIMIT_MIB:
            du = run("du", "-s", "--block-size=1M", STAGED_APP, check=True).stdout.split()[0]
            self.assertLess(int(du), STAGE_LIMIT_MIB)
        service = os.path.join(STAGED_APP, SERVICE, "Contents/MacOS/ParvelService")
        gdb = run("gdb", "-nx", "-batch", "-iex", "set debug-file-directory " + DEBUG_DIR,
                  "-ex", "info line main", service)
        # Line information comes only from the debug file.
        self.assertRegex(gdb.stdout, r'^Line \d+ of ".*" starts at address .* <main\(')

    def test_any_change_to_app_or_service_refuses_the_build(self):
        def flip(path):
            with open(path, "r+b") as f:
                byte = f.read(1)
                f.seek(0)
                f.write(bytes([byte[0] ^ 1]))

        changes = {
            "flipped byte": lambda b: flip(os.path.join(b, "Contents/Info.plist")),
            "added file": lambda b: open(os.path.join(b, "Contents/extra"), "w").close(),
            "added empty folder": lambda b: os.mkdir(os.path.join(b, "Contents/empty")),
            "group write on a file": lambda b: os.chmod(os.path.join(b, "Contents/Info.plist"), 0o664),
            "executable bit removed": lambda b: os.chmod(
                os.path.join(b, "Contents/MacOS", os.listdir(os.path.join(b, "Contents/MacOS"))[0]),
                0o644),
            "link added": lambda b: os.symlink("Info.plist", os.path.join(b, "Contents/link")),
        }
        for name, change in changes.items():
            for where in ("app", "service"):
                with self.subTest(change=name, where=where):
                    fx = Fixture(os.path.join(self.dir, "%s-%s" % (name, where)))
                    self.assertAccepted(fx)
                    change(fx.app if where == "app" else fx.service)
                    self.assertRefused(fx, "%s in the %s" % (name, where))

    def test_nested_code_and_signers(self):
        # A service file changed and only the app signed again.
        fx = Fixture(os.path.join(self.dir, "resigned"))
        with open(os.path.join(fx.service, "Contents/MacOS/ParvelService"), "ab") as f:
            f.write(b"# changed\n")
        fx.sign(fx.app, "com.parvel.app")
        self.assertRefused(fx, "service changed under a new app signature")

        # The service gone, the app signed again: its code is sound, but it
        # is no build of a channel.
        fx = Fixture(os.path.join(self.dir, "no-service"))
        shutil.rmtree(fx.service)
        fx.sign(fx.app, "com.parvel.app")
        self.assertRefused(fx, "service removed", verifies=True)

        # Signed by a team key certified without the Developer ID usage, or
        # for another team.
        for name, team, usage in (("no-usage", "7QJ2LXK9VD", "none"),
                                  ("other-team", "OTHERTEAM1", "developer-id-application")):
            keys = os.path.join(self.dir, name + "-keys")
            run(CODESIGN, "certify", "--root-key", os.path.join(KEY_DIR, "root.key"),
                "--team", team, "--usage", usage, "--out", keys, check=True)
            shutil.copy(os.path.join(KEY_DIR, "root.pub"), keys)
            fx = Fixture(os.path.join(self.dir, name))
            fx.sign_all(keys)
            self.assertRefused(fx, name)
        self.assertEqual(run(CODESIGN, "certify", "--root-key", os.path.join(KEY_DIR, "root.key"),
                             "--team", "7QJ2LXK9VD", "--usage", "app", "--out",
                             os.path.join(self.dir, "bad")).returncode, 2)

        # Reached through a symbolic link.
        fx = Fixture(os.path.join(self.dir, "real"))
        self.assertAccepted(fx)
        os.symlink(os.path.join(self.dir, "real"), os.path.join(self.dir, "linked"))
        linked = os.path.join(self.dir, "linked", os.path.basename(fx.app))
        self.assertRefused(fx, "through a link", verifies=True, path=linked)

    def test_links_resolve_only_through_sealed_entries(self):
        # name: (sealed links, links in the signature folder, signs)
        out_through_signature = [("Contents/Resources/escape", "../_CodeSignature/u/outside.txt")]
        cases = {
            "through the signature folder": (out_through_signature, [], False),
            "through the signature folder, a link there leading out": (
                out_through_signature, [("Contents/_CodeSignature/u", "../../..")], False),
            "a chain among sealed entries": (
                [("Contents/Resources/up", "../.."),
                 ("Contents/Resources/plist", "up/Contents/Info.plist"),
                 ("Contents/first", "Resources/plist")], [], True),
        }
        for name, (links, unsealed, signs) in cases.items():
            with self.subTest(name):
                parent = os.path.join(self.dir, name)
                app = os.path.join(parent, "Tool.app")
                Fixture.write(app, "Contents/Info.plist", b"<plist/>\n", 0o644)
                Fixture.write(app, "Contents/Resources/readme.txt", b"text\n", 0o644)
                Fixture.write(parent, "outside.txt", b"beside the bundle\n", 0o644)
                for rel, target in links + unsealed:
                    os.makedirs(os.path.dirname(os.path.join(app, rel)), exist_ok=True)
                    os.symlink(target, os.path.join(app, rel))
                sign = run(CODESIGN, "sign", "--key-dir", KEY_DIR, "--identifier", "com.parvel.tool",
                           app)
                if not signs:
                    self.assertEqual(sign.returncode, 1)
                    self.assertIn("link leads out of the code", sign.stderr)
                    continue
                self.assertEqual(sign.returncode, 0, sign.stderr)
                verify = run(CODESIGN, "verify", "--root-pub", os.path.join(KEY_DIR, "root.pub"), app)
                self.assertEqual((verify.returncode, verify.stdout), (0, "com.parvel.tool 7QJ2LXK9VD\n"),
                                 verify.stderr)

    def test_profile_variants(self):
        key31 = base64.b64encode(bytes(31)).decode()
        key33 = base64.b64encode(bytes(33)).decode()
        # name: (app changes, service changes, identity accepted, installer accepted)
        variants = {
            "compatibility real 1.0": ({"ParvelBackgroundUpdateCompatibility": 1.0}, {}, True, False),
            "compatibility 2": ({"ParvelBackgroundUpdateCompatibility": 2}, {}, False, False),
            "key of 31 bytes": ({"SUPublicEDKey": key31}, {}, False, False),
            "key of 33 bytes": ({"SUPublicEDKey": key33}, {}, False, False),
            "service key without =": ({}, {"SUPublicEDKey": None}, False, False),
            "CFBundleVersion 105": ({"CFBundleVersion": "105"}, {}, False, False),
            "version 01.0.5": ({"CFBundleVersion": "01.0.5", "CFBundleShortVersionString": "01.0.5"},
                               {"CFBundleVersion": "01.0.5", "CFBundleShortVersionString": "01.0.5"},
                               False, False),
            "prod profile": ({"ParvelUpdateEnvironment": "prod", "SUFeedURL": "prod"},
                             {"ParvelUpdateEnvironment": "prod"}, False, False),
            "expiration 0.0, require-signed 1": (
                {"SUSignedFeedFailureExpirationInterval": 0.0, "SURequireSignedFeed": 1}, {},
                True, True),
            "expiration 1": ({"SUSignedFeedFailureExpirationInterval": 1}, {}, False, False),
            "require-signed 2": ({"SURequireSignedFeed": 2}, {}, False, False),
            "supports background updates 1": ({"ParvelSupportsBackgroundUpdates": 1}, {}, True, True),
            "supports background updates YES": (
                {"ParvelSupportsBackgroundUpdates": "YES"}, {}, False, False),
            "environment Dev": ({"ParvelUpdateEnvironment": "Dev"}, {"ParvelUpdateEnvironment": "Dev"},
                                False, False),
        }
        for name, (app, service, identity_ok, installer_ok) in variants.items():
            with self.subTest(variant=name):
                fx = Fixture(os.path.join(self.dir, name))
                for info, changes in ((fx.app_info, app), (fx.service_info, service)):
                    for k, v in changes.items():
                        if k == "SUFeedURL":
                            v = run(LAUNCH_AGENTS, "feed", v, check=True).stdout.strip()
                        if k == "SUPublicEDKey" and v is None:
                            v = info[k].rstrip("=")
                        info[k] = v
                fx.sign_all()
                identity = fx.identity()
                self.assertEqual(identity.returncode, 0 if identity_ok else 1, identity.stderr)
                update = fx.installer_update()
                self.assertEqual(update.returncode, 0 if installer_ok else 1, update.stderr)
                if not installer_ok:
                    self.assertEqual(last_line(update.stderr), "updateRecoveryRequired")
                else:
                    self.assertEqual(json.loads(update.stdout)["build"], identity.stdout.strip())

    def test_info_plist_errors_pass_through(self):
        fx = Fixture(os.path.join(self.dir, "binary"))
        with open(os.path.join(fx.app, "Contents/Info.plist"), "wb") as f:
            plistlib.dump(fx.app_info, f, fmt=plistlib.FMT_BINARY)
        fx.sign(fx.app, "com.parvel.app")
        update = fx.installer_update()
        self.assertEqual(update.returncode, 1)
        self.assertNotIn("updateRecoveryRequired", update.stderr)
        self.assertEqual(last_line(fx.identity().stderr), "preflight")

    def test_flags_public_key_and_versions(self):
        fx = Fixture(os.path.join(self.dir, "flags"))
        flags = lambda: json.loads(trust("flags", fx.app).stdout)
        cases = [
            ({"ParvelBackgroundUpdateLayoutVersion": 1}, "layoutVersion", 1),
            ({"ParvelBackgroundUpdateLayoutVersion": True}, "layoutVersion", 0),
            ({"ParvelBackgroundUpdateLayoutVersion": 1.0}, "layoutVersion", 0),
            ({}, "layoutVersion", 0),
            ({}, "devInterval", None),
            ({"ParvelDEVUpdateCheckInterval": 900}, "devInterval", 900),
            ({"ParvelSupportsIdleBackgroundUpdates": 1}, "supportsIdleUpdates", True),
            ({"ParvelSupportsIdleBackgroundUpdates": "YES"}, "supportsIdleUpdates", False),
            ({"ParvelUpdateCheckPolicyVersion": 2.0}, "checkPolicyVersion", 2),
            ({"ParvelPreparedUpdateResumeCompatibility": 1}, "preparedResumeCompatibility", 1),
        ]
        base_info = dict(fx.app_info)
        for changes, key, want in cases:
            with self.subTest(changes=changes, key=key):
                fx.app_info = dict(base_info, **changes)
                fx.write_infos()
                self.assertEqual(flags()[key], want)
        os.remove(os.path.join(fx.app, "Contents/Info.plist"))
        self.assertEqual(flags(), {
            "layoutVersion": 0, "supportsIdleUpdates": False, "supportsIndependentUpdates": False,
            "devInterval": None, "checkPolicyVersion": 0, "preparedResumeCompatibility": 0})

        fx.app_info = base_info
        fx.write_infos()
        self.assertEqual(trust("public-key", "dev", fx.app).stdout, fx.key + "\n")
        self.assertEqual(trust("public-key", "uat", fx.app).stdout, "none\n")
        self.assertEqual(trust("code-hash", fx.app).stdout,
                         run(CODESIGN, "cdhash", fx.app, check=True).stdout)
        self.assertEqual(trust("code-hash", self.dir).stdout, "none\n")

        texts = ["1.4.2", "10.0.0", "1.04.2", "1.4", "1.4.2.0", "+1.4.2", "-1.4.2", "1.4.2 "]
        self.assertEqual(trust("version", *texts).stdout.splitlines(),
                         ["1 4 2", "10 0 0"] + ["none"] * 6)
        self.assertEqual(trust("version").returncode, 2)
        self.assertEqual(trust("identity", fx.app, "staging", fx.key).returncode, 2)


if __name__ == "__main__":
    TOOL, CODESIGN, KEY_DIR, LAUNCH_AGENTS, STAGED_APP, DEBUG_DIR = sys.argv[1:7]
    STAGE_LIMIT_MIB = int(sys.argv[7])  # 0: no limit (a sanitizer build)
    unittest.main(argv=sys.argv[:1], verbosity=1)
