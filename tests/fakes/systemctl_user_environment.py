#!/usr/bin/python3
"""A stand-in for the environment commands of `systemctl --user`, for
machines without a systemd user manager. It keeps the manager's environment
in the JSON file named by $PARVEL_FAKE_SYSTEMCTL_STATE:

  {"environment": {"NAME": "value", ...},
   "writes": <set-environment and unset-environment commands so far>,
   "fail_write": <the write command, counted from 1, that fails; 0: none>,
   "fail_later": <true: every write after it fails too>,
   "log": ["set-environment NAME", "unset-environment NAME", ...]}

and answers as the manager does:

  systemctl --user show-environment           NAME=value lines, sorted, a
                                              value with other characters
                                              than [A-Za-z0-9_./:,+@%=-]
                                              quoted as $'...'
  systemctl --user set-environment NAME=VALUE
  systemctl --user unset-environment NAME

A failing write changes nothing and exits 1, as a refused one does.
"""

import fcntl
import json
import os
import re
import sys

SAFE = re.compile(r"^[A-Za-z0-9_./:,+@%=-]*$")


def quote(value):
    if SAFE.match(value):
        return value
    out = []
    for ch in value:
        if ch in "\\'":
            out.append("\\" + ch)
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return "$'" + "".join(out) + "'"


def main(argv):
    if len(argv) < 2 or argv[0] != "--user":
        print("usage: systemctl --user COMMAND ...", file=sys.stderr)
        return 2
    path = os.environ.get("PARVEL_FAKE_SYSTEMCTL_STATE")
    if not path:
        print("Failed to connect to bus: No medium found", file=sys.stderr)
        return 1
    with open(path, "r+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        state = json.load(f)
        env = state.setdefault("environment", {})
        command, args = argv[1], argv[2:]
        if command == "show-environment" and not args:
            for name in sorted(env):
                sys.stdout.write("%s=%s\n" % (name, quote(env[name])))
            return 0
        if command not in ("set-environment", "unset-environment") or len(args) != 1:
            print("Unknown command verb %s." % command, file=sys.stderr)
            return 1
        state["writes"] = state.get("writes", 0) + 1
        state.setdefault("log", []).append("%s %s" % (command, args[0].partition("=")[0]))
        fail = state.get("fail_write", 0)
        if fail and (state["writes"] == fail or (state.get("fail_later") and state["writes"] > fail)):
            failed = True
        else:
            failed = False
            if command == "set-environment":
                name, sep, value = args[0].partition("=")
                if not sep:
                    print("Invalid environment assignment", file=sys.stderr)
                    return 1
                env[name] = value
            else:
                env.pop(args[0], None)
        f.seek(0)
        f.truncate()
        json.dump(state, f)
        if failed:
            print("Failed to %s: Access denied" % command.replace("-", " "), file=sys.stderr)
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
