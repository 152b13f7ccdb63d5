# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Concurrent clients of one service file: many processes change it at once
through the tool and no change is lost; a writer killed at a random point
leaves the old file or the new one, never a mix."""

import os
import random
import signal
import subprocess
import threading
import time

from zemtest import BIN, WRAPPER, run, service, stream

WORKERS = 16
CHANGES = 20
KILLS = 20


def tool(path, *args, timeout=60):
    """One run, its sanitizer's verdict folded in."""
    return run(args, path=path, trace=False, timeout=timeout)


def dump(path, sid):
    """The settings of stream sid as {key: value text}, through the tool."""
    r = tool(path, "-i", str(sid), "-S")
    assert (r.rc, r.err) == (0, ""), r
    return dict(line.split(": ", 1) for line in r.out.splitlines())


def test_concurrent_changes_are_all_kept(service_file):
    path = service_file(service([stream(42, settings={"channel": 1})] +
                                [stream(100 + w, settings={"rc.mode": 3, "bitrate": 0})
                                 for w in range(WORKERS)]))
    failures = []

    # Each worker adds its own keys to stream 42 through settings maps and
    # sets its own stream's bitrate through the direct setter.
    def worker(w):
        for n in range(CHANGES):
            for args in (["-i", "42", "{'w%d.%d': <uint32 %d>}" % (w, n, n)],
                         ["-i", str(100 + w), "-b", str(n + 1)]):
                r = tool(path, *args)
                if r.rc != 0:
                    failures.append((args, r.rc, r.err))

    start = time.monotonic()
    threads = [threading.Thread(target=worker, args=(w,)) for w in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    assert (len(failures), failures[:3]) == (0, [])

    settings = dump(path, 42)
    lost = [(w, n) for w in range(WORKERS) for n in range(CHANGES)
            if settings.get("w%d.%d" % (w, n)) != "uint32 %d" % n]
    assert (len(lost), lost[:10]) == (0, [])
    assert settings.get("channel") == "uint32 1"
    for w in range(WORKERS):
        assert dump(path, 100 + w).get("bitrate") == "uint32 %d" % CHANGES, w
    print("%d changes by %d processes at once in %.1f s, none lost"
          % (2 * WORKERS * CHANGES, WORKERS, took))


def big_service():
    """A service file that takes a while to write: many keys, long texts,
    within the stand-in's bound of a megabyte."""
    settings = {"k%05d" % i: "v" * 200 for i in range(4000)}
    return service([stream(42, settings=settings)])


def test_killed_writer_leaves_old_or_new_file(tmp_path):
    change = ["-i", "42", "{'killed': <uint32 1>}"]
    path = str(tmp_path / "service")
    old = big_service()

    def reset():
        with open(path + ".new", "w") as f:
            f.write(old)
        os.replace(path + ".new", path)

    reset()
    start = time.monotonic()
    r = tool(path, *change)
    full = time.monotonic() - start
    assert r.rc == 0, r
    with open(path) as f:
        new = f.read()
    assert new != old

    seen = {"old": 0, "new": 0}
    rng = random.Random()
    for _ in range(KILLS):
        reset()
        env = dict(os.environ, ZEM_SERVICE=path)
        proc = subprocess.Popen(WRAPPER + [BIN] + change, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Some kills land after the rename, most before or while writing.
        time.sleep(rng.uniform(0, 1.3 * full))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        with open(path) as f:
            now = f.read()
        assert now in (old, new), "the file is neither the old nor the new one"
        seen["old" if now == old else "new"] += 1
    # The killed writers left no lock behind: a change still goes through,
    # and removes the temporary files they left.
    r = tool(path, *change, timeout=30)
    assert (r.rc, r.err) == (0, ""), r
    assert sorted(os.listdir(tmp_path)) == ["service", "service.lock"]
    print("%d writers killed within %.2f s runs: old file %d, new file %d"
          % (KILLS, full, seen["old"], seen["new"]))
