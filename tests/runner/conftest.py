"""What the runner's cases of another user share: the kernel's protected_*
rules off for the case, so that only the programs' care stands between root
and a planted file."""
import os

import pytest

PROTECTED = ["/proc/sys/fs/protected_%s" % n for n in ("symlinks", "hardlinks", "regular",
                                                        "fifos")]


@pytest.fixture
def unprotected():
    """Every protected_* rule off, as some systems leave them, and put back,
    so that only the programs' care stands between root and a planted file."""
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    was = {}
    try:
        for path in PROTECTED:
            with open(path) as f:
                was[path] = f.read().strip()
            with open(path, "w") as f:
                f.write("0")
    except OSError as e:
        pytest.skip("cannot turn off %s here: %s" % (path, e))
    finally:
        # Restored at once on a skip, and after the case otherwise.
        if len(was) < len(PROTECTED):
            restore(was)
    yield
    restore(was)


def restore(was):
    for path, value in was.items():
        with open(path, "w") as f:
            f.write(value)
