"""Lock files that keep test processes running beside each other apart, as
the C++ tests' (test_locks.h) do: the same files, held until the process
exits."""

import fcntl
import os

_HELD = []


def hold(path):
    """Whether this process now holds the lock file at path (its descriptor
    stays open until the process exits); False when another holds it. The
    file is opened for reading only and made only when missing: another
    user's run (CI runs as root, then as a user) may have made it."""
    try:
        try:
            fd = os.open(path, os.O_RDONLY)
        except FileNotFoundError:
            fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o644)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _HELD.append(fd)
    return True
