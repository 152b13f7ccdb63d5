"""Service-wide requests: the key frame on the global stream, the quota and
the stream limits with their read-back, and their failure messages."""

import re

from zemtest import cases, eq, fails_with, fault, main, released, run, service, stream, test

KEY_FRAME = ["stream_get id=0", "stream_attach id=0", "stream_force_key_frame id=0"]
SVC = service([stream(42, settings={"rc.mode": 3, "bitrate": 500})],
              quota={"global.soft.limit": 100},
              limits={"global.max.streams.limit.encoded": 4})


def keyframes(after):
    found = re.search(r"'keyframes': <(?:uint32 )?(\d+)>", after)
    return int(found.group(1)) if found else 0


@cases([
    ("alone", ["--force-keyframe"]),
    ("beside a stream change", ["--force-keyframe", "-i", "42", "-b", "1000"]),
    ("beside quota and limits", ["--force-keyframe", "--q_soft=1", "--l_max_raw=2"]),
])
def key_frame(name, args):
    r = run(args, SVC)
    eq(r.calls, KEY_FRAME, r)
    eq((r.rc, r.out, r.err), (0, "", ""), r)
    released(r)
    eq(keyframes(r.after), 1)


@cases([
    ("fetching", "stream_get", "Failed fetching the global stream: no service\n"),
    ("attaching", "stream_attach", "Failed attaching to the global stream: no service\n"),
    ("forcing", "stream_force_key_frame", "Failed forcing keyframe: no service\n"),
])
def key_frame_failure(name, op, message):
    r = run(["--force-keyframe"], service(faults=[fault(op, "no service", stream=0)]))
    fails_with(r, message)
    eq(r.out, "", r)


def quota_map(*entries):
    return "{" + ", ".join("'global.%s.limit': <uint32 %d>" % e for e in entries) + "}"


def dump(*entries):
    return "".join("global.%s: uint32 %d\n" % e for e in entries)


# What is printed is the quota in force afterwards, the old soft limit included.
@cases([
    ("soft only", ["--q_soft=100"], [("soft", 100)], [("soft.limit", 100)]),
    ("all three in order", ["--q_buffering=3", "--q_hard=2", "--q_soft=1"],
     [("soft", 1), ("hard", 2), ("buffering", 3)],
     [("soft.limit", 1), ("hard.limit", 2), ("buffering.limit", 3)]),
    ("zero not sent", ["--q_soft=0", "--q_hard=5"], [("hard", 5)],
     [("soft.limit", 100), ("hard.limit", 5)]),
    ("negative as its bits", ["--q_hard=-1"], [("hard", 4294967295)],
     [("soft.limit", 100), ("hard.limit", 4294967295)]),
    ("buffering only", ["--q_buffering=7"], [("buffering", 7)],
     [("soft.limit", 100), ("buffering.limit", 7)]),
    ("select has no effect", ["--q_hard=5", "--select", "global.soft.limit"], [("hard", 5)],
     [("soft.limit", 100), ("hard.limit", 5)]),
    ("limits ignored", ["--q_hard=5", "--l_max_encoded=9", "-i", "42", "-b", "1"], [("hard", 5)],
     [("soft.limit", 100), ("hard.limit", 5)]),
])
def quota(name, args, sent, printed):
    r = run(args, SVC)
    eq(r.calls, ["stream_set_quota " + quota_map(*sent), "stream_get_quota"], r)
    eq((r.rc, r.out, r.err), (0, dump(*printed), ""), r)
    released(r)


def limit_map(*entries):
    return "{" + ", ".join("'global.max.streams.limit.%s': <uint32 %d>" % e
                           for e in entries) + "}"


def limit_dump(*entries):
    return "".join("global.max.streams.limit.%s: uint32 %d\n" % e for e in entries)


@cases([
    ("encoded 0 is sent", ["--l_max_encoded=0"], [("encoded", 0)], [("encoded", 0)]),
    ("negative raw left out", ["--l_max_encoded=5", "--l_max_raw=-1"], [("encoded", 5)],
     [("encoded", 5)]),
    ("raw only", ["--l_max_raw=2"], [("raw", 2)], [("encoded", 4), ("raw", 2)]),
    ("both in order", ["--l_max_raw=2", "--l_max_encoded=0"], [("encoded", 0), ("raw", 2)],
     [("encoded", 0), ("raw", 2)]),
    ("select has no effect", ["--l_max_raw=2", "--select", "x"], [("raw", 2)],
     [("encoded", 4), ("raw", 2)]),
])
def limits(name, args, sent, printed):
    r = run(args, SVC)
    eq(r.calls, ["stream_set_limit " + limit_map(*sent), "stream_get_limit"], r)
    eq((r.rc, r.out, r.err), (0, limit_dump(*printed), ""), r)
    released(r)


@test
def negative_limit_alone_is_no_request():
    r = run(["--l_max_raw=-5", "-i", "42", "-S", "--select", "bitrate"], SVC)
    eq((r.rc, r.out), (0, "500\n"), r)
    eq([c for c in r.calls if "limit" in c], [], r)


@cases([
    ("quota sent", ["--q_soft=1"], "stream_set_quota", "Failed to set quota: gone\n"),
    ("quota read back", ["--q_soft=1"], "stream_get_quota", "Failed to get quota: gone\n"),
    ("limits sent", ["--l_max_raw=1"], "stream_set_limit",
     "Failed to set max stream limit: gone\n"),
    ("limits read back", ["--l_max_raw=1"], "stream_get_limit", "Failed to get limit: gone\n"),
])
def quota_and_limits_failure(name, args, op, message):
    r = run(args, service(faults=[fault(op, "gone")]))
    fails_with(r, message)
    eq(r.out, "", r)


@test
def quota_stays_when_the_read_back_fails():
    r = run(["--q_hard=5"], service(quota={"global.soft.limit": 100},
                                    faults=[fault("stream_get_quota", "gone")]))
    fails_with(r, "Failed to get quota: gone\n")
    eq(r.out, "", r)
    # The next run, without the fault, sees the hard limit that was sent.
    after = r.after.replace("stream_get_quota", "stream_get_none")
    again = run(["--q_buffering=1"], after)
    eq(again.out, dump(("soft.limit", 100), ("hard.limit", 5), ("buffering.limit", 1)), again)


@test
def limits_stay_when_the_read_back_fails():
    r = run(["--l_max_raw=3"], service(faults=[fault("stream_get_limit", "gone")]))
    fails_with(r, "Failed to get limit: gone\n")
    after = r.after.replace("stream_get_limit", "stream_get_none")
    again = run(["--l_max_encoded=1"], after)
    eq(again.out, limit_dump(("raw", 3), ("encoded", 1)), again)


if __name__ == "__main__":
    main()
