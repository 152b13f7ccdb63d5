# zem.stream_ctrl.streams_info on the controller: the query's JSON of the
# streams and of the service, returned as data.

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import Device
from ansible_collections.zem.stream_ctrl.plugins.modules.streams_info import DOCUMENTATION
from ansible_collections.zem.stream_ctrl.plugins.plugin_utils.device_action import DeviceAction


class ActionModule(DeviceAction):
    documentation = DOCUMENTATION

    def act(self, args, task_vars):
        selection = [word for m in args["maps"] or [] for word in ("-m", m)]
        if args["keys"]:
            selection += ["-s", ",".join(args["keys"])]
        device = Device(self, task_vars)
        streams, _ = device.query(selection)
        service, _ = device.query(["--service-state"])
        return dict(changed=False, streams=streams, service=service)
