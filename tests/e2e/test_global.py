# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Service-wide requests: the key frame on the global stream, the quota and
the stream limits with their read-back, and their failure messages."""

import re

import pytest

from zemtest import fails_with, fault, released, run, service, stream

KEY_FRAME = ["stream_get id=0", "stream_attach id=0", "stream_force_key_frame id=0"]
SVC = service([stream(42, settings={"rc.mode": 3, "bitrate": 500})],
              quota={"global.soft.limit": 100},
              limits={"global.max.streams.limit.encoded": 4})


def keyframes(after):
    found = re.search(r"'keyframes': <(?:uint32 )?(\d+)>", after)
    return int(found.group(1)) if found else 0


@pytest.mark.parametrize("args", [
    pytest.param(["--force-keyframe"], id="alone"),
    pytest.param(["--force-keyframe", "-i", "42", "-b", "1000"], id="beside a stream change"),
    pytest.param(["--force-keyframe", "--q_soft=1", "--l_max_raw=2"],
                 id="beside quota and limits"),
])
def test_key_frame(args):
    r = run(args, SVC)
    assert r.calls == KEY_FRAME, r
    assert (r.rc, r.out, r.err) == (0, "", ""), r
    released(r)
    assert keyframes(r.after) == 1


@pytest.mark.parametrize("op, message", [
    pytest.param("stream_get", "Failed fetching the global stream: no service\n", id="fetching"),
    pytest.param("stream_attach", "Failed attaching to the global stream: no service\n",
                 id="attaching"),
    pytest.param("stream_force_key_frame", "Failed forcing keyframe: no service\n", id="forcing"),
])
def test_key_frame_failure(op, message):
    r = run(["--force-keyframe"], service(faults=[fault(op, "no service", stream=0)]))
    fails_with(r, message)
    assert r.out == "", r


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
@pytest.mark.parametrize("args, calls, sent, printed", [
    pytest.param(["--q_soft=100"], QUOTA, [(SOFT, 100)], [(SOFT, 100)], id="soft only"),
    pytest.param(["--q_buffering=3", "--q_hard=2", "--q_soft=1"], QUOTA,
                 [(SOFT, 1), (HARD, 2), (BUFFERING, 3)], [(SOFT, 1), (HARD, 2), (BUFFERING, 3)],
                 id="all three in order"),
    pytest.param(["--q_soft=0", "--q_hard=5"], QUOTA, [(HARD, 5)], [(SOFT, 100), (HARD, 5)],
                 id="zero quota not sent"),
    pytest.param(["--q_hard=-1"], QUOTA, [(HARD, 4294967295)], [(SOFT, 100), (HARD, 4294967295)],
                 id="negative quota as its bits"),
    pytest.param(["--q_buffering=7"], QUOTA, [(BUFFERING, 7)], [(SOFT, 100), (BUFFERING, 7)],
                 id="buffering only"),
    pytest.param(["--q_hard=5", "--select", SOFT], QUOTA, [(HARD, 5)], [(SOFT, 100), (HARD, 5)],
                 id="select has no effect on the quota"),
    pytest.param(["--q_hard=5", "--l_max_encoded=9", "-i", "42", "-b", "1"], QUOTA,
                 [(HARD, 5)], [(SOFT, 100), (HARD, 5)],
                 id="quota beats limits and the stream"),
    pytest.param(["--l_max_encoded=0"], LIMITS, [(ENCODED, 0)], [(ENCODED, 0)],
                 id="encoded 0 is sent"),
    pytest.param(["--l_max_encoded=5", "--l_max_raw=-1"], LIMITS, [(ENCODED, 5)], [(ENCODED, 5)],
                 id="negative raw left out"),
    pytest.param(["--l_max_raw=2"], LIMITS, [(RAW, 2)], [(ENCODED, 4), (RAW, 2)], id="raw only"),
    pytest.param(["--l_max_raw=2", "--l_max_encoded=0"], LIMITS, [(ENCODED, 0), (RAW, 2)],
                 [(ENCODED, 0), (RAW, 2)], id="both limits in order"),
    pytest.param(["--l_max_raw=2", "--select", "x"], LIMITS, [(RAW, 2)], [(ENCODED, 4), (RAW, 2)],
                 id="select has no effect on the limits"),
])
def test_sent_and_read_back(args, calls, sent, printed):
    r = run(args, SVC)
    assert r.calls == [calls[0] + " " + as_map(sent), calls[1]], r
    assert (r.rc, r.out, r.err) == (0, dump(printed), ""), r
    released(r)


def test_negative_limit_alone_is_no_request():
    r = run(["--l_max_raw=-5", "-i", "42", "-S", "--select", "bitrate"], SVC)
    assert (r.rc, r.out) == (0, "500\n"), r
    assert [c for c in r.calls if "limit" in c] == [], r


@pytest.mark.parametrize("args, op, message", [
    pytest.param(["--q_soft=1"], "stream_set_quota", "Failed to set quota: gone\n",
                 id="quota sent"),
    pytest.param(["--q_soft=1"], "stream_get_quota", "Failed to get quota: gone\n",
                 id="quota read back"),
    pytest.param(["--l_max_raw=1"], "stream_set_limit", "Failed to set max stream limit: gone\n",
                 id="limits sent"),
    pytest.param(["--l_max_raw=1"], "stream_get_limit", "Failed to get limit: gone\n",
                 id="limits read back"),
])
def test_quota_and_limits_failure(args, op, message):
    r = run(args, service(faults=[fault(op, "gone")]))
    fails_with(r, message)
    assert r.out == "", r


def test_quota_stays_when_the_read_back_fails():
    r = run(["--q_hard=5"], service(quota={"global.soft.limit": 100},
                                    faults=[fault("stream_get_quota", "gone")]))
    fails_with(r, "Failed to get quota: gone\n")
    assert r.out == "", r
    # The next run, without the fault, sees the hard limit that was sent.
    after = r.after.replace("stream_get_quota", "stream_get_limit")
    again = run(["--q_buffering=1"], after)
    assert again.out == dump([(SOFT, 100), (HARD, 5), (BUFFERING, 1)]), again


def test_limits_stay_when_the_read_back_fails():
    r = run(["--l_max_raw=3"], service(faults=[fault("stream_get_limit", "gone")]))
    fails_with(r, "Failed to get limit: gone\n")
    after = r.after.replace("stream_get_limit", "stream_get_quota")
    again = run(["--l_max_encoded=1"], after)
    assert again.out == dump([(RAW, 3), (ENCODED, 1)]), again
