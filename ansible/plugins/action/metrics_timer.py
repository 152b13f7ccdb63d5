# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# zem.stream_ctrl.metrics_timer on the controller: the metrics timer's state
# read with systemctl, changed only where it differs, read back.

from __future__ import absolute_import, division, print_function

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import (
    Call, Device, DeviceError, failure_text, text_of)
from ansible_collections.zem.stream_ctrl.plugins.modules.metrics_timer import DOCUMENTATION
from ansible_collections.zem.stream_ctrl.plugins.plugin_utils.device_action import DeviceAction

__metaclass__ = type

UNIT = "zem-stream-metrics.timer"

# The state wanted, as is-enabled and is-active print it, and the change
# that makes it.
STATES = {
    True: ({"enabled": "enabled", "active": "active"}, ["enable", "--now", UNIT]),
    False: ({"enabled": "disabled", "active": "inactive"}, ["disable", "--now", UNIT]),
}


class ActionModule(DeviceAction):
    documentation = DOCUMENTATION

    def act(self, args, task_vars):
        device = Device(self, task_vars)
        wanted, command = STATES[args["enabled"]]
        before = read(device)
        changed = before != wanted
        after = before
        if changed and not self._task.check_mode:
            device.run_all([Call("systemctl", command)])
            after = read(device)
            if after != wanted:
                raise DeviceError("%s is %s and %s after systemctl %s, not %s and %s" % (
                    UNIT, after["enabled"], after["active"], command[0],
                    wanted["enabled"], wanted["active"]), before=before, after=after, changed=True)
        elif changed:
            after = wanted
        result = {"changed": changed, "before": before, "after": after}
        if changed:
            result["diff"] = {"before_header": UNIT, "before": text_of(before),
                              "after_header": UNIT, "after": text_of(after)}
        return result


def read(device):
    """is-enabled and is-active in one device command; each prints its word
    whatever its status, and prints none for a unit it does not know."""
    results = device.run_all([Call("systemctl", [word, UNIT], ok=(0, 1, 3, 4))
                              for word in ("is-enabled", "is-active")])
    state = {}
    for key, r in zip(("enabled", "active"), results):
        word = r["stdout"].strip()
        if not word or len(word.split()) != 1:
            raise DeviceError(failure_text(r), **r)
        state[key] = word
    return state
