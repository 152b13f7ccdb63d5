# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The Ansible collection (ansible/) as users get it, built and installed by
ansible-galaxy, against real ansible-core and real ssh: each simulated
device is an sshd on a loopback port whose logins run through the runner
on the device's own service file, and the inventory names a Python that
does not exist."""

import json
import os
import re
import stat
import subprocess

import pytest
from gi.repository import GLib

from sshfleet import CAN_RUN, NEEDS, SOURCE, Fleet, ansible_env, readme_block, sshd_privsep
from zemtest import QUERY, fault, run, service, stream

HERE = os.path.dirname(os.path.abspath(__file__))
CAP = 2000000

# Each device's streams and service at the start of a test.
FLEET = {
    "cam1": ([
        stream(1, {"identity": "front", "rc.mode": 3, "bitrate": 4000000}),
        stream(2, {"identity": "front-sub", "dynamic.gop": True, "gop_length": 30, "qp.p": 30,
                   "bitrate": 1000000}),
        stream(3, {"subformat": "analytics"}),
    ], {"quota": {"global.soft.limit": 50}, "limits": {"global.max.streams.limit.encoded": 4}}),
    "cam2": ([
        stream(1, {"rc.mode": 1, "bitrate": 1500000}),
        stream(2, {"qvl.gop_mode": 1, "gop_length": 60, "qp.p": 30, "bitrate": 2500000}),
    ], {"quota": {"global.soft.limit": 100}, "limits": {"global.max.streams.limit.encoded": 2}}),
    "cam3": ([
        stream(1, {"bitrate": 3000000}),
        stream(2, {"dynamic.gop": True, "gop_length": 60, "qp.p": 28, "bitrate": 2000000}),
    ], {"quota": {"global.soft.limit": 100}, "limits": {"global.max.streams.limit.encoded": 4}}),
}

# What the cap playbook and fleet.yml change: (stream or map, key) -> value.
EXPECTED = {
    "cam1": {(1, "bitrate"): CAP, (2, "gop_length"): 60, (2, "qp.p"): 28,
             ("quota", "global.soft.limit"): 100},
    "cam2": {(2, "bitrate"): CAP, (2, "qp.p"): 28, ("limits", "global.max.streams.limit.encoded"): 4},
    "cam3": {(1, "bitrate"): CAP},
}

pytestmark = pytest.mark.skipif(not CAN_RUN, reason=NEEDS)


def text(name, **more):
    """The service file of a device at the start, with more top-level entries."""
    streams, top = FLEET[name]
    return service(streams, **dict(top, **more))


def state(path):
    """A service file as Python values."""
    with open(path, encoding="utf-8") as f:
        return GLib.Variant.parse(None, f.read(), None, None).unpack()


def start_state(name):
    return GLib.Variant.parse(None, text(name), None, None).unpack()


def changed(before, after):
    """(stream id or map, key) -> new value of every value that differs."""
    def values(s):
        flat = {(st["id"], k): v for st in s.get("streams", []) for k, v in st.get("settings", {}).items()}
        for where in ("quota", "limits"):
            flat.update({(where, k): v for k, v in s.get(where, {}).items()})
        return flat
    old, new = values(before), values(after)
    return {k: v for k, v in new.items() if old.get(k) != v}


def readme_playbook(folder, name):
    """A README playbook as a user copies it, in folder."""
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(readme_block(name))
    return path


def fleet_playbook(folder):
    """The collection README's playbook, as a user copies it, followed by the
    plays of fleet.yml: one file, so that a host's failure in the first
    play does not stop the others' second."""
    with open(os.path.join(HERE, "fleet.yml"), encoding="utf-8") as f:
        plays = f.read()
    path = os.path.join(folder, "fleet.yml")
    with open(path, "w", encoding="utf-8") as f:
        f.write(readme_block("cap-bitrates.yml") + plays)
    return path


@pytest.mark.parametrize("module", ["stream", "service", "streams_info", "metrics_timer"])
def test_ansible_doc_renders_the_module(collections, tmp_path, module):
    import yaml  # ansible-core's, like the plugins
    env = ansible_env(tmp_path)
    env["ANSIBLE_COLLECTIONS_PATH"] = collections
    name = "zem.stream_ctrl." + module
    with open(os.path.join(SOURCE, "ansible", "plugins", "modules", module + ".py")) as f:
        source = f.read()
    options = yaml.safe_load(re.search(r'DOCUMENTATION = r"""(.*?)"""', source, re.S)[1])["options"]
    parsed = subprocess.run(["ansible-doc", "--json", "-t", "module", name], env=env,
                            capture_output=True, text=True, timeout=60)
    assert parsed.returncode == 0, parsed
    doc = json.loads(parsed.stdout)[name]
    assert set(doc["doc"]["options"]) == set(options) and doc["examples"] and doc["return"], doc
    text = subprocess.run(["ansible-doc", "-t", "module", name], env=env,
                          capture_output=True, text=True, timeout=60)
    assert text.returncode == 0, text
    first_example = re.search(r"- name: (.*)", doc["examples"])[1]
    for word in list(options) + [first_example]:
        assert word in text.stdout, (word, text.stdout)


@pytest.fixture(scope="module")
def fleet(tmp_path_factory, collections):
    with sshd_privsep():
        f = Fleet(str(tmp_path_factory.mktemp("fleet")), FLEET)
        try:
            f.start(collections)
            yield f
        finally:
            f.stop()


@pytest.fixture(scope="module")
def playbooks(fleet):
    return [fleet_playbook(fleet.folder)]


@pytest.fixture(scope="module")
def first_runs(fleet, playbooks):
    """The playbooks run twice on the fleet, with the files after each."""
    fleet.reset({name: text(name) for name in FLEET})
    first = fleet.play(*playbooks)
    after_first = fleet.files()
    traces = {name: d.commands("zem-stream-ctrl") for name, d in fleet.devices.items()}
    second = fleet.play(*playbooks)
    return first, after_first, traces, second


def test_run_changes_what_differs(fleet, first_runs):
    first, after_first, traces, _ = first_runs
    assert first.rc == 0, first
    for name, d in fleet.devices.items():
        assert changed(start_state(name), state(d.service)) == EXPECTED[name], name
        # The tool runs for the streams that differ, and for no other.
        ran = {c[c.index("-i") + 1] for c in traces[name] if "-i" in c}
        assert ran == {str(k[0]) for k in EXPECTED[name] if isinstance(k[0], int)}, traces[name]
    assert first.of("cam1", "Stream 2's GOP and P-frame quantiser")["result"]["streams"] == [
        {"id": 2, "before": {"gop_length": 30, "qp.p": 30}, "after": {"gop_length": 60, "qp.p": 28},
         "changed": True}]


def test_second_run_changes_nothing(fleet, first_runs):
    _, after_first, _, second = first_runs
    assert second.rc == 0, second
    assert {h: r["changed"] for h, r in second.recap.items()} == {h: "0" for h in FLEET}, second
    assert fleet.files() == after_first
    assert all(d.commands("zem-stream-ctrl") == [] for d in fleet.devices.values())


def test_streams_info_is_the_query(fleet, first_runs):
    first = first_runs[0]
    for name, d in fleet.devices.items():
        got = first.of(name, "Every stream and the service")["result"]
        for key, args in (("streams", []), ("service", ["--service-state"])):
            q = run(args, path=d.service, program=QUERY, trace=False)
            assert q.rc == 0, q
            assert got[key] == json.loads(q.out), (name, key)


def test_check_diff_changes_nothing_and_shows_each_change(fleet, playbooks):
    fleet.reset({name: text(name) for name in FLEET})
    before = fleet.files()
    r = fleet.play("--check", "--diff", *playbooks)
    assert r.rc == 0, r
    assert fleet.files() == before
    assert all(d.commands("zem-stream-ctrl") == [] for d in fleet.devices.values())
    for name, changes in EXPECTED.items():
        old = start_state(name)
        diffs = [d for res in r.results if res["host"] == name
                 for item in res["result"].get("results", [res["result"]])
                 for d in item.get("diff", [])]
        for (where, key), value in changes.items():
            header = ("stream %s settings" if isinstance(where, int) else "service %s") % where
            was = (next(s for s in old["streams"] if s["id"] == where)["settings"]
                   if isinstance(where, int) else old[where]).get(key)
            lines = ("%s: %s\n" % (key, json.dumps(was)), "%s: %s\n" % (key, json.dumps(value)))
            assert any(d["before_header"] == header and lines[0] in d["before"]
                       and lines[1] in d["after"] for d in diffs), (name, where, key, diffs)
            assert "-" + lines[0] in r.out and "+" + lines[1] in r.out, (key, r)


def test_failing_hosts_leave_the_others_going(fleet, playbooks):
    fleet.reset({"cam1": text("cam1", faults=[fault("stream_set_settings", "encoder busy", stream=2)]),
                 "cam2": None, "cam3": text("cam3")})
    r = fleet.play(*playbooks)
    assert r.rc == 2, r
    assert {h: (c["failed"], c["ok"]) for h, c in r.recap.items()} == {
        "cam1": ("1", "1"), "cam2": ("1", "0"), "cam3": ("0", "4")}, r
    tool = r.of("cam1", "Stream 2's GOP and P-frame quantiser")["result"]
    assert (tool["msg"], tool["rc"]) == (
        "zem-stream-ctrl: Failed to set gop length for stream 2: encoder busy", 1), tool
    down = r.of("cam2", "Lower the streams above the cap")["result"]
    assert (down["msg"], down["rc"]) == (
        "zem-stream-query: Failed to get all streams: Cannot load service file '%s': "
        "No such file or directory" % fleet.devices["cam2"].service, 1), down
    assert changed(start_state("cam3"), state(fleet.devices["cam3"].service)) == EXPECTED["cam3"]


HOSTILE = "it's \"front\" $(touch %s) `touch %s`\n; touch %s"


@pytest.fixture(scope="module")
def cam1_run(fleet):
    """cam1.yml on cam1, whose stream 1 has a hostile identity, with a tool
    by a path that needs quoting."""
    marker = os.path.join(fleet.folder, "marker")
    tools = os.path.join(fleet.folder, "tools $(id) it's")
    os.mkdir(tools)
    odd_tool = os.path.join(tools, "a \"ctrl\"")
    with open(odd_tool, "w") as f:
        f.write('#!/bin/sh\nexec zem-stream-ctrl "$@"\n')
    os.chmod(odd_tool, stat.S_IRWXU)
    streams = [stream(1, {"identity": HOSTILE % (marker, marker, marker), "dynamic.gop": True},
                      info={"dynamic.framerate": True}),
               stream(2, {"bitrate": 1000000})]
    fleet.reset({"cam1": service(streams, faults=[fault("stream_get_limit", "limits offline")])})
    r = fleet.play("-e", json.dumps({"marker": marker, "odd_tool": odd_tool}),
                   os.path.join(HERE, "cam1.yml"))
    return r, marker, odd_tool


def test_every_value_is_set_and_read_back(fleet, cam1_run):
    r = cam1_run[0]
    values = {"framerate": 25, "gop_length": 50, "bitrate": 3000000, "qvl.strength": 3,
              "qp.i": 22, "qp.p": 24, "qp.b": 26}
    result = r.of("cam1", "Every value")["result"]
    assert (result["changed"], result["streams"][0]["after"]) == (True, values), r
    after = state(fleet.devices["cam1"].service)
    assert {k: after["streams"][0]["settings"].get(k) for k in values} == values
    assert after.get("keyframes") == 1


def test_hostile_values_stay_words(fleet, cam1_run):
    r, marker, odd_tool = cam1_run
    assert not os.path.exists(marker)
    identity = HOSTILE % (marker, marker, marker)
    assert r.of("cam1", "The identities")["result"]["streams"][0]["settings"]["identity"] == identity
    queried = fleet.devices["cam1"].commands("zem-stream-query")
    for task, sid in (("An id of shell code", "1; touch " + marker),
                      ("A device's identity as an id", identity)):
        assert ["-m", "settings", "-s", "bitrate", "-i", sid] in queried, queried
        result = r.of("cam1", task)
        assert (result["status"], result["result"]["rc"]) == ("ignored", 1), result
    assert r.of("cam1", "An id as text")["result"]["streams"] == [
        {"id": 2, "before": {"bitrate": 1000000}, "after": {"bitrate": 1234}, "changed": True}]
    assert r.of("cam1", "A tool whose path needs quoting")["result"]["changed"] is True
    assert state(fleet.devices["cam1"].service)["streams"][1]["settings"] == {
        "bitrate": 1234, "qp.p": 20}
    true = r.of("cam1", "A tool that changes nothing")
    assert (true["status"], true["result"]["msg"]) == (
        "ignored", "stream 2: qvl.strength reads back as null, not 3"), true


def test_service_failures_name_what_failed(cam1_run):
    r = cam1_run[0]
    for task, msg, rc in (("A quota that does not read back",
                           "quota: global.soft.limit reads back as null, not 7", None),
                          ("Limits that cannot be read", "limits: limits offline", 2)):
        result = r.of("cam1", task)
        assert (result["status"], result["result"]["msg"], result["result"].get("rc")) == (
            "ignored", msg, rc), result


@pytest.mark.parametrize("task, msg", [
    ("Nothing to set", "one of the following is required: framerate, gop_length, bitrate, "
                       "strength, qp_i, qp_p, qp_b, keyframe"),
    ("A bitrate the tool would read as none", "bitrate must be from 1 to 2147483647, not 0"),
    ("A limit the tool would read as none", "max_raw must be from 0 to 2147483647, not -1"),
], ids=["nothing", "bitrate-0", "limit-minus-1"])
def test_arguments_the_tools_cannot_take_fail_before_any_command(fleet, cam1_run, task, msg):
    result = cam1_run[0].of("cam1", task)
    assert (result["status"], result["result"]["msg"], "cmd" in result["result"]) == (
        "ignored", msg, False), result


def capped(name):
    """What the cap alone changes on a device."""
    return {k: v for k, v in EXPECTED[name].items() if k[1] == "bitrate"}


def test_rollout_takes_a_canary_first_and_rollback_restores_the_values_before(fleet):
    fleet.reset({name: text(name) for name in FLEET})
    rollout = readme_playbook(fleet.folder, "rollout.yml")
    r = fleet.play(rollout)
    assert r.rc == 0, r
    assert [res["host"] for res in r.results][:2] == ["cam1", "cam1"], r.results
    for name, d in fleet.devices.items():
        assert changed(start_state(name), state(d.service)) == capped(name), name
        with open(os.path.join(fleet.folder, name + ".before.json")) as f:
            assert [s["id"] for s in json.load(f)] == [k[0] for k in capped(name)], name
    back = fleet.play(readme_playbook(fleet.folder, "rollback.yml"))
    assert back.rc == 0, back
    for name, d in fleet.devices.items():
        assert changed(start_state(name), state(d.service)) == {}, name


def test_a_failing_canary_stops_the_rollout(fleet):
    fleet.reset({"cam1": None, "cam2": text("cam2"), "cam3": text("cam3")})
    r = fleet.play(readme_playbook(fleet.folder, "rollout.yml"))
    assert r.rc != 0 and set(r.recap) == {"cam1"}, r
    for name in ("cam2", "cam3"):
        assert fleet.devices[name].commands("zem-stream-query") == [], name
        assert changed(start_state(name), state(fleet.devices[name].service)) == {}, name


def systemctl_runs(device):
    if not os.path.exists(device.timer + ".log"):
        return []
    with open(device.timer + ".log") as f:
        return f.read().splitlines()


def test_the_metrics_timer_is_enabled_once_and_disabled(fleet):
    fleet.reset({name: text(name) for name in FLEET})
    for d in fleet.devices.values():
        for path in (d.timer, d.timer + ".log"):
            if os.path.exists(path):
                os.remove(path)
    enable = readme_playbook(fleet.folder, "metrics.yml")
    reads = ["is-enabled zem-stream-metrics.timer", "is-active zem-stream-metrics.timer"]
    for first, ran in ((True, reads + ["enable --now zem-stream-metrics.timer"] + reads),
                       (False, reads)):
        r = fleet.play(enable)
        assert r.rc == 0 and {h: c["changed"] for h, c in r.recap.items()} == {
            h: "1" if first else "0" for h in FLEET}, r
        assert all(systemctl_runs(d)[-len(ran):] == ran for d in fleet.devices.values())
    disable = os.path.join(fleet.folder, "metrics-off.yml")
    with open(enable) as f, open(disable, "w") as g:
        g.write(f.read().replace("enabled: true", "enabled: false"))
    r = fleet.play("--diff", disable)
    assert r.rc == 0 and all(c["changed"] == "1" for c in r.recap.values()), r
    assert "-enabled: \"enabled\"" in r.out and "+enabled: \"disabled\"" in r.out, r
    for d in fleet.devices.values():
        with open(d.timer) as f:
            assert f.read() == "disabled inactive\n"


def test_which_streams_are_passed_over_and_which_fail_the_host(fleet):
    """The README's table on examples/faults.gv: stream 2's settings cannot
    be read, stream 4 cannot be opened by id, stream 3 is above the cap."""
    with open(os.path.join(SOURCE, "examples", "faults.gv"), encoding="utf-8") as f:
        fleet.reset({"cam1": f.read()})
    r = fleet.play(os.path.join(HERE, "faults.yml"))
    assert r.rc == 0, r
    for task, msg in (("A stream that cannot be opened, by id", "stream 4: stream closed while opening"),
                      ("A whole-device change with an unreadable stream",
                       "stream 2: settings: encoder restarting")):
        result = r.of("cam1", task)
        assert (result["status"], result["result"]["msg"]) == ("ignored", msg), result
    left = r.of("cam1", "The same, the unreadable stream left")["result"]
    assert left["unreadable"] == [{"id": 2, "msg": "stream 2: settings: encoder restarting"}], left
    assert [s["id"] for s in left["streams"] if s["changed"]] == [3], left
    streams = {s["id"]: s for s in state(fleet.devices["cam1"].service)["streams"]}
    assert streams[3]["settings"]["bitrate"] == 5000000
