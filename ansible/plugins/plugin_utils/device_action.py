# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The start of every run of the collection's action plugins: the task's
# arguments checked against the module's documentation, and a failure of
# the host returned as its result.

from __future__ import absolute_import, division, print_function

from ansible.plugins.action import ActionBase

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import (
    DeviceError, argument_spec)

__metaclass__ = type


class DeviceAction(ActionBase):
    """An action whose work is act(args, task_vars), which returns what goes
    into the result or raises DeviceError."""

    TRANSFERS_FILES = False
    _supports_check_mode = True
    _supports_async = False

    # The module's DOCUMENTATION, whose options are the argument spec.
    documentation = None
    required_one_of = None

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        _, args = self.validate_argument_spec(argument_spec=argument_spec(self.documentation),
                                              required_one_of=self.required_one_of)
        try:
            result.update(self.act(args, task_vars or {}))
        except DeviceError as e:
            result.update(e.result)
        return result

    def act(self, args, task_vars):
        raise NotImplementedError
