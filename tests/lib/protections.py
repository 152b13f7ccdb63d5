# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The kernel's fs.protected_* rules turned off while the tests that need
them run, and put back: however many of those run at once, in however many
processes, the first saves the values and the last puts them back."""

import contextlib
import fcntl
import json
import os
import stat
import time

RULES = ["/proc/sys/fs/protected_%s" % n for n in ("symlinks", "hardlinks", "regular",
                                                    "fifos")]
# root's alone, and gone at a boot, as the values it holds are.
STATE = "/run/zem-stream-ctrl-tests"


class Unavailable(Exception):
    """The rules cannot be turned off here; says why."""


def _state_folder(state):
    try:
        os.mkdir(state, 0o700)
    except FileExistsError:
        pass
    except OSError as e:
        raise Unavailable("cannot make %s: %s" % (state, e.strerror))
    st = os.lstat(state)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        raise Unavailable("%s is no folder of this user's alone" % state)
    return os.open(state, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)


def _open(folder, name):
    return os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                   dir_fd=folder)


def _write(rules, values):
    for path in rules:
        with open(path, "w") as f:
            f.write(values[path])


def _put_back(rules, values):
    """Every value that can be written back; a read-only file stays as it was."""
    for path in rules:
        with contextlib.suppress(OSError):
            _write([path], values)


def _load(folder):
    try:
        fd = os.open("saved", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
    except FileNotFoundError:
        return None
    with os.fdopen(fd) as f:
        return json.load(f)


def _save(folder, values):
    fd = os.open("saved.new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW |
                 os.O_CLOEXEC, 0o600, dir_fd=folder)
    with os.fdopen(fd, "w") as f:
        json.dump(values, f)
    os.rename("saved.new", "saved", src_dir_fd=folder, dst_dir_fd=folder)


def _last(users):
    """Whether no other user holds the rules off: each holds a shared lock on
    USERS, which the kernel lets go when its process ends, however it ends."""
    try:
        fcntl.flock(users, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return False
    fcntl.flock(users, fcntl.LOCK_UN)
    return True


def _enter(rules, folder, users):
    saved = _load(folder)
    if saved is None:
        try:
            saved = {}
            for path in rules:
                with open(path) as f:
                    saved[path] = f.read().strip()
        except OSError as e:
            raise Unavailable("cannot read %s here: %s" % (path, e))
        _save(folder, saved)
    try:
        _write(rules, dict.fromkeys(rules, "0"))
    except OSError as e:
        if _last(users):
            _put_back(rules, saved)
            os.unlink("saved", dir_fd=folder)
        raise Unavailable("cannot turn off %s here: %s" % (e.filename, e.strerror))
    fcntl.flock(users, fcntl.LOCK_SH)


def _leave(rules, folder, users):
    fcntl.flock(users, fcntl.LOCK_UN)
    if not _last(users):
        return
    saved = _load(folder)
    if saved is not None:
        _write(rules, saved)
        os.unlink("saved", dir_fd=folder)


@contextlib.contextmanager
def rules_off(rules=RULES, state=STATE):
    """Every rule of RULES at 0 for the block; Unavailable where they cannot
    be turned off, with nothing changed. STATE is the folder of the users'
    locks and of the saved values."""
    folder = _state_folder(state)
    guard = users = None
    try:
        guard, users = _open(folder, "lock"), _open(folder, "users")
        with _locked(guard):
            _enter(rules, folder, users)
        try:
            yield
        finally:
            with _locked(guard):
                _leave(rules, folder, users)
    finally:
        for fd in (guard, users, folder):
            if fd is not None:
                os.close(fd)


@contextlib.contextmanager
def _locked(fd, seconds=60):
    """FD locked; each user holds it for a few writes only."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise TimeoutError("the rules' lock held for %d s" % seconds)
            time.sleep(0.02)
    try:
        yield
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
