# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The protected_* rules' keeper (tests/lib/protections.py) when its users
overlap, in processes of their own as meson runs them: the values stay off
until the last user is done, then are as they were, also after a user was
killed; where the rules are read-only, it says so and changes nothing."""

import os
import subprocess
import sys

import pytest

from protections import RULES, Unavailable, rules_off

# A user of the rules: in, then out once told.
USER = """
import sys
from protections import rules_off
with rules_off(sys.argv[1:-1], sys.argv[-1]):
    print("in", flush=True)
    sys.stdin.readline()
print("out", flush=True)
"""
WAS = ["1", "1", "2", "1"]


@pytest.fixture
def rules(tmp_path):
    paths = [str(tmp_path / os.path.basename(r)) for r in RULES]
    for path, value in zip(paths, WAS):
        with open(path, "w") as f:
            f.write(value + "\n")
    return paths, str(tmp_path / "state")


def values(paths):
    return [open(p).read().strip() for p in paths]


def user(paths, state):
    p = subprocess.Popen([sys.executable, "-c", USER] + paths + [state], text=True,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    assert p.stdout.readline() == "in\n"
    return p


def leave(p):
    out, _ = p.communicate("\n", timeout=30)
    assert (p.returncode, out) == (0, "out\n")


def test_two_users_at_once_leave_the_values_as_they_were(rules):
    paths, state = rules
    first = user(paths, state)
    second = user(paths, state)
    assert values(paths) == ["0"] * 4
    leave(first)
    assert values(paths) == ["0"] * 4
    leave(second)
    assert values(paths) == WAS
    assert sorted(os.listdir(state)) == ["lock", "users"]


def test_a_killed_user_leaves_the_values_to_the_next(rules):
    paths, state = rules
    killed = user(paths, state)
    killed.kill()
    killed.wait()
    assert values(paths) == ["0"] * 4
    # The next saves no 0: it puts back what the first found.
    leave(user(paths, state))
    assert values(paths) == WAS


def test_read_only_rules_are_said_and_left(tmp_path):
    """/proc/sys read-only, as a container has it: nothing is written, and
    the state holds no saved values that a later user would take."""
    if os.geteuid() != 0:
        pytest.skip("a mount namespace needs root")
    state = str(tmp_path / "state")
    code = ("import sys\nfrom protections import Unavailable, rules_off\n"
            "try:\n    with rules_off(state=sys.argv[1]):\n        print('turned off')\n"
            "except Unavailable as e:\n    print(e)\n")
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec",
                        'mount --bind /proc/sys /proc/sys; mount -o remount,bind,ro /proc/sys;'
                        ' exec "$@"', "sh", sys.executable, "-c", code, state],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0 and "unshare" in r.stderr:
        pytest.skip("no mount namespace here: %s" % r.stderr.strip())
    assert r.stdout == ("cannot turn off %s here: Read-only file system\n" % RULES[0]), r
    assert sorted(os.listdir(state)) == ["lock", "users"]
    os.chmod(state, 0o755)
    with pytest.raises(Unavailable, match="no folder of this user's alone"):
        with rules_off([], state):
            pass
