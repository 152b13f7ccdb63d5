# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""The collection's action plugins on a faked connection, as ansible-core
tests its own: each device command the plugin sends goes to a real /bin/sh,
with every tool call in it answered by a table, so the command lines, the
quoting, the marks between calls, check mode, diff and each failure are
seen in milliseconds."""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
from unittest.mock import MagicMock

import pytest

# A module of ansible-core's own: the source tree's ansible/ folder is
# importable as a namespace package named ansible where ansible-core is not.
ansible_errors = pytest.importorskip("ansible.errors", reason="needs ansible-core")
AnsibleActionFail = ansible_errors.AnsibleActionFail

# ansible.plugins.loader says so when it finds the tests' finder in place.
pytestmark = pytest.mark.filterwarnings("ignore:AnsibleCollectionFinder has already been configured")

SOURCE = os.environ.get("ZSC_SOURCE_ROOT", os.path.join(os.path.dirname(__file__), "..", ".."))
CALL_END = " </dev/null"
# A tool call in the script: its words, between the begin marks and its status.
CALL = re.compile(r"begin >&2\n(.*?)%s\nrc=" % CALL_END, re.S)


@pytest.fixture(scope="module")
def plugins(tmp_path_factory):
    """The collection's action plugins by name, imported from ansible/ as
    ansible-core's collection loader finds them."""
    root = tmp_path_factory.mktemp("collections")
    (root / "ansible_collections" / "zem").mkdir(parents=True)
    os.symlink(os.path.abspath(os.path.join(SOURCE, "ansible")),
               root / "ansible_collections" / "zem" / "stream_ctrl")
    from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
    # before any import of ansible.plugins, which would install its own
    _AnsibleCollectionFinder(paths=[str(root)])._install()
    import importlib
    names = ("stream", "service", "streams_info", "metrics_timer")
    yield {n: importlib.import_module("ansible_collections.zem.stream_ctrl.plugins.action." + n)
           for n in names}
    sys.meta_path[:] = [f for f in sys.meta_path if not isinstance(f, _AnsibleCollectionFinder)]


class FakeDevice:
    """What the plugin's connection reaches: answer(argv) -> (rc, out, err)
    for each tool call; or a whole result of the device command, for a
    connection that fails before any call."""

    def __init__(self, answer, whole=None):
        self.answer = answer
        self.whole = whole
        self.commands = []   # each device command's tool calls, as argv lists
        self.ran = []        # the calls the shell ran, in order

    def execute(self, cmd, sudoable=True, in_data=None, **kw):
        assert (cmd, sudoable) == ("/bin/sh", True), (cmd, sudoable)
        if self.whole:
            return self.whole
        fd, log = tempfile.mkstemp(prefix="zsc-ran-")
        os.close(fd)
        try:
            return self.shell(in_data, log)
        finally:
            os.remove(log)

    def shell(self, in_data, log):
        """The script run by /bin/sh, each call answered from the table; the
        calls that ran noted in log."""
        calls = []

        def answered(m):
            argv = shlex.split(m[1])
            calls.append(argv)
            rc, out, err = self.answer(argv)
            return "%sprintf %%s %s; printf %%s %s >&2; echo %d >>%s; (exit %d)%s" % (
                m[0][:m.start(1) - m.start(0)], shlex.quote(out), shlex.quote(err),
                len(calls) - 1, shlex.quote(log), rc, CALL_END + "\nrc=")
        script = CALL.sub(answered, in_data)
        self.commands.append(calls)
        p = subprocess.run(["/bin/sh"], input=script, capture_output=True, text=True, timeout=10)
        with open(log) as f:
            self.ran += [calls[int(i)] for i in f.read().split()]
        return dict(rc=p.returncode, stdout=p.stdout, stderr=p.stderr)

    def tool_calls(self, tool):
        return [argv[1:] for argv in self.ran if argv[0] == tool]


def run(plugins, name, args, device, check=False, task_vars=None):
    task = MagicMock()
    task.args, task.check_mode, task.async_val, task.action = args, check, 0, name
    connection = MagicMock()
    connection._shell.tmpdir = None
    from ansible.parsing.dataloader import DataLoader
    from ansible.template import Templar
    action = plugins[name].ActionModule(task, connection, MagicMock(), DataLoader(),
                                        Templar(loader=DataLoader()), None)
    action._low_level_execute_command = device.execute
    action._load_name = "zem.stream_ctrl." + name
    return action.run(task_vars=task_vars or {})


class Streams:
    """A device's streams: id -> settings (None: unreadable), the tools'
    failures by call, and the values its zem-stream-ctrl takes."""

    OPTIONS = {"--bitrate": "bitrate", "--gop_length": "gop_length", "--qp_p": "qp.p"}

    def __init__(self, settings, fail=None, takes=True):
        self.settings = settings
        self.fail = fail or {}
        self.takes = takes

    def __call__(self, argv):
        key = " ".join(argv[1:])
        if key in self.fail:
            return self.fail[key]
        if argv[0] == "zem-stream-query":
            out = self.query(argv[1:])
            return 2 if any("errors" in s for s in out) else 0, json.dumps(out), ""
        if argv[0] == "zem-stream-ctrl" and argv[1] == "-i" and self.takes:
            for word in argv[3:]:
                option, value = word.split("=")
                self.settings[int(argv[2])][self.OPTIONS[option]] = int(value)
        return 0, "", ""

    def query(self, args):
        keys = args[args.index("-s") + 1].split(",")
        ids = [int(args[i + 1]) for i, w in enumerate(args) if w == "-i"] or list(self.settings)
        out = []
        for sid in ids:
            s = self.settings.get(sid)
            if s is None:
                out.append({"id": sid, "errors": {"settings": {"message": "encoder restarting"}}})
            else:
                out.append({"id": sid, "settings": {k: s[k] for k in keys if k in s}})
        return out


def test_a_cap_is_three_device_commands_and_quotes_every_word(plugins):
    streams = {sid: {"bitrate": rate} for sid, rate in
               enumerate([4000000, 1000000, 2000000, 9000000, 2000001], start=1)}
    streams[6] = {}
    device = FakeDevice(Streams(streams))
    r = run(plugins, "stream", {"bitrate": 2000000, "lower_only": True}, device)
    assert r.get("changed", False) and not r.get("failed"), r
    assert device.commands == [
        [["zem-stream-query", "-m", "settings", "-s", "bitrate"]],
        [["zem-stream-ctrl", "-i", str(sid), "--bitrate=2000000"] for sid in (1, 4, 5)],
        [["zem-stream-query", "-m", "settings", "-s", "bitrate", "-i", "1", "-i", "4", "-i", "5"]]]
    assert [s["id"] for s in r["streams"] if s["before"] != s["after"]] == [1, 4, 5]
    assert [s["id"] for s in r["streams"] if s["changed"]] == [1, 4, 5]
    assert {s["id"]: s["after"]["bitrate"] for s in r["streams"]}[2] == 1000000
    assert [d["before_header"] for d in r["diff"]] == ["stream %d settings" % i for i in (1, 4, 5)]


def test_hostile_words_reach_the_tools_as_words(plugins):
    hostile = "1; touch /x $(id) `id` it's \"q\"\n"
    device = FakeDevice(lambda argv: (0, json.dumps([{"id": hostile, "settings": {"bitrate": 1}}]),
                                      "") if "zem" not in argv[0] or "query" in argv[0] else (0, "", ""))
    tool = "/opt/a 'ctrl' $(x)"
    run(plugins, "stream", {"id": hostile, "bitrate": 5}, device,
        task_vars={"zem_stream_ctrl": tool, "zem_stream_query": "/q uery"})
    assert device.commands[0] == [["/q uery", "-m", "settings", "-s", "bitrate", "-i", hostile]]
    assert device.commands[1] == [[tool, "-i", hostile, "--bitrate=5"]]


def test_check_mode_reads_and_says_what_would_change(plugins):
    device = FakeDevice(Streams({1: {"bitrate": 4000000, "qp.p": 30}}))
    r = run(plugins, "stream", {"id": 1, "bitrate": 2000000, "qp_p": 30}, device, check=True)
    assert len(device.commands) == 1 and device.tool_calls("zem-stream-ctrl") == []
    assert r.get("changed", False) and r["streams"] == [
        {"id": 1, "before": {"bitrate": 4000000, "qp.p": 30}, "after": {"bitrate": 2000000, "qp.p": 30},
         "changed": True}]
    assert r["diff"] == [{"before_header": "stream 1 settings", "after_header": "stream 1 settings",
                          "before": "bitrate: 4000000\nqp.p: 30\n",
                          "after": "bitrate: 2000000\nqp.p: 30\n"}]


def test_nothing_to_change_is_one_read(plugins):
    device = FakeDevice(Streams({1: {"bitrate": 5}, 2: {"bitrate": 5}}))
    r = run(plugins, "stream", {"bitrate": 5}, device)
    assert (r.get("changed", False), len(device.commands), "diff" in r) == (False, 1, False), r


QUERY_DOWN = (1, "", "zem-stream-query: Failed to get all streams: service down\n")
BUSY = (1, "", "zem-stream-ctrl: Failed to set bitrate for stream 2: encoder busy\n")


@pytest.mark.parametrize("args, settings, fail, takes, msg, rc, changed, commands", [
    # the read fails: the query's own words and status
    ({"bitrate": 7}, {1: {}}, {"-m settings -s bitrate": QUERY_DOWN}, True,
     "zem-stream-query: Failed to get all streams: service down", 1, False, 1),
    # a stream read with errors fails the host, naming it
    ({"bitrate": 7}, {1: {}, 2: None}, {}, True,
     "stream 2: settings: encoder restarting", 2, False, 1),
    # the second of three runs fails: the third never runs, no read-back
    ({"bitrate": 7}, {1: {}, 2: {}, 3: {}}, {"-i 2 --bitrate=7": BUSY}, True,
     "zem-stream-ctrl: Failed to set bitrate for stream 2: encoder busy", 1, True, 2),
    # the first run fails: nothing changed
    ({"bitrate": 7}, {2: {}, 3: {}}, {"-i 2 --bitrate=7": BUSY}, True,
     "zem-stream-ctrl: Failed to set bitrate for stream 2: encoder busy", 1, False, 2),
    # a value the read-back does not show
    ({"id": 1, "bitrate": 7}, {1: {"bitrate": 4}}, {}, False,
     "stream 1: bitrate reads back as 4, not 7", None, True, 3),
], ids=["read", "unreadable", "second-run", "first-run", "read-back"])
def test_each_failure_fails_the_host_in_its_own_words(plugins, args, settings, fail, takes, msg,
                                                      rc, changed, commands):
    device = FakeDevice(Streams(settings, fail, takes))
    r = run(plugins, "stream", args, device)
    assert (r["failed"], r["msg"], r.get("rc"), r.get("changed", False), len(device.commands)) == (
        True, msg, rc, changed, commands), r
    if "-i 2 --bitrate=7" in fail:
        assert device.tool_calls("zem-stream-ctrl")[-1] == ["-i", "2", "--bitrate=7"]


def test_a_connection_that_fails_before_any_call(plugins):
    whole = dict(rc=255, stdout="", stderr="ssh: connect to host 192.0.2.1 port 22: timed out\n")
    r = run(plugins, "stream", {"bitrate": 7}, FakeDevice(None, whole=whole))
    assert r["failed"] and r["msg"] == (
        "the device command ended (status 255) before zem-stream-query -m settings -s bitrate "
        "finished: ssh: connect to host 192.0.2.1 port 22: timed out"), r


@pytest.mark.parametrize("answer", [
    "[1, 2]", '{"a": 1}', '[{"id": 1, "settings": [1]}]', '[{"id": 1, "errors": "x"}]',
    '[{"settings": {}}]', '[{"id": true}]', '[{"id": 1, "errors": {"settings": [1]}}]'])
def test_an_answer_of_the_wrong_shape_names_the_program_and_what_was_wanted(plugins, answer):
    device = FakeDevice(lambda argv: (0, answer, ""))
    r = run(plugins, "stream", {"bitrate": 7}, device, task_vars={"zem_stream_query": "/opt/q"})
    assert r["failed"] and r["msg"] == (
        "/opt/q printed %s, not a list of streams, each an object with an id, a settings object "
        "or an errors object" % json.dumps(json.loads(answer))), r


@pytest.mark.parametrize("name, args", [("service", {"soft": 1}), ("streams_info", {})])
@pytest.mark.parametrize("answer", ["[1]", '{"quota": [1]}', '{"errors": "x"}'])
def test_a_service_state_of_the_wrong_shape(plugins, name, args, answer):
    device = FakeDevice(lambda argv: (0, answer if "--service-state" in argv else "[]", ""))
    r = run(plugins, name, args, device)
    assert r["failed"] and r["msg"] == (
        "zem-stream-query printed %s, not the service's state, an object whose quota, limits and "
        "errors are objects" % json.dumps(json.loads(answer))), r


def test_output_that_is_no_json(plugins):
    r = run(plugins, "stream", {"bitrate": 7}, FakeDevice(lambda argv: (0, "Segmentation", "")))
    assert r["failed"] and r["msg"].startswith("zem-stream-query printed no JSON: "), r


def test_skip_unreadable_leaves_and_lists_a_whole_device_changes_unreadable_streams(plugins):
    device = FakeDevice(Streams({1: {"bitrate": 9}, 2: None, 3: {"bitrate": 1}}))
    r = run(plugins, "stream", {"bitrate": 5, "lower_only": True, "skip_unreadable": True}, device)
    assert (r.get("changed", False), r["unreadable"]) == (
        True, [{"id": 2, "msg": "stream 2: settings: encoder restarting"}]), r
    assert device.tool_calls("zem-stream-ctrl") == [["-i", "1", "--bitrate=5"]]
    # a stream asked for by id is read or fails the host, whatever the argument
    device = FakeDevice(Streams({1: {"bitrate": 9}, 2: None}))
    r = run(plugins, "stream", {"id": [1, 2], "bitrate": 5, "skip_unreadable": True}, device)
    assert r["failed"] and r["msg"] == "stream 2: settings: encoder restarting", r


@pytest.mark.parametrize("args, msg", [
    ({"bitrate": 5, "gop_lenght": 60}, "Unsupported parameters"),
    ({"bitrate": 0}, "bitrate must be from 1 to 2147483647, not 0"),
    ({"framerate": 0.0}, "framerate must be above 0, not 0.0"),
    ({"id": True, "bitrate": 5}, "id must be a stream id"),
    ({"id": [1, {"a": 1}], "bitrate": 5}, "id must be a stream id"),
    ({"id": 1}, "one of the following is required"),
])
def test_arguments_the_tools_cannot_take_send_nothing(plugins, args, msg):
    device = FakeDevice(lambda argv: pytest.fail("sent %s" % argv))
    try:
        r = run(plugins, "stream", args, device)
    except AnsibleActionFail as e:
        r = {"failed": True, "msg": str(e)}
    assert r["failed"] and msg in r["msg"] and device.commands == [], r


def test_a_key_frame_is_always_a_change_and_never_read_back(plugins):
    device = FakeDevice(lambda argv: (0, "", ""))
    r = run(plugins, "stream", {"keyframe": True}, device)
    assert device.commands == [[["zem-stream-ctrl", "--force-keyframe"]]] and r.get("changed", False), r


def service_answer(state, fail=None):
    def answer(argv):
        if argv[1:] == ["--service-state"]:
            return 0, json.dumps(state), ""
        if fail and fail[0] in argv[1]:
            return fail[1]
        for word in argv[1:]:
            option, value = word.split("=")
            where, key = {"--q_soft": ("quota", "global.soft.limit"),
                          "--l_max_raw": ("limits", "global.max.streams.limit.raw")}[option]
            state.setdefault(where, {})[key] = int(value)
        return 0, "", ""
    return answer


def test_service_sets_each_map_in_one_command(plugins):
    state = {"quota": {"global.soft.limit": 5}, "limits": {}}
    device = FakeDevice(service_answer(state))
    r = run(plugins, "service", {"soft": 6, "max_raw": 2}, device)
    assert device.commands == [
        [["zem-stream-query", "--service-state"]],
        [["zem-stream-ctrl", "--q_soft=6"], ["zem-stream-ctrl", "--l_max_raw=2"]],
        [["zem-stream-query", "--service-state"]]]
    assert r["after"] == {"quota": {"global.soft.limit": 6},
                          "limits": {"global.max.streams.limit.raw": 2}}
    assert [d["before_header"] for d in r["diff"]] == ["service quota", "service limits"]


def test_service_failures(plugins):
    locked = (1, "", "zem-stream-ctrl: Failed to set quota: managed by the recorder\n")
    device = FakeDevice(service_answer({"quota": {}, "limits": {}}, fail=("--q_soft", locked)))
    r = run(plugins, "service", {"soft": 6, "max_raw": 2}, device)
    assert (r["msg"], r["rc"], r.get("changed", False)) == (
        "zem-stream-ctrl: Failed to set quota: managed by the recorder", 1, False), r
    assert device.tool_calls("zem-stream-ctrl") == [["--q_soft=6"]]
    errors = {"quota": {}, "errors": {"limits": {"message": "limits offline"}}}
    r = run(plugins, "service", {"max_raw": 2}, FakeDevice(service_answer(errors)), check=True)
    assert (r["msg"], r["rc"]) == ("limits: limits offline", 0), r


def test_streams_info_is_one_device_command(plugins):
    device = FakeDevice(lambda argv: (0, "{}" if "--service-state" in argv else "[]", ""))
    r = run(plugins, "streams_info", {"maps": ["settings"], "keys": ["bitrate", "identity"]}, device)
    assert device.commands == [[["zem-stream-query", "-m", "settings", "-s", "bitrate,identity"],
                                ["zem-stream-query", "--service-state"]]]
    assert (r.get("changed", False), r["streams"], r["service"]) == (False, [], {}), r


def timer(enabled, active, after=None):
    """systemctl on a device whose timer is as given, and becomes after."""
    state = {"is-enabled": enabled, "is-active": active}
    status = {"enabled": 0, "active": 0, "disabled": 1, "inactive": 3, "failed": 3}

    def answer(argv):
        if argv[1] in state:
            word = state[argv[1]]
            return (status[word], word + "\n", "") if word else (
                1, "", "Failed to get unit file state for zem-stream-metrics.timer: "
                       "No such file or directory\n")
        state.update(after or {"is-enabled": argv[1] + "d", "is-active":
                               "active" if argv[1] == "enable" else "inactive"})
        return 0, "", ""
    return answer


@pytest.mark.parametrize("enabled, active, wanted, change", [
    ("disabled", "inactive", True, ["enable", "--now", "zem-stream-metrics.timer"]),
    ("enabled", "inactive", True, ["enable", "--now", "zem-stream-metrics.timer"]),
    ("enabled", "active", False, ["disable", "--now", "zem-stream-metrics.timer"]),
    ("enabled", "active", True, None),
    ("disabled", "inactive", False, None),
])
def test_metrics_timer_changes_only_what_differs(plugins, enabled, active, wanted, change):
    for check in (True, False):
        device = FakeDevice(timer(enabled, active))
        r = run(plugins, "metrics_timer", {"enabled": wanted}, device, check=check)
        want = {"enabled": "enabled", "active": "active"} if wanted else {
            "enabled": "disabled", "active": "inactive"}
        assert (r.get("changed", False), r["after"]) == (change is not None, want), r
        ran = device.tool_calls("systemctl")
        assert ran[:2] == [["is-enabled", "zem-stream-metrics.timer"],
                           ["is-active", "zem-stream-metrics.timer"]]
        assert ran[2:3] == ([change] if change and not check else []), ran
        assert len(device.commands) == (3 if change and not check else 1)


def test_metrics_timer_failures(plugins):
    r = run(plugins, "metrics_timer", {"enabled": True}, FakeDevice(timer(None, "inactive")))
    assert r["msg"] == ("Failed to get unit file state for zem-stream-metrics.timer: "
                        "No such file or directory"), r
    stuck = timer("disabled", "inactive", after={"is-active": "failed"})
    r = run(plugins, "metrics_timer", {"enabled": True}, FakeDevice(stuck))
    assert (r["msg"], r.get("changed", False)) == (
        "zem-stream-metrics.timer is disabled and failed after systemctl enable, "
        "not enabled and active", True), r


def test_the_collection_holds_no_link_and_the_projects_licence():
    """A link breaks when the folder is copied (ansible-test's symlinks)."""
    top = os.path.join(SOURCE, "ansible")
    links = [os.path.join(d, n) for d, dirs, files in os.walk(top) for n in dirs + files
             if os.path.islink(os.path.join(d, n))]
    assert links == []
    with open(os.path.join(SOURCE, "LICENSE"), "rb") as a, open(os.path.join(top, "LICENSE"), "rb") as b:
        assert a.read() == b.read()
