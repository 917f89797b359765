"""parvel-config-edit from outside: the editors' bytes as a user's files get
them, and what Codex's TOML reader (python's tomllib) makes of them.

Run: python3 config_edit_test.py PATH_TO_parvel-config-edit
With PARVEL_NODE and PARVEL_CODEX_JS set (node, and the Codex CLI of the test
peers), the real Codex reads the files too.
"""

import json
import os
import stat
import subprocess
import sys
import tempfile
import tomllib
import unittest

TOOL = None

ENDPOINT = "http://127.0.0.1:43180"
BEARER = "tok-1"
CONFLICT = "error: Codex OTel configuration conflicts with an existing configuration\n"
BOM = b"\xef\xbb\xbf"


def read_toml(data):
    """What Codex reads from a config.toml: its reader skips a leading mark."""
    return tomllib.loads(data.decode("utf-8-sig"))


def toml_or_none(data):
    try:
        return read_toml(data)
    except (tomllib.TOMLDecodeError, UnicodeDecodeError):
        return None


def run(*args, stdin=b"", env=None):
    p = subprocess.run([TOOL, *args], input=stdin, capture_output=True, timeout=60, env=env)
    return p.stdout, p.stderr.decode(), p.returncode


def block(endpoint=ENDPOINT, bearer=BEARER, capture=False, tail=""):
    signal = '", protocol = "binary", headers = { "authorization" = "Bearer %s" } } }\n' % bearer
    return (
        "# BEGIN PARVEL MANAGED OTEL\n[otel]\nenvironment = \"parvel\"\n"
        f"log_user_prompt = {'true' if capture else 'false'}\n"
        f'exporter = {{ otlp-http = {{ endpoint = "{endpoint}/v1/logs' + signal
        + f'metrics_exporter = {{ otlp-http = {{ endpoint = "{endpoint}/v1/metrics' + signal
        + 'trace_exporter = "none"\n' + tail + "# END PARVEL MANAGED OTEL\n"
    ).encode()


USER_CONFIG = b'''model = "o3"
notes = """
[otel]
"""

[profiles.otel]
model = "gpt-5"

[otel_extra]
enabled = true'''


class CodexTest(unittest.TestCase):
    def test_render_rerender_remove(self):
        out, err, code = run("codex-render", ENDPOINT, BEARER, "false", stdin=USER_CONFIG)
        self.assertEqual((err, code), ("ok\n", 0))
        self.assertEqual(out, USER_CONFIG + b"\n" + block())
        config = tomllib.loads(out.decode())
        self.assertEqual(config["otel"]["exporter"]["otlp-http"]["endpoint"], ENDPOINT + "/v1/logs")
        self.assertEqual(
            config["otel"]["metrics_exporter"]["otlp-http"]["headers"]["authorization"],
            "Bearer " + BEARER)
        self.assertIs(config["otel"]["log_user_prompt"], False)
        del config["otel"]
        self.assertEqual(config, tomllib.loads(USER_CONFIG.decode()))

        # Another writer puts a table inside the block and one after it.
        inside = b"\n[projects.\"/src\"]\ntrust_level = \"trusted\"\n"
        after = b"\n[mcp_servers.docs]\ncommand = \"docs\"\n"
        edited = USER_CONFIG + b"\n" + block(tail=inside.decode()) + after
        self.assertEqual(run("codex-managed", stdin=edited)[0], b"true\n")
        out, err, code = run("codex-render", "http://127.0.0.1:43199/", "tok-2", "true", stdin=edited)
        self.assertEqual((err, code), ("ok\n", 0))
        self.assertEqual(
            out, USER_CONFIG + b"\n" + block("http://127.0.0.1:43199", "tok-2", True) + inside + after)
        config = tomllib.loads(out.decode())
        self.assertEqual(config["otel"]["exporter"]["otlp-http"]["endpoint"],
                         "http://127.0.0.1:43199/v1/logs")
        self.assertIs(config["otel"]["log_user_prompt"], True)
        self.assertEqual(config["projects"]["/src"]["trust_level"], "trusted")
        self.assertEqual(config["mcp_servers"]["docs"]["command"], "docs")
        self.assertEqual(run("codex-managed", "http://127.0.0.1:43199/", "tok-2", stdin=out)[0],
                         b"true\n")
        self.assertEqual(run("codex-managed", ENDPOINT, BEARER, stdin=out)[0], b"false\n")

        removed, err, code = run("codex-remove", stdin=out)
        self.assertEqual((err, code), ("ok\n", 0))
        self.assertEqual(removed, USER_CONFIG + b"\n" + inside + after)
        self.assertEqual(run("codex-remove", stdin=block()), (b"", "ok empty\n", 0))

    def test_foreign_otel_tables_conflict(self):
        headers = [b"[ otel ]\n", b"[otel] # mine\n", b'["otel"]\n', b"[otel.sub]\n",
                   b"[[otel]]\n", b"[otel]\n"]
        # Top-level keys come before the first header; after the block's
        # header a key line belongs to a table.
        keys = [b'otel.key = "v"\n', b'otel = { environment = "x" }\n']
        for foreign in headers + keys:
            places = [foreign, foreign + block()]
            if foreign in headers:
                places.append(block() + foreign)
            for current in places:
                with self.subTest(current=current):
                    self.assertEqual(run("codex-render", ENDPOINT, BEARER, "false", stdin=current),
                                     (current, CONFLICT, 1))
                    self.assertEqual(run("codex-managed", stdin=current)[0], b"false\n")
        for allowed in [b"[profiles.otel]\nmodel = \"x\"\n", b"[otel_extra]\nenabled = true\n"]:
            with self.subTest(allowed=allowed):
                out, err, code = run("codex-render", ENDPOINT, BEARER, "false", stdin=allowed)
                self.assertEqual((err, code), ("ok\n", 0))
                tomllib.loads(out.decode())
                self.assertEqual(run("codex-managed", ENDPOINT, BEARER, stdin=out)[0], b"true\n")

    def test_file_cases(self):
        """Render, managed and remove on each file, with Codex's reader as the
        judge: a render is refused (the file unchanged) or gives exactly the
        service's table beside the user's values; a removal gives back the
        user's values. rendered and removed: the bytes, None for the conflict."""
        other = block("http://127.0.0.1:43199", "tok-9", True)
        comment = b'# approval_policy = "never"\n'
        in_tail = b'[projects."/src"]\ntrust_level = "trusted"\n'
        cases = [
            # name, current, managed, rendered, removed
            ("mark before the user's [otel]", BOM + b'[otel]\nenvironment = "user"\n', False,
             None, BOM + b'[otel]\nenvironment = "user"\n'),
            ("mark before a dotted otel key", BOM + b'otel.environment = "user"\n', False, None,
             BOM + b'otel.environment = "user"\n'),
            ("key line after the end marker", b'model = "o3"\n' + block() + b'approval_policy = "never"\n',
             False, None, None),
            ("key line after a comment after the end marker",
             block() + comment + b'\napproval_policy = "never"\n', False, None, None),
            ("key line after a table placed inside the block",
             block(tail=in_tail.decode()) + b"approval_policy = \"never\"\n", True,
             block() + in_tail + b'approval_policy = "never"\n', in_tail + b'approval_policy = "never"\n'),
            ("unterminated multi-line string", b'notes = """\nunfinished\n', False, None,
             b'notes = """\nunfinished\n'),
            ("unterminated array", b'notes = [\n  "a",\n', False, None, b'notes = [\n  "a",\n'),
            ("unterminated inline table", b'notes = {\n  a = 1,\n', False, None,
             b'notes = {\n  a = 1,\n'),
            ("mark only", BOM, False, BOM + block(), BOM),
            ("mark before a block", BOM + other, True, BOM + block(), b""),
            ("block, then a comment", b'model = "o3"\n' + block() + comment, True,
             b'model = "o3"\n' + block() + comment, b'model = "o3"\n' + comment),
            ("block, then blank lines", block() + b"\n \n", True, block() + b"\n \n", b""),
            ("block, then a table", block() + b"[profiles.a]\nmodel = \"x\"\n", True,
             block() + b"[profiles.a]\nmodel = \"x\"\n", b"[profiles.a]\nmodel = \"x\"\n"),
        ]
        service_table = read_toml(block())["otel"]
        for name, current, managed, rendered, removed in cases:
            with self.subTest(name):
                user = toml_or_none(current)
                if user is not None:
                    user.pop("otel", None)
                self.assertEqual(run("codex-managed", stdin=current), (
                    b"true\n" if managed else b"false\n", "ok\n", 0))

                out, err, code = run("codex-render", ENDPOINT, BEARER, "false", stdin=current)
                if rendered is None:
                    self.assertEqual((out, err, code), (current, CONFLICT, 1))
                else:
                    self.assertEqual((out, err, code), (rendered, "ok\n", 0))
                    self.assertEqual(run("codex-managed", ENDPOINT, BEARER, stdin=out)[0], b"true\n")
                    self.assertEqual(run("codex-render", ENDPOINT, BEARER, "false", stdin=out)[0], out)
                    if user is not None:
                        config = read_toml(out)
                        self.assertEqual(config.pop("otel"), service_table)
                        self.assertEqual(config, user)

                out, err, code = run("codex-remove", stdin=current)
                if removed is None:
                    self.assertEqual((out, err, code), (current, CONFLICT, 1))
                else:
                    empty = not removed.removeprefix(BOM).strip()
                    self.assertEqual((out, err, code), (removed, "ok empty\n" if empty else "ok\n", 0))
                    if user is not None and managed:
                        self.assertEqual(read_toml(out), user)

    @unittest.skipUnless(os.environ.get("PARVEL_CODEX_JS"), "no Codex CLI given")
    def test_real_codex_reads_a_refused_file(self):
        """The render refuses the marked file with the user's [otel] table,
        so Codex still starts on it."""
        codex = os.environ["PARVEL_CODEX_JS"]
        self.assertTrue(os.path.exists(codex), codex + " is missing: scripts/install-deps installs it")
        current = BOM + b'[otel]\nenvironment = "user"\n'
        self.assertEqual(run("codex-render", ENDPOINT, BEARER, "false", stdin=current),
                         (current, CONFLICT, 1))
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(os.path.join(home, ".codex"))
            with open(os.path.join(home, ".codex", "config.toml"), "wb") as f:
                f.write(current)
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                   "CODEX_HOME": os.path.join(home, ".codex")}
            p = subprocess.run([os.environ["PARVEL_NODE"], codex, "mcp", "list"], env=env,
                               capture_output=True, timeout=120)
            self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
            # The same file as the unfixed render left it: Codex stops.
            with open(os.path.join(home, ".codex", "config.toml"), "ab") as f:
                f.write(b"\n" + block())
            p = subprocess.run([os.environ["PARVEL_NODE"], codex, "mcp", "list"], env=env,
                               capture_output=True, timeout=120)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn(b"duplicate key", p.stderr)

    def test_memory_default(self):
        config = b"[features]\nhooks = true # Parvel Memory default\nweb_search = true\n"
        self.assertEqual(run("codex-memory-default", stdin=config),
                         (b"[features]\nweb_search = true\n", "ok\n", 0))


SETTINGS = b'{"zeta": 1.50, "theme": "<b>&", "env": {"PATH": "/bin"}, "alpha": [true, null]}'

RENDERED = b'''{
  "alpha": [
    true,
    null
  ],
  "env": {
    "CLAUDE_CODE_ENABLE_TELEMETRY": "1",
    "OTEL_EXPORTER_OTLP_ENDPOINT": "http://127.0.0.1:43180",
    "OTEL_EXPORTER_OTLP_HEADERS": "Authorization=Bearer tok-1",
    "OTEL_EXPORTER_OTLP_PROTOCOL": "http/protobuf",
    "OTEL_LOGS_EXPORTER": "otlp",
    "OTEL_LOG_TOOL_CONTENT": "0",
    "OTEL_LOG_TOOL_DETAILS": "0",
    "OTEL_LOG_USER_PROMPTS": "1",
    "OTEL_METRICS_EXPORTER": "otlp",
    "OTEL_METRICS_INCLUDE_ACCOUNT_UUID": "true",
    "OTEL_METRICS_INCLUDE_ENTRYPOINT": "true",
    "OTEL_METRICS_INCLUDE_RESOURCE_ATTRIBUTES": "true",
    "OTEL_METRICS_INCLUDE_SESSION_ID": "true",
    "OTEL_METRICS_INCLUDE_VERSION": "true",
    "OTEL_TRACES_EXPORTER": "none",
    "PATH": "/bin"
  },
  "theme": "\\u003cb\\u003e\\u0026",
  "zeta": 1.50
}
'''


class ClaudeTest(unittest.TestCase):
    def test_render_and_remove(self):
        out, err, code = run("claude-render", ENDPOINT, BEARER, "true", stdin=SETTINGS)
        self.assertEqual((err, code), ("ok\n", 0))
        self.assertEqual(out, RENDERED)
        self.assertEqual(run("claude-managed", ENDPOINT, BEARER, stdin=out)[0], b"true\n")
        self.assertEqual(run("claude-endpoint", stdin=out)[0], (ENDPOINT + "\n").encode())
        self.assertEqual(run("claude-endpoint", stdin=SETTINGS)[0], b"\n")

        user_layout = (b'{\n  "alpha": [\n    true,\n    null\n  ],\n  "env": {\n'
                       b'    "PATH": "/bin"\n  },\n  "theme": "\\u003cb\\u003e\\u0026",\n'
                       b'  "zeta": 1.50\n}\n')
        self.assertEqual(run("claude-remove", ENDPOINT, BEARER, stdin=out), (user_layout, "ok\n", 0))
        changed = out.replace(b'"OTEL_LOGS_EXPORTER": "otlp"', b'"OTEL_LOGS_EXPORTER": "console"')
        removed, err, _ = run("claude-remove", ENDPOINT, BEARER, stdin=changed)
        self.assertEqual(err, "ok\n")
        self.assertEqual(removed, user_layout.replace(
            b'"env": {\n', b'"env": {\n    "OTEL_LOGS_EXPORTER": "console",\n'))

    def test_conflict_and_unverified_uninstall(self):
        current = b'{"env": {"OTEL_RESOURCE_ATTRIBUTES": "team=a"}}'
        self.assertEqual(
            run("claude-render", ENDPOINT, BEARER, "false", stdin=current),
            (current, "error: Claude Code OTel configuration conflicts with existing settings\n", 1))

        rendered = run("claude-render", ENDPOINT, BEARER, "false", stdin=SETTINGS)[0]
        with tempfile.NamedTemporaryFile() as original:
            original.write(SETTINGS)
            original.flush()
            self.assertEqual(
                run("claude-uninstall", original.name, ENDPOINT, "true", "tok-unknown", stdin=rendered),
                (rendered,
                 "error retry: uninstall requires ownership evidence for Claude Code telemetry\n", 1))
            out, err, code = run("claude-uninstall", original.name, ENDPOINT, "true", "x", BEARER,
                                 stdin=rendered)
            self.assertEqual((err, code), ("ok\n", 0))
            self.assertNotIn(b"OTEL_", out)


QUOTA = (b'{"type": "command", "command": "\'/opt/parvel/bin/parvel-cli\' hook user-prompt-submit '
         b'codex", "statusMessage": "Checking Parvel quota", "timeout": 5}')
MEMORY = (b'{"type": "command", "command": "\'/opt/parvel/bin/parvel-memory-hook\' --client codex '
          b'--event UserPromptSubmit", "statusMessage": "Parvel Memory"}')
USER_HOOK = b'{"type": "command", "command": "lint", "timeout": 30}'
HOOKS = (b'{"hooks": {"UserPromptSubmit": [{"hooks": [' + QUOTA + b']}, {"hooks": [' + USER_HOOK
         + b', ' + MEMORY + b']}], "Stop": [{"hooks": [' + USER_HOOK + b']}]}}')


class HooksTest(unittest.TestCase):
    def test_remove_and_strip(self):
        self.assertEqual(run("hooks-has", "codex", stdin=HOOKS), (b"true\n", "ok\n", 0))
        out, err, code = run("hooks-remove", "codex", stdin=HOOKS)
        self.assertEqual((err, code), ("ok\n", 0))
        user_group = (b'      {\n        "hooks": [\n          {\n            "command": "lint",\n'
                      b'            "timeout": 30,\n            "type": "command"\n          }')
        self.assertEqual(
            out,
            b'{\n  "hooks": {\n    "Stop": [\n' + user_group + b'\n        ]\n      }\n    ],\n'
            b'    "UserPromptSubmit": [\n' + user_group + b',\n          {\n'
            b'            "command": "\'/opt/parvel/bin/parvel-memory-hook\' --client codex '
            b'--event UserPromptSubmit",\n            "statusMessage": "Parvel Memory",\n'
            b'            "type": "command"\n          }\n        ]\n      }\n    ]\n  }\n}\n')

        out, err, code = run("hooks-strip", "codex", stdin=HOOKS)
        self.assertEqual((err, code), ("ok changed\n", 0))
        self.assertEqual(
            out,
            b'{\n  "hooks": {\n    "Stop": [\n' + user_group + b'\n        ]\n      }\n    ],\n'
            b'    "UserPromptSubmit": [\n' + user_group + b'\n        ]\n      }\n    ]\n  }\n}\n')
        self.assertEqual(run("hooks-strip", "codex", stdin=out), (out, "ok\n", 0))

    def test_five_point_zero_is_not_ours(self):
        doc = b'{"hooks": {"UserPromptSubmit": [{"hooks": [' + QUOTA.replace(b"5}", b"5.0}") + b']}]}}'
        self.assertEqual(run("hooks-has", "codex", stdin=doc), (b"false\n", "ok\n", 0))
        out, err, _ = run("hooks-remove", "codex", stdin=doc)
        self.assertEqual(err, "ok\n")
        self.assertIn(b'"timeout": 5.0', out)
        self.assertEqual(run("hooks-strip", "codex", stdin=doc), (doc, "ok\n", 0))

    def test_conflict_and_usage(self):
        self.assertEqual(run("hooks-remove", "codex", stdin=b"{} {}"),
                         (b"{} {}", "error: hook configuration conflicts with existing settings\n", 1))
        self.assertEqual(run("hooks-remove", "codex", stdin=b" \n"), (b"", "ok empty\n", 0))
        for args in [[], ["nope"], ["codex-render", ENDPOINT, BEARER, "yes"], ["codex-managed", "x"],
                     ["hooks-has"], ["claude-uninstall", "/nonexistent/original", ENDPOINT, "false"]]:
            with self.subTest(args=args):
                self.assertEqual(run(*args)[2], 2)


class ByteOrderMarkTest(unittest.TestCase):
    def test_every_editor_sets_the_mark_aside(self):
        """Each editor reads a file after a leading mark as it reads the file
        without it, and an edit writes the mark back in front (the sanitiser,
        which keeps byte positions, blanks it)."""
        with tempfile.NamedTemporaryFile() as original:
            original.write(SETTINGS)
            original.flush()
            cases = [
                (["codex-render", ENDPOINT, BEARER, "true"], USER_CONFIG),
                (["codex-render", ENDPOINT, BEARER, "false"], USER_CONFIG + b"\n" + block()),
                (["codex-remove"], USER_CONFIG + b"\n" + block()),
                (["codex-managed", ENDPOINT, BEARER], block()),
                (["codex-memory-default"], b"[features]\nhooks = true # Parvel Memory default\n"),
                (["claude-render", ENDPOINT, BEARER, "true"], SETTINGS),
                (["claude-remove", ENDPOINT, BEARER], RENDERED),
                (["claude-managed", ENDPOINT, BEARER], RENDERED),
                (["claude-endpoint"], RENDERED),
                (["claude-uninstall", original.name, ENDPOINT, "true", BEARER], RENDERED),
                (["hooks-remove", "codex"], HOOKS),
                (["hooks-has", "codex"], HOOKS),
                (["hooks-strip", "codex"], HOOKS),
                (["jsonc-sanitize"], b'{"a": 1, // c\n}'),
            ]
            for args, current in cases:
                with self.subTest(args[0]):
                    out, err, code = run(*args, stdin=current)
                    self.assertEqual(code, 0, err)
                    if args[0] == "jsonc-sanitize":
                        out = b"   " + out
                    elif not args[0].endswith(("-managed", "-has", "-endpoint")):
                        out = BOM + out
                    self.assertEqual(run(*args, stdin=BOM + current), (out, err, code))


LEGACY_BLOCK = (
    b'// parvel:github-copilot-otel:start\n'
    b'  "github.copilot.chat.otel.enabled": true,\n'
    b'  "github.copilot.chat.otel.exporterType": "otlp-http",\n'
    b'  "github.copilot.chat.otel.otlpEndpoint": "http://127.0.0.1:43180",\n'
    b'  "github.copilot.chat.otel.protocol": "http/protobuf",\n'
    b'  "github.copilot.chat.otel.captureContent": false,\n'
    b'  "github.copilot.chat.otel.headers": {"Authorization": "Bearer tok-1"}\n'
    b'  // parvel:github-copilot-otel:end')


class VSCodeTest(unittest.TestCase):
    """VS Code's settings below a HOME of the test's own."""

    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        self.env = {k: v for k, v in os.environ.items() if k != "XDG_CONFIG_HOME"}
        self.user = os.path.join(self.home.name, ".config", "Code", "User")

    def tearDown(self):
        self.home.cleanup()

    def write(self, relative, content, mode=0o600):
        path = os.path.join(self.user, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def vscode(self, *args):
        return run(args[0], self.home.name, *args[1:], env=self.env)

    def test_sanitize(self):
        text = b'{\n  // a comment\n  "a": [1, 2,], /* b */ "url": "http://x//y",\n}\n'
        out, err, code = run("jsonc-sanitize", stdin=text)
        self.assertEqual((err, code), ("ok\n", 0))
        self.assertEqual(len(out), len(text))
        self.assertEqual(json.loads(out), {"a": [1, 2], "url": "http://x//y"})
        self.assertEqual(run("jsonc-sanitize", stdin=b'{"a": /* open'),
                         (b"", "error: unterminated VS Code settings JSONC\n", 1))
        self.assertEqual(run("jsonc-sanitize", stdin=b'{"a": "\xff"}'),
                         (b"", "error: invalid VS Code settings encoding\n", 1))

    def test_conflict(self):
        self.assertEqual(self.vscode("vscode-conflict"), (b"\n", "ok\n", 0))
        self.write("settings.json", b'{\n  // mine\n  "github.copilot.chat.otel.exporterType":'
                   b' "console", /* why */\n  "editor.tabSize": 2,\n}\n')
        self.assertEqual(self.vscode("vscode-conflict"), (b"copilot_exporter_conflict\n", "ok\n", 0))
        self.write("settings.json", b'{"github.copilot.chat.otel.exporterType": "otlp-http",}')
        self.assertEqual(self.vscode("vscode-conflict"), (b"\n", "ok\n", 0))
        self.write("profiles/work/settings.json", b'{"github.copilot.chat.otel.outfile": "/tmp/o"}')
        self.assertEqual(self.vscode("vscode-conflict"), (b"copilot_exporter_conflict\n", "ok\n", 0))
        self.write("profiles/stray", b"{}")
        self.assertEqual(self.vscode("vscode-conflict"),
                         (b"\n", "error: unsafe VS Code settings path\n", 1))

        # The tool's own XDG_CONFIG_HOME decides where "Code/User" is.
        elsewhere = os.path.join(self.home.name, "elsewhere")
        self.env["XDG_CONFIG_HOME"] = elsewhere
        self.assertEqual(self.vscode("vscode-conflict"), (b"\n", "ok\n", 0))
        os.makedirs(os.path.join(elsewhere, "Code", "User"))
        with open(os.path.join(elsewhere, "Code", "User", "settings.json"), "wb") as f:
            f.write(b'{"github.copilot.chat.otel.exporterType": "file"}')
        self.assertEqual(self.vscode("vscode-conflict"), (b"copilot_exporter_conflict\n", "ok\n", 0))

    def test_legacy_block(self):
        self.assertEqual(self.vscode("vscode-legacy-inspect"), (b"0\n", "ok\n", 0))
        head = b'{\n  // the user\'s\n  "editor.fontSize": 14,\n  "files.eol": "\\n",\n  '
        settings = self.write("settings.json", head + LEGACY_BLOCK + b'\n}\n', 0o644)
        backup = self.write("settings.json.parvel.backup", b'{"editor.fontSize": 14}')
        self.assertEqual(self.vscode("vscode-legacy-inspect"), (b"1\n", "ok\n", 0))
        self.assertEqual(self.vscode("vscode-legacy-remove", "2"),
                         (b"false\n", "error: legacy VS Code settings conflict\n", 1))

        self.assertEqual(self.vscode("vscode-legacy-remove", "1"), (b"true\n", "ok\n", 0))
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), head[:-4] + b'\n\n}\n')
        self.assertEqual(stat.S_IMODE(os.stat(settings).st_mode), 0o644)
        self.assertFalse(os.path.exists(backup))
        self.assertEqual(os.listdir(self.user), ["settings.json"])
        self.assertEqual(self.vscode("vscode-legacy-inspect"), (b"0\n", "ok\n", 0))

        # A backup left behind, and one the user could read.
        self.write("settings.json.parvel.backup", b'{"editor.fontSize": 14}', 0o644)
        self.assertEqual(self.vscode("vscode-legacy-inspect"),
                         (b"0\n", "error: legacy VS Code settings unavailable\n", 1))
        os.chmod(backup, 0o600)
        self.assertEqual(self.vscode("vscode-legacy-inspect"), (b"2\n", "ok\n", 0))
        self.assertEqual(self.vscode("vscode-legacy-remove", "2"), (b"true\n", "ok\n", 0))
        self.assertFalse(os.path.exists(backup))

    def test_marked_files(self):
        """VS Code skips a leading mark; the migration keeps it."""
        self.write("settings.json", BOM + b'{"github.copilot.chat.otel.exporterType": "console"}')
        self.assertEqual(self.vscode("vscode-conflict"), (b"copilot_exporter_conflict\n", "ok\n", 0))
        head = BOM + b'{\n  "editor.fontSize": 14,\n  '
        settings = self.write("settings.json", head + LEGACY_BLOCK + b"\n}\n")
        self.write("settings.json.parvel.backup", BOM + b'{"editor.fontSize": 14}')
        self.assertEqual(self.vscode("vscode-legacy-inspect"), (b"1\n", "ok\n", 0))
        self.assertEqual(self.vscode("vscode-legacy-remove", "1"), (b"true\n", "ok\n", 0))
        with open(settings, "rb") as f:
            self.assertEqual(f.read(), head[:-4] + b"\n\n}\n")

    def test_usage(self):
        for args in [["vscode-conflict"], ["vscode-legacy-remove", "/h"],
                     ["vscode-legacy-remove", "/h", "one"], ["jsonc-sanitize", "x"]]:
            with self.subTest(args=args):
                self.assertEqual(run(*args)[2], 2)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
