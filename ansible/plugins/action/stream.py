# zem.stream_ctrl.stream on the controller: reads the streams' settings,
# changes with zem-stream-ctrl only the values that differ, reads them back.

import json

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import (
    Device, DeviceError, check_range, same, text_of)
from ansible_collections.zem.stream_ctrl.plugins.modules.stream import DOCUMENTATION
from ansible_collections.zem.stream_ctrl.plugins.plugin_utils.device_action import DeviceAction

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
        return self.apply(Device(self, task_vars), args["id"], wanted, args["keyframe"])

    def apply(self, device, stream_id, wanted, keyframe):
        selection = ["-m", "settings", "-s", ",".join(wanted)]
        if stream_id is not None:
            selection += ["-i", stream_id]
        streams = [] if not wanted else [
            {"id": s["id"], "before": {k: s.get("settings", {}).get(k) for k in wanted}}
            for s in device.streams(selection)]
        changes = {s["id"]: {k: v for k, v in wanted.items() if not same(s["before"][k], v)}
                   for s in streams}
        done = []
        try:
            if not self._task.check_mode:
                self.change(device, changes, keyframe, done)
            shown = self.read_back(device, changes, selection[:4])
        except DeviceError as e:
            # Changes made before the failure stay made.
            e.result.update(streams=streams, changed=bool(done))
            raise
        for s in streams:
            s["after"] = dict(s["before"], **shown.get(s["id"], changes[s["id"]]))
        result = {"changed": keyframe or any(changes.values()), "streams": streams}
        diff = diffs(streams, changes, keyframe)
        if diff:
            result["diff"] = diff
        return result

    @staticmethod
    def change(device, changes, keyframe, done):
        options = {key: option for _, key, option in VALUES}
        for sid, values in changes.items():
            if values:
                device.change(["-i", sid] + ["%s=%s" % (options[k], v) for k, v in values.items()])
                done.append(sid)
        if keyframe:
            device.change(["--force-keyframe"])

    def read_back(self, device, changes, selection):
        """The changed values as the device now shows them; a value it does
        not show fails the host."""
        changed = [sid for sid, values in changes.items() if values]
        if self._task.check_mode or not changed:
            return {}
        ids = [word for sid in changed for word in ("-i", sid)]
        shown = {s["id"]: s.get("settings", {}) for s in device.streams(selection + ids)}
        missed = ["stream %s: %s reads back as %s, not %s" % (sid, k, json.dumps(value), v)
                  for sid in changed for k, v in changes[sid].items()
                  for value in [shown.get(sid, {}).get(k)] if not same(value, v)]
        if missed:
            raise DeviceError("; ".join(missed))
        return {sid: {k: shown[sid][k] for k in changes[sid]} for sid in changed}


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
    sid = args["id"]
    if sid is not None and (isinstance(sid, bool) or not isinstance(sid, (int, str))):
        raise DeviceError("id must be a stream id, a number or text, not %r" % (sid,))
    return wanted
