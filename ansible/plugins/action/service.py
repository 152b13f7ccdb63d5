# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# zem.stream_ctrl.service on the controller: reads the quota and the limits,
# sets with zem-stream-ctrl only the values that differ, reads them back.

from __future__ import absolute_import, division, print_function

import json

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import (
    Call, Device, DeviceError, check_range, error_text, same, text_of)
from ansible_collections.zem.stream_ctrl.plugins.modules.service import DOCUMENTATION
from ansible_collections.zem.stream_ctrl.plugins.plugin_utils.device_action import DeviceAction

__metaclass__ = type

# Each value: its argument, the map and key that show it, the tool's option,
# its lowest value (0 is no quota the tool sends).
VALUES = (
    ("soft", "quota", "global.soft.limit", "--q_soft", 1),
    ("hard", "quota", "global.hard.limit", "--q_hard", 1),
    ("buffering", "quota", "global.buffering.limit", "--q_buffering", 1),
    ("max_encoded", "limits", "global.max.streams.limit.encoded", "--l_max_encoded", 0),
    ("max_raw", "limits", "global.max.streams.limit.raw", "--l_max_raw", 0),
)


class ActionModule(DeviceAction):
    documentation = DOCUMENTATION
    required_one_of = [[name for name, _, _, _, _ in VALUES]]

    def act(self, args, task_vars):
        for name, _, _, _, lowest in VALUES:
            check_range(name, args[name], lowest)
        wanted = {}
        for name, where, key, _, _ in VALUES:
            if args[name] is not None:
                wanted.setdefault(where, {})[key] = args[name]
        return self.apply(Device(self, task_vars), wanted)

    def apply(self, device, wanted):
        before = read(device, wanted)
        changes = {where: {k: v for k, v in values.items() if not same(before[where][k], v)}
                   for where, values in wanted.items()}
        changes = {where: values for where, values in changes.items() if values}
        result = {"changed": bool(changes), "before": before}
        if changes and not self._task.check_mode:
            result["after"] = self.change(device, wanted, changes, before)
        else:
            result["after"] = {where: dict(values, **changes.get(where, {}))
                               for where, values in before.items()}
        if changes:
            result["diff"] = [{"before_header": "service %s" % where, "before": text_of(before[where]),
                               "after_header": "service %s" % where,
                               "after": text_of(result["after"][where])} for where in changes]
        return result

    @staticmethod
    def change(device, wanted, changes, before):
        """One run of the tool a map, in one device command, then the values
        read back; a value the read-back does not show fails the host."""
        options = {key: option for _, _, key, option, _ in VALUES}
        calls = [Call("ctrl", ["%s=%s" % (options[k], v) for k, v in values.items()])
                 for values in changes.values()]
        made = 0
        try:
            device.run_all(calls)
            made = len(calls)
            shown = read(device, wanted)
        except DeviceError as e:
            e.result.update(before=before, changed=bool(made or e.done))
            raise
        missed = ["%s: %s reads back as %s, not %s" % (where, k, json.dumps(shown[where][k]), v)
                  for where, values in changes.items() for k, v in values.items()
                  if not same(shown[where][k], v)]
        if missed:
            raise DeviceError("; ".join(missed), before=before, after=shown, changed=True)
        return shown


def read(device, wanted):
    """The wanted keys of each map as the service state shows them; a map
    that could not be read fails the host."""
    state, r = device.query(["--service-state"])
    device.check_state(state, r)
    errors = {where: e for where, e in state.get("errors", {}).items() if where in wanted}
    if errors:
        raise DeviceError(error_text(errors), **r)
    return {where: {k: state.get(where, {}).get(k) for k in values}
            for where, values in wanted.items()}
