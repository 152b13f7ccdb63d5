"""Service-wide requests: the key frame on the global stream, the quota and
the stream limits with their read-back, and their failure messages."""

import re

from legacy_zemtest import cases, eq, fails_with, fault, main, released, run, service, stream, test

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


SOFT, HARD, BUFFERING = "global.soft.limit", "global.hard.limit", "global.buffering.limit"
ENCODED = "global.max.streams.limit.encoded"
RAW = "global.max.streams.limit.raw"
QUOTA = ("stream_set_quota", "stream_get_quota")
LIMITS = ("stream_set_limit", "stream_get_limit")


def as_map(entries):
    return "{" + ", ".join("'%s': <uint32 %d>" % e for e in entries) + "}"


def dump(entries):
    return "".join("%s: uint32 %d\n" % e for e in entries)


# Only the entries given are sent, in a fixed order; what is printed is the
# whole map in force afterwards (SVC holds a soft limit and an encoded limit).
@cases([
    ("soft only", ["--q_soft=100"], QUOTA, [(SOFT, 100)], [(SOFT, 100)]),
    ("all three in order", ["--q_buffering=3", "--q_hard=2", "--q_soft=1"], QUOTA,
     [(SOFT, 1), (HARD, 2), (BUFFERING, 3)], [(SOFT, 1), (HARD, 2), (BUFFERING, 3)]),
    ("zero quota not sent", ["--q_soft=0", "--q_hard=5"], QUOTA,
     [(HARD, 5)], [(SOFT, 100), (HARD, 5)]),
    ("negative quota as its bits", ["--q_hard=-1"], QUOTA,
     [(HARD, 4294967295)], [(SOFT, 100), (HARD, 4294967295)]),
    ("buffering only", ["--q_buffering=7"], QUOTA,
     [(BUFFERING, 7)], [(SOFT, 100), (BUFFERING, 7)]),
    ("select has no effect on the quota", ["--q_hard=5", "--select", SOFT], QUOTA,
     [(HARD, 5)], [(SOFT, 100), (HARD, 5)]),
    ("quota beats limits and the stream", ["--q_hard=5", "--l_max_encoded=9", "-i", "42",
                                           "-b", "1"], QUOTA,
     [(HARD, 5)], [(SOFT, 100), (HARD, 5)]),
    ("encoded 0 is sent", ["--l_max_encoded=0"], LIMITS, [(ENCODED, 0)], [(ENCODED, 0)]),
    ("negative raw left out", ["--l_max_encoded=5", "--l_max_raw=-1"], LIMITS,
     [(ENCODED, 5)], [(ENCODED, 5)]),
    ("raw only", ["--l_max_raw=2"], LIMITS, [(RAW, 2)], [(ENCODED, 4), (RAW, 2)]),
    ("both limits in order", ["--l_max_raw=2", "--l_max_encoded=0"], LIMITS,
     [(ENCODED, 0), (RAW, 2)], [(ENCODED, 0), (RAW, 2)]),
    ("select has no effect on the limits", ["--l_max_raw=2", "--select", "x"], LIMITS,
     [(RAW, 2)], [(ENCODED, 4), (RAW, 2)]),
])
def sent_and_read_back(name, args, calls, sent, printed):
    r = run(args, SVC)
    eq(r.calls, [calls[0] + " " + as_map(sent), calls[1]], r)
    eq((r.rc, r.out, r.err), (0, dump(printed), ""), r)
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
    eq(again.out, dump([(SOFT, 100), (HARD, 5), (BUFFERING, 1)]), again)


@test
def limits_stay_when_the_read_back_fails():
    r = run(["--l_max_raw=3"], service(faults=[fault("stream_get_limit", "gone")]))
    fails_with(r, "Failed to get limit: gone\n")
    after = r.after.replace("stream_get_limit", "stream_get_none")
    again = run(["--l_max_encoded=1"], after)
    eq(again.out, dump([(RAW, 3), (ENCODED, 1)]), again)


if __name__ == "__main__":
    main()
