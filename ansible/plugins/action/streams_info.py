# zem.stream_ctrl.streams_info on the controller: the query's JSON of the
# streams and of the service, returned as data.

from ansible.plugins.action import ActionBase

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import (
    Device, DeviceError, argument_spec)
from ansible_collections.zem.stream_ctrl.plugins.modules.streams_info import DOCUMENTATION


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _supports_async = False

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=argument_spec(DOCUMENTATION))
        selection = [word for m in args["maps"] or [] for word in ("-m", m)]
        if args["keys"]:
            selection += ["-s", ",".join(args["keys"])]
        device = Device(self, task_vars or {})
        try:
            streams, _ = device.query(selection)
            service, _ = device.query(["--service-state"])
        except DeviceError as e:
            result.update(e.result)
            return result
        result.update(changed=False, streams=streams, service=service)
        return result
