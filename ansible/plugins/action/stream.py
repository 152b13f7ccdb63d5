# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# zem.stream_ctrl.stream on the controller: reads the streams' settings,
# changes with zem-stream-ctrl only the values that differ, reads them back;
# three device commands a task, however many streams.

from __future__ import absolute_import, division, print_function

import json

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import (
    Call, Device, DeviceError, check_range, same, stream_failures, text_of)
from ansible_collections.zem.stream_ctrl.plugins.modules.stream import DOCUMENTATION
from ansible_collections.zem.stream_ctrl.plugins.plugin_utils.device_action import DeviceAction

__metaclass__ = type

# Each value: its argument, the settings key that shows it, the tool's option.
VALUES = (
    ("framerate", "framerate", "--framerate"),
    ("gop_length", "gop_length", "--gop_length"),
    ("bitrate", "bitrate", "--bitrate"),
    ("strength", "qvl.strength", "--qvl_strength"),
    ("qp_i", "qp.i", "--qp_i"),
    ("qp_p", "qp.p", "--qp_p"),
    ("qp_b", "qp.b", "--qp_b"),
)


class ActionModule(DeviceAction):
    documentation = DOCUMENTATION

    def act(self, args, task_vars):
        wanted = wanted_values(args)
        ids = stream_ids(args["id"])
        device = Device(self, task_vars)
        streams, unreadable = self.read(device, ids, wanted, args["skip_unreadable"])
        changes = {s["id"]: {k: v for k, v in wanted.items()
                             if differs(s["before"][k], v, args["lower_only"])} for s in streams}
        result = self.apply(device, streams, changes, args["keyframe"])
        if unreadable:
            result["unreadable"] = unreadable
        return result

    @staticmethod
    def read(device, ids, wanted, skip_unreadable):
        """The streams' values before; those read with errors fail the host,
        or with skip_unreadable on a whole-device change are left and listed."""
        if not wanted:
            return [], []
        read, r = device.streams(selection(wanted, ids))
        bad = [s for s in read if s.get("errors")]
        if bad and (ids or not skip_unreadable):
            raise DeviceError(stream_failures(bad), **r)
        unreadable = [{"id": s["id"], "msg": stream_failures([s])} for s in bad]
        streams = [{"id": s["id"], "before": {k: s.get("settings", {}).get(k) for k in wanted}}
                   for s in read if not s.get("errors")]
        return streams, unreadable

    def apply(self, device, streams, changes, keyframe):
        calls = change_calls(changes, keyframe)
        made = 0
        try:
            if not self._task.check_mode:
                device.run_all(calls)
                made = len(calls)
            shown = self.read_back(device, changes)
        except DeviceError as e:
            # Changes made before the failure stay made.
            e.result.update(streams=streams, changed=bool(made or e.done))
            raise
        for s in streams:
            s["after"] = dict(s["before"], **shown.get(s["id"], changes[s["id"]]))
            s["changed"] = bool(changes[s["id"]])
        result = {"changed": keyframe or any(changes.values()), "streams": streams}
        diff = diffs(streams, changes, keyframe)
        if diff:
            result["diff"] = diff
        return result

    def read_back(self, device, changes):
        """The changed values as the device now shows them; a value it does
        not show fails the host."""
        changed = [sid for sid, values in changes.items() if values]
        if self._task.check_mode or not changed:
            return {}
        wanted = {k: None for sid in changed for k in changes[sid]}
        read, r = device.streams(selection(wanted, changed))
        if any(s.get("errors") for s in read):
            raise DeviceError(stream_failures(read), **r)
        shown = {s["id"]: s.get("settings", {}) for s in read}
        missed = ["stream %s: %s reads back as %s, not %s" % (sid, k, json.dumps(value), v)
                  for sid in changed for k, v in changes[sid].items()
                  for value in [shown.get(sid, {}).get(k)] if not same(value, v)]
        if missed:
            raise DeviceError("; ".join(missed))
        return {sid: {k: shown[sid][k] for k in changes[sid]} for sid in changed}


def selection(wanted, ids):
    return ["-m", "settings", "-s", ",".join(wanted)] + [w for sid in ids for w in ("-i", sid)]


def change_calls(changes, keyframe):
    """One run of the tool for each stream that differs, then the key frame."""
    options = {key: option for _, key, option in VALUES}
    calls = [Call("ctrl", ["-i", sid] + ["%s=%s" % (options[k], v) for k, v in values.items()])
             for sid, values in changes.items() if values]
    return calls + ([Call("ctrl", ["--force-keyframe"])] if keyframe else [])


def differs(current, wanted, lower_only):
    """Whether a value is to change; with lower_only, only a value shown
    above the one given."""
    if lower_only:
        numbers = (int, float)
        return isinstance(current, numbers) and not isinstance(current, bool) and current > wanted
    return not same(current, wanted)


def diffs(streams, changes, keyframe):
    """Ansible's diff of each changed stream, and of a key frame."""
    diff = []
    for s in streams:
        if changes[s["id"]]:
            header = "stream %s settings" % s["id"]
            diff.append({"before_header": header, "before": text_of(s["before"]),
                         "after_header": header, "after": text_of(s["after"])})
    if keyframe:
        diff.append({"prepared": "a key frame forced on the global stream\n"})
    return diff


def stream_ids(given):
    """The ids asked for: none (every stream), one, or a list."""
    ids = [] if given is None else given if isinstance(given, list) else [given]
    for sid in ids:
        if isinstance(sid, bool) or not isinstance(sid, (int, str)):
            raise DeviceError("id must be a stream id, a number or text, or a list of them, "
                              "not %r" % (given,))
    return ids


def wanted_values(args):
    wanted = {key: args[name] for name, key, _ in VALUES if args[name] is not None}
    if not wanted and not args["keyframe"]:
        # keyframe's default would satisfy Ansible's required_one_of
        raise DeviceError("one of the following is required: %s, keyframe"
                          % ", ".join(name for name, _, _ in VALUES))
    for name, key, _ in VALUES:
        if name != "framerate":
            check_range(name, args[name], 1)
    if args["framerate"] is not None and not args["framerate"] > 0:
        raise DeviceError("framerate must be above 0, not %s" % args["framerate"])
    return wanted
