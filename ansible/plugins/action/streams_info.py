# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# zem.stream_ctrl.streams_info on the controller: the query's JSON of the
# streams and of the service, both read in one device command, returned as
# data.

from __future__ import absolute_import, division, print_function

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import Device
from ansible_collections.zem.stream_ctrl.plugins.modules.streams_info import DOCUMENTATION
from ansible_collections.zem.stream_ctrl.plugins.plugin_utils.device_action import DeviceAction

__metaclass__ = type


class ActionModule(DeviceAction):
    documentation = DOCUMENTATION

    def act(self, args, task_vars):
        selection = [word for m in args["maps"] or [] for word in ("-m", m)]
        if args["keys"]:
            selection += ["-s", ",".join(args["keys"])]
        device = Device(self, task_vars)
        (streams, r), (service, s) = device.queries([selection, ["--service-state"]])
        return dict(changed=False, streams=device.check_streams(streams, r),
                    service=device.check_state(service, s))
