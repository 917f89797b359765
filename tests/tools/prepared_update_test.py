#!/usr/bin/env python3
"""parvel-prepared-update listen: the tray's hand-off reader over a real
pipe, fed in separate writes."""
import subprocess
import sys
import unittest

TOOL = sys.argv.pop(1)
LINE = b"parvel-prepared-handoff\n"


def listen(writes):
    """Feeds writes one at a time, each only once the tool has said it read
    the one before, so that each is its own chunk however busy the machine;
    the tool's lines."""
    tool = subprocess.Popen([TOOL, "listen"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        out = []
        for data in writes:
            tool.stdin.write(data)
            tool.stdin.flush()
            out.append(tool.stdout.readline().decode().rstrip("\n"))
        tool.stdin.close()
        out += tool.stdout.read().decode().splitlines()
        assert tool.wait(timeout=10) == 0
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
        tool.stdout.close()
    return out


class ListenTest(unittest.TestCase):
    def test_handoff_and_none(self):
        cases = [
            ("the line whole", [LINE], "handoff"),
            ("in two writes", [LINE[:10], LINE[10:]], "handoff"),
            ("a byte in a later write", [LINE[:-1], LINE[-1:]], "handoff"),
            ("a byte before", [b"x", LINE], "none"),
            ("a byte after in the same write", [LINE + b"x"], "none"),
            ("no line feed", [LINE[:-1]], "none"),
        ]
        for name, writes, verdict in cases:
            with self.subTest(name):
                out = listen(writes)
                self.assertEqual(out[-1], verdict)
                self.assertEqual(out[:-1], ["read %d" % len(w) for w in writes])


if __name__ == "__main__":
    unittest.main()
