# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The recorder: a run under the recording interposer writes what the library
answered as a service file, and the stand-in replaying that file gives the
program the same answers again."""

import concurrent.futures
import os
import pathlib
import pty
import re
import resource
import subprocess

import pytest
from gi.repository import GLib

from zemtest import (BIN, I32, I64, WRAPPER, U64, fault, guest, outcome, recording, run, runner,
                     service, stream)

OTHER_LIBDIR = os.environ["ZSC_OTHER_LIBDIR"]
RECORD_CALLS = os.environ["ZSC_RECORD_CALLS"]
EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
REFUSAL = "recording is read-only (zem-standin --allow-changes)"


def round_trip(args, svc, rec, env=None, other=False):
    """Runs args plainly, recorded into rec, and replayed from rec; all three
    must agree. Returns the plain run."""
    plain = run(args, svc, env=dict(env or {}, **(guest(LD_LIBRARY_PATH=OTHER_LIBDIR)
                                                  if other else {})))
    recorded = run(args, svc, env=dict(env or {}, **recording(rec, other=other)))
    assert outcome(recorded) == outcome(plain), (plain, recorded)
    replayed = run(args, rec.read_text())
    assert outcome(replayed) == outcome(plain), (plain, rec.read_text(), replayed)
    assert replayed.alive, ("the replay ran on another library", replayed)
    return plain


CAMERA = service([
    stream(42, settings={"channel": 1, "format": 1, "identity": "front", "bitrate": 2000000,
                         "rc.mode": 3, "gop_length": I32(-1)},
           info={"width": 1920, "height": 1080, "subformat": "h264",
                 "statistics.framerate": 25, "statistics.bitrate": 1990000, "peers": 2,
                 "statistics.duration": I64(3723500000), "statistics.frame_count": 93087,
                 "statistics.failed_frames": 1, "backend.canvas.id": 0,
                 "dynamic.framerate": True},
           debug={"buffering.count": 12, "buffering.us": 400000, "buffering.bytes": U64(9)}),
    stream(7, settings={"channel": 1, "format": 2, "identity": "front-sub"},
           info={"width": 640, "height": 360, "subformat": "h265", "peers": 0}),
    stream(9, settings={"format": 6}, info={"subformat": "analytics"}),
], debug={"service.uptime": 5, "service.version": "1.2"},
    quota={"global.soft.limit": 10}, limits={"global.max.streams.limit.raw": 1})

# One of each way a support script sees the service fail; 42 answers the
# settings read of automatic selection and fails the next.
FAULTY = service([
    stream(42, settings={"format": 1, "bitrate": 3}, info={"width": 64, "height": 48},
           debug={"buffering.count": 1}),
    stream(7, settings={"format": 2}, info={"width": 32}),
    stream(9, settings={"format": 1}, info={"subformat": "h264"}, debug={"buffering.us": 2}),
], faults=[
    fault("stream_get_info", "info gone", stream=7),
    fault("stream_get_debug", "debug gone", stream=9),
    fault("stream_get_settings", "settings gone", stream=42, skip=1),
    fault("stream_get", "no such stream here", stream=5),
])

DOWN = service([stream(42, settings={"format": 1})],
               faults=[fault("stream_get_all", "service down"),
                       fault("stream_get_debug", "no debug at all")])


def first_id(text):
    found = re.search(r"'id': <(?:uint32 )?(0x[0-9a-fA-F]+|\d+)>", text)
    return int(found.group(1), 0) if found else 1


SERVICES = [
    pytest.param(None, 8, id="demo"),
    pytest.param(CAMERA, 42, id="camera"),
    pytest.param(FAULTY, 42, id="faults"),
    pytest.param(DOWN, 42, id="service down"),
] + [pytest.param(p.read_text(), first_id(p.read_text()), id="example " + p.name)
     for p in sorted(EXAMPLES.glob("*.gv"))]

# Every read-only request, with the stream's id as ID.
REQUESTS = [
    pytest.param(["-l"], id="list"),
    pytest.param(["-l", "-e"], id="list extra"),
    pytest.param(["-D"], id="debug list"),
    pytest.param(["-p"], id="summary of the chosen stream"),
    pytest.param(["-i", "ID", "-p", "-e"], id="summary extra"),
    pytest.param(["-i", "ID"], id="default request"),
    pytest.param(["-i", "ID", "-S"], id="settings"),
    pytest.param(["-i", "ID", "-I"], id="info"),
    pytest.param(["-i", "ID", "-d"], id="debug"),
    pytest.param(["-S"], id="settings of the chosen stream"),
    pytest.param(["-i", "0", "-d"], id="debug of no stream"),
    pytest.param(["-i", "ID", "-S", "--select", "bitrate"], id="one key"),
    pytest.param(["-i", "ID", "-I", "--select", "width,subformat,no.such.key"],
                 id="several keys"),
    pytest.param(["-i", "ID", "-d", "--select", "buffering.count,buffering.bytes"],
                 id="debug keys"),
    pytest.param(["-S", "--select", "format,identity"], id="automatic selection"),
    pytest.param(["-i", "0", "-d", "--select", "service.uptime,service.version"],
                 id="debug keys of no stream"),
    pytest.param(["-i", "5", "-S", "--select", "bitrate"], id="stream that fails or is missing"),
]


def with_id(args, sid):
    return [str(sid) if a == "ID" else a for a in args]


@pytest.mark.parametrize("svc, sid", SERVICES)
@pytest.mark.parametrize("args", REQUESTS)
def test_round_trip(tmp_path, args, svc, sid):
    round_trip(with_id(args, sid), svc, tmp_path / "rec.gv")


# The second library's streams are 0x12 (values of unexpected types), 0x10
# and 0x11 (analytics), listed in that order.
@pytest.mark.parametrize("fail", [
    pytest.param(None, id="no fault"),
    pytest.param("stream_get_all", id="listing fails"),
    pytest.param("stream_get_settings:16", id="settings of one stream fail"),
    pytest.param("stream_get_info", id="info fails, no error slot"),
    pytest.param("stream_get_debug", id="debug fails everywhere"),
    pytest.param("stream_get:16", id="stream fails"),
    pytest.param("stream_get_settings:16 silent", id="settings fail without an error"),
])
@pytest.mark.parametrize("args", REQUESTS)
def test_round_trip_on_another_library(tmp_path, args, fail):
    env = {}
    if fail:
        env["OTHER_ZEM_FAIL"], _, silent = fail.partition(" ")
        if silent:
            env["OTHER_ZEM_SILENT"] = "1"
    r = round_trip(with_id(args, 16), None, tmp_path / "rec.gv", env=env, other=True)
    if args == ["-i", "ID", "-S"] and fail and "silent" in fail:
        assert r.err.endswith(": the library gave no reason\n"), r
        assert recorded((tmp_path / "rec.gv").read_text())["faults"] == [
            {"op": "stream_get_settings", "stream": 16, "error": False,
             "message": "failed, and the library gave no error"}]
    if args == ["-l"] and not fail:
        # The other library's nicks, and its uint32 getter's answers for int32 values.
        assert re.search(r"\n +7 +0x0012 .* hevc ", r.out), r
        assert re.search(r"\n +2 +0x0010 .* av1 +12 +510000 ", r.out), r


def test_message_not_in_utf8(tmp_path):
    """A library's message in another encoding: the recording is still
    written, without a word from GLib, and keeps what it can of the text."""
    env = {"OTHER_ZEM_FAIL": "stream_get_settings:16", "OTHER_ZEM_MESSAGE": "caf\udce9 down"}
    rec = tmp_path / "rec.gv"
    r = run(["-i", "16", "-S"], None, env=dict(env, **recording(rec, other=True)))
    assert (r.rc, r.err) == (1, "zem-stream-ctrl: Failed to get stream settings: caf\udce9 down\n"), r
    replayed = run(["-i", "16", "-S"], rec.read_text())
    assert (replayed.rc, replayed.err) == (
        1, "zem-stream-ctrl: Failed to get stream settings: caf\ufffd down\n"), replayed


CHANGES = [
    pytest.param(["-i", "42", "-b", "1000"], "Failed to set bitrate for stream 42", id="bitrate"),
    pytest.param(["-i", "42", "-f", "12.5"], "Failed to set framerate for stream 42", id="framerate"),
    pytest.param(["-i", "42", "{'rc.mode': <uint32 1>}"], "Failed to set stream settings",
                 id="settings text"),
    pytest.param(["--force-keyframe"], "Failed forcing keyframe", id="key frame"),
    pytest.param(["--q_soft=5"], "Failed to set quota", id="quota"),
    pytest.param(["--l_max_encoded=3"], "Failed to set max stream limit", id="limits"),
]


@pytest.mark.parametrize("args, failure", CHANGES)
def test_change_refused(tmp_path, args, failure):
    r = run(args, CAMERA, env=recording(tmp_path / "rec.gv"))
    assert r.rc == 1 and r.err.startswith("zem-stream-ctrl: " + failure), r
    assert REFUSAL in r.err, r
    assert r.after == CAMERA, r
    assert not [c for c in r.calls if re.match(r"stream_(set|force)", c)], r


@pytest.mark.parametrize("args, failure", CHANGES)
def test_change_allowed(tmp_path, args, failure):
    plain = run(args, CAMERA)
    r = run(args, CAMERA, env=recording(tmp_path / "rec.gv", allow_changes=True))
    assert (r.rc, r.out, r.calls, r.after) == (plain.rc, plain.out, plain.calls, plain.after), r
    assert r.after != CAMERA, r


@pytest.mark.parametrize("name", ["set_settings", "set_framerate", "set_gop_length",
                                  "set_bitrate", "set_qp", "force_key_frame", "set_quota",
                                  "set_limit"])
@pytest.mark.parametrize("allow", [False, True], ids=["read-only", "allow changes"])
def test_every_changing_call(tmp_path, name, allow):
    svc = tmp_path / "svc.gv"
    svc.write_text(CAMERA)
    env = dict(os.environ, ZEM_SERVICE=str(svc), ZEM_RECORD=str(tmp_path / "rec.gv"))
    env.pop("ZEM_RECORD_ALLOW_CHANGES", None)
    if allow:
        env["ZEM_RECORD_ALLOW_CHANGES"] = "1"
    proc = subprocess.run(WRAPPER + [RECORD_CALLS, name], env=env, capture_output=True,
                          text=True, timeout=60)
    if allow:
        assert proc.stdout == "TRUE\n", proc
        assert svc.read_text() != CAMERA
    else:
        assert proc.stdout == "FALSE: " + REFUSAL + "\n", proc
        assert svc.read_text() == CAMERA


def recorded(text):
    return GLib.Variant.parse(None, text, None, None).unpack()


def notes(text):
    """What the file's notes say to a reader."""
    return [n["note"] for n in recorded(text).get("notes", [])]


def stream_entry(text, sid):
    return next(s for s in recorded(text)["streams"] if s["id"] == sid)


OTHER_FORMATS = [{"value": 0, "name": "OTHER_FORMAT_H264", "nick": "h264"},
                 {"value": 1, "name": "OTHER_FORMAT_HEVC", "nick": "hevc"},
                 {"value": 7, "name": "OTHER_FORMAT_AV1", "nick": "av1"}]


def test_recording_holds_the_format_table_and_notes(tmp_path):
    rec = tmp_path / "rec.gv"
    round_trip(["-l"], None, rec, other=True)
    top = recorded(rec.read_text())
    assert top["formats"] == OTHER_FORMATS, rec.read_text()
    assert stream_entry(rec.read_text(), 0x12)["settings"]["channel"] == 7
    assert sorted(notes(rec.read_text())) == sorted([
        "settings of stream 18: 'channel' kept as zem_map_get_uint32 answered it; "
        "the library holds <7> of type i",
        "info of stream 16: 'statistics.bitrate' kept as zem_map_get_uint32 answered it; "
        "the library holds <510000> of type i",
    ] + ["%s of stream %d: only the keys read" % (m, i)
         for m in ("settings", "info") for i in (18, 16, 17)]), rec.read_text()


@pytest.mark.parametrize("args, where, other, allow", [
    pytest.param(["-i", "16", "-S"], (16, "settings"), True, False, id="settings"),
    pytest.param(["-i", "0", "-d"], (None, "debug"), True, False, id="debug of no stream"),
    pytest.param(["--q_soft=5"], (None, "quota"), False, True, id="quota read back"),
    pytest.param(["--l_max_raw=2"], (None, "limits"), False, True, id="limits read back"),
])
def test_dump_is_recorded_with_its_map(tmp_path, args, where, other, allow):
    rec = tmp_path / "rec.gv"
    svc = None if other else CAMERA
    libs = guest(LD_LIBRARY_PATH=OTHER_LIBDIR) if other else {}
    plain = run(args, svc, env=libs)
    env = dict(recording(rec, allow_changes=allow, other=other))
    r = run(args, svc, env=env)
    assert outcome(r) == outcome(plain) and plain.out, r
    sid, name = where
    entry = stream_entry(rec.read_text(), sid) if sid is not None else recorded(rec.read_text())
    assert entry["dumps"] == {name: plain.out}, rec.read_text()


def into_file(tmp_path):
    out = open(tmp_path / "out", "w+b")
    return out, out


def into_terminal(tmp_path):
    main, sub = pty.openpty()
    return os.fdopen(main, "rb", buffering=0), os.fdopen(sub, "wb")


def read_terminal(main):
    data = b""
    while True:
        try:
            chunk = os.read(main.fileno(), 4096)
        except OSError:  # the other side closed
            return data
        if not chunk:
            return data
        data += chunk


def run_into(tmp_path, opener, args, env):
    e = dict(os.environ, **env)
    e.pop("ZEM_SERVICE", None)
    reader, writer = opener(tmp_path)
    with reader, writer:
        proc = subprocess.run(WRAPPER + [BIN] + args, env=e, stdout=writer, timeout=60)
        if reader is writer:
            reader.seek(0)
            return proc.returncode, reader.read()
        writer.close()
        return proc.returncode, read_terminal(reader)


@pytest.mark.parametrize("opener", [into_file, into_terminal], ids=["file", "terminal"])
@pytest.mark.parametrize("args", [["-S"], ["-i", "16"]], ids=["announced", "default request"])
def test_dump_keeps_its_place(tmp_path, args, opener):
    """The tool's own lines and the captured dump, in order, into a regular
    file or a terminal, as without the recorder."""
    other = guest(LD_LIBRARY_PATH=OTHER_LIBDIR)
    plain = run_into(tmp_path, opener, args, other)
    rec = tmp_path / "rec.gv"
    assert run_into(tmp_path, opener, args, recording(rec, other=True)) == plain
    assert plain[0] == 0 and b"== map of" in plain[1], plain
    assert "== map of" in rec.read_text()


def test_getters_that_disagree_keep_the_first(tmp_path):
    rec = tmp_path / "rec.gv"
    env = dict(os.environ, ZEM_RECORD=str(rec), **guest(LD_LIBRARY_PATH=OTHER_LIBDIR))
    env.pop("ZEM_SERVICE", None)
    proc = subprocess.run(WRAPPER + [RECORD_CALLS, "read_channel", "18"], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.stdout == "7 7\n", proc
    assert proc.stderr == ("zem-standin: settings of stream 18: 'channel' read as <uint32 7> "
                           "of type u and as <7> of type i; the first is kept\n"), proc
    assert stream_entry(rec.read_text(), 18)["settings"] == {"channel": 7}, rec.read_text()


def test_key_read_in_another_type_by_a_later_run_keeps_the_first(tmp_path):
    """The listing reads channel through the loose uint32 getter; --select
    reads the int32 the library holds. The file keeps what the listing saw."""
    rec = tmp_path / "rec.gv"
    other = guest(LD_LIBRARY_PATH=OTHER_LIBDIR)
    run(["-l"], env=recording(rec, other=True))
    r = run(["-i", "18", "-S", "--select", "channel,format"], env=recording(rec, other=True))
    assert r.err == ("zem-standin: settings of stream 18: 'channel' read as <7> of type i, the "
                     "recording holds <uint32 7> of type u; the recording's is kept\n"), r
    assert outcome(run(["-l"], rec.read_text())) == outcome(run(["-l"], env=other))
    assert ("settings of stream 18: 'channel' kept as zem_map_get_uint32 answered it; the "
            "library holds <7> of type i") in notes(rec.read_text()), rec.read_text()


# A stream met by its id first goes where a later listing puts it.
@pytest.mark.parametrize("requests", [
    pytest.param([["-l"], ["-D"], ["-i", "42", "-I", "--select", "width,height"]],
                 id="listing first"),
    pytest.param([["-i", "7", "-I", "--select", "width,height"], ["-D"], ["-l"]],
                 id="listing last"),
])
def test_runs_merge(tmp_path, requests):
    """Three requests into one file; the file answers all three."""
    rec = tmp_path / "rec.gv"
    plain = [run(args, CAMERA) for args in requests]
    for args in requests:
        run(args, CAMERA, env=recording(rec))
    replayed = [run(args, rec.read_text()) for args in requests]
    assert list(map(outcome, replayed)) == list(map(outcome, plain)), rec.read_text()


# One request calls with an error slot and learns the library's message; the
# other calls without one. The file keeps the message, whichever came last.
@pytest.mark.parametrize("order", [0, 1], ids=["told first", "untold first"])
def test_recordings_in_either_order_keep_the_message(tmp_path, order):
    rec = tmp_path / "rec.gv"
    env = dict(guest(LD_LIBRARY_PATH=OTHER_LIBDIR), OTHER_ZEM_FAIL="stream_get_info:16")
    requests = [["-i", "16", "-I"], ["-l"]]
    plain = [run(args, env=env) for args in requests]
    assert "other library: stream_get_info refused" in plain[0].err, plain
    for args in requests[order:] + requests[:order]:
        run(args, env=dict(recording(rec, other=True), OTHER_ZEM_FAIL="stream_get_info:16"))
    replayed = [run(args, rec.read_text()) for args in requests]
    assert list(map(outcome, replayed)) == list(map(outcome, plain)), rec.read_text()


def test_key_named_like_a_note_keeps_one_note(tmp_path):
    """A note is found by the key it is about, whatever the key's name
    says: recording the same read again leaves one note on it."""
    rec = tmp_path / "rec.gv"
    key = "gain kept as int"
    env = dict(os.environ, ZEM_RECORD=str(rec), **guest(LD_LIBRARY_PATH=OTHER_LIBDIR))
    env.pop("ZEM_SERVICE", None)
    for _ in range(2):
        proc = subprocess.run(WRAPPER + [RECORD_CALLS, "read_channel", "18", key], env=env,
                              capture_output=True, text=True, timeout=60)
        assert proc.stdout == "3 3\n", proc
    about = [n for n in recorded(rec.read_text())["notes"] if n.get("key") == key]
    assert [n["note"] for n in about] == [
        "settings of stream 18: '%s' kept as zem_map_get_uint32 answered it; the library "
        "holds <3> of type i" % key], rec.read_text()
    assert stream_entry(rec.read_text(), 18)["settings"] == {key: 3}, rec.read_text()


def test_refused_key_frame_adds_no_stream(tmp_path):
    rec = tmp_path / "rec.gv"
    run(["-l"], CAMERA, env=recording(rec))
    run(["--force-keyframe"], CAMERA, env=recording(rec))
    assert outcome(run(["-l"], rec.read_text())) == outcome(run(["-l"], CAMERA)), rec.read_text()


def settings_of_42(text, keys):
    return run(["-i", "42", "-S", "--select", keys], text)


def test_merge_keeps_keys_of_one_run_and_takes_the_latest(tmp_path):
    rec = tmp_path / "rec.gv"
    before = service([stream(42, settings={"bitrate": 500, "rc.mode": 3, "qp.i": 20})])
    after = service([stream(42, settings={"bitrate": 900, "identity": "new"})])
    run(["-i", "42", "-S", "--select", "bitrate,rc.mode"], before, env=recording(rec))
    run(["-i", "42", "-S", "--select", "bitrate,identity,qp.i"], after, env=recording(rec))
    r = settings_of_42(rec.read_text(), "bitrate,rc.mode,identity,qp.i")
    assert r.out == ("'bitrate'  : <uint32 900>\n"
                     "'rc.mode'  : <uint32 3>\n"
                     "'identity' : <'new'>\n"), (r, rec.read_text())


def test_merge_faults_by_kind_of_call(tmp_path):
    """A later run that made a call answers for it; a fault of a call it did not
    make stays."""
    rec = tmp_path / "rec.gv"
    svc = service([stream(42, settings={"bitrate": 1}, info={"width": 2})],
                  faults=[fault("stream_get_settings", "settings gone", stream=42),
                          fault("stream_get_info", "info gone", stream=42)])
    for args in (["-i", "42", "-S", "--select", "bitrate"],
                 ["-i", "42", "-I", "--select", "width"]):
        run(args, svc, env=recording(rec))
    run(["-i", "42", "-S", "--select", "bitrate"], service([stream(42, settings={"bitrate": 1})]),
        env=recording(rec))
    text = rec.read_text()
    assert settings_of_42(text, "bitrate").out == "1\n", text
    r = run(["-i", "42", "-I", "--select", "width"], text)
    assert (r.rc, r.err) == (1, "zem-stream-ctrl: Failed to get stream info: info gone\n"), text


def test_recordings_at_once_lose_nothing(tmp_path):
    rec = tmp_path / "rec.gv"
    keys = ["k%d" % i for i in range(8)]
    svc = service([stream(42, settings={k: i for i, k in enumerate(keys)})])
    with concurrent.futures.ThreadPoolExecutor(len(keys)) as pool:
        list(pool.map(lambda k: run(["-i", "42", "-S", "--select", k], svc, env=recording(rec)),
                      keys))
    r = settings_of_42(rec.read_text(), ",".join(keys))
    assert r.out.count("<uint32 ") == len(keys), (r, rec.read_text())


# A recording that the stand-in would refuse is not merged into: the
# recorder reads it with the stand-in's reader and says why in its words.
@pytest.mark.parametrize("text", [
    pytest.param("{'streams': <[{'id': <uint32 1>}]", id="does not parse"),
    pytest.param("{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <uint32 1>}>}, "
                 "{'id': <uint32 1>, 'settings': <{'b': <uint32 2>}>}]>}", id="repeated id"),
    pytest.param("{'streams': <[{'settings': <{'a': <uint32 1>}>}]>}", id="entry without id"),
    pytest.param("{'streams': <[{'id': <'1'>}]>}", id="id of another type"),
    pytest.param("{'faults': <[{'op': <'stream_get_al'>, 'message': <'m'>}]>}",
                 id="misspelt fault"),
])
def test_recording_the_stand_in_refuses_is_left_alone(tmp_path, text):
    rec = tmp_path / "rec.gv"
    rec.write_text(text)
    r = run(["-l"], CAMERA, env=recording(rec))
    assert r.rc == 0 and r.out == run(["-l"], CAMERA).out, r
    reason = run(["-l"], text).err.split("': ", 1)[1].rstrip("\n")
    assert r.err == "zem-standin: Cannot record into '%s': %s; the file is left as it was\n" % (
        rec, reason), r
    assert rec.read_text() == text
    assert sorted(os.listdir(tmp_path)) == ["rec.gv", "rec.gv.lock"]


def test_recording_through_a_link_keeps_link_and_mode(tmp_path):
    target = tmp_path / "kept.gv"
    target.write_text("{}")
    target.chmod(0o640)
    link = tmp_path / "rec.gv"
    link.symlink_to(target.name)
    run(["-l"], CAMERA, env=recording(link))
    assert link.is_symlink() and (target.stat().st_mode & 0o777) == 0o640
    assert outcome(run(["-l"], target.read_text())) == outcome(run(["-l"], CAMERA))


def size_limit(size):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return limit


def test_new_recording_takes_the_umask(tmp_path):
    rec = tmp_path / "rec.gv"
    r = run(["-l"], CAMERA, env=recording(rec), preexec_fn=lambda: os.umask(0o027))
    assert (r.rc, r.err) == (0, ""), r
    assert rec.stat().st_mode & 0o7777 == 0o640
    assert outcome(run(["-l"], rec.read_text())) == outcome(run(["-l"], CAMERA))


# A recording that cannot be written whole is left as it was, and the run
# that made it ends as it would have unrecorded; no lock is made beside a
# file that may not be written at all.
@pytest.mark.parametrize("mode, limit, reason, left", [
    pytest.param(0o444, False, "the file is read-only", ["rec.gv"], id="read-only"),
    pytest.param(0o644, True, "File too large", ["rec.gv", "rec.gv.lock"],
                 id="file-size limit"),
])
def test_recording_not_written_is_kept(tmp_path, mode, limit, reason, left):
    rec = tmp_path / "rec.gv"
    scratch = tmp_path / "scratch" / "rec.gv"
    scratch.parent.mkdir()
    run(["-l"], CAMERA, env=recording(scratch))
    rec.write_text("{}")
    rec.chmod(mode)
    setup = size_limit(scratch.stat().st_size - 1) if limit else None
    r = run(["-l"], CAMERA, env=recording(rec), preexec_fn=setup)
    plain = run(["-l"], CAMERA)
    assert (r.rc, r.out) == (plain.rc, plain.out), r
    assert r.err == "zem-standin: Cannot write '%s': %s\n" % (rec, reason), r
    assert rec.read_text() == "{}" and sorted(os.listdir(tmp_path)) == left + ["scratch"]


def test_run_without_library_calls_writes_nothing(tmp_path):
    rec = tmp_path / "rec.gv"
    r = run(["--help"], CAMERA, env=recording(rec))
    assert r.rc == 0, r
    assert not rec.exists()


# Under the runner the script's processes count their calls together: the
# stream that is gone for the second command is written as a fault that lets
# the first command's calls through, and the third's.
VANISHING_SCRIPT = """#!/bin/sh
zem-stream-ctrl -i 16 -I --select width
OTHER_ZEM_FAIL=stream_get:16 zem-stream-ctrl -i 16 -I --select width || echo "status $?"
zem-stream-ctrl -i 16 -I --select height
"""
# The stream answers, then is gone: its read fails, and the listing after
# it lacks it. The recording keeps what it answered, unlisted.
GONE_SCRIPT = """#!/bin/sh
zem-stream-ctrl -i 16 -I --select width
OTHER_ZEM_GONE=16 zem-stream-ctrl -i 16 -I --select width || echo "status $?"
OTHER_ZEM_GONE=16 zem-stream-ctrl -l
"""


@pytest.mark.skipif(bool(WRAPPER) or bool(os.environ.get("ZSC_SANITIZER")),
                    reason="the runner preloads the recorder into the host's shell")
@pytest.mark.parametrize("text, failed, kept", [
    pytest.param(VANISHING_SCRIPT,
                 {"times": 1, "message": "other library: stream_get refused", "code": 7},
                 None, id="refused once"),
    pytest.param(GONE_SCRIPT, {"message": "no stream 16 here", "code": 1},
                 {"id": 16, "info": {"width": 1280}, "listed": False}, id="gone"),
])
def test_stream_that_vanishes_under_the_runner(tmp_path, tool_dir, text, failed, kept):
    script = tmp_path / "vanish.sh"
    script.write_text(text)
    script.chmod(0o755)
    env = {"PATH": tool_dir + os.pathsep + os.environ["PATH"], "LD_LIBRARY_PATH": OTHER_LIBDIR}
    plain = subprocess.run(["./vanish.sh"], cwd=str(tmp_path), env=dict(os.environ, **env),
                           capture_output=True, text=True, timeout=60)
    assert "status 1" in plain.stdout and failed["message"] in plain.stderr, plain
    rec = runner("--record", "rec.gv", "--", "./vanish.sh", cwd=str(tmp_path), env=env)
    assert (rec.returncode, rec.stdout, rec.stderr) == (0, plain.stdout, plain.stderr), rec
    text = (tmp_path / "rec.gv").read_text()
    assert [f for f in recorded(text)["faults"] if f["op"] == "stream_get"] == [
        dict({"op": "stream_get", "stream": 16, "skip": 1, "domain": "other-zem-error"},
             **failed)], text
    if kept:
        assert [s for s in recorded(text)["streams"] if s["id"] == 16] == [kept], text
    replayed = runner("--service", "rec.gv", "--", "./vanish.sh", cwd=str(tmp_path),
                      env={"PATH": env["PATH"]})
    assert (replayed.returncode, replayed.stdout, replayed.stderr) == \
        (0, plain.stdout, plain.stderr), (replayed, text)


# A child forked after its parent's calls adds none of them again.
FORKING_SCRIPT = """#!/bin/sh
record-calls fork 42
zem-stream-ctrl -i 42 -I --select width || echo "status $?"
"""


@pytest.mark.skipif(bool(WRAPPER) or bool(os.environ.get("ZSC_SANITIZER")),
                    reason="the runner preloads the recorder into the host's shell")
def test_forked_child_counts_no_call_twice(tmp_path, tool_dir):
    script = tmp_path / "fork.sh"
    script.write_text(FORKING_SCRIPT)
    script.chmod(0o755)
    (tmp_path / "svc.gv").write_text(service(
        [stream(42, info={"width": 640})],
        faults=[fault("stream_get", "Stream 42 not found", stream=42, skip=1)]))
    env = {"PATH": os.pathsep.join([tool_dir, os.path.dirname(RECORD_CALLS),
                                    os.environ["PATH"]])}
    runs = [runner(*args, "--", "./fork.sh", cwd=str(tmp_path), env=env)
            for args in (["--service", "svc.gv"], ["--service", "svc.gv", "--record", "rec.gv"],
                         ["--service", "rec.gv"])]
    assert "status 1" in runs[0].stdout, runs[0]
    outcomes = [(r.returncode, r.stdout, r.stderr) for r in runs]
    assert outcomes == [outcomes[0]] * 3, ((tmp_path / "rec.gv").read_text(), runs)
