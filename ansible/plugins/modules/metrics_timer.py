# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The documentation of zem.stream_ctrl.metrics_timer, for ansible-doc and for
# the action plugin of the same name, which does the work on the controller;
# main() gives ansible-lint the argument spec.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: metrics_timer
short_description: Enable or disable the device's metrics timer, idempotently
description:
  - Reads with C(systemctl is-enabled) and C(systemctl is-active) whether
    C(zem-stream-metrics.timer) is enabled and running, and only where it
    differs runs C(systemctl enable --now) or C(systemctl disable --now),
    then reads the state back.
  - Only shell commands reach the device, each argument quoted; no Python
    runs there, so C(ansible.builtin.systemd) is not needed.
version_added: "1.1.0"
author: The zem-stream-ctrl developers
options:
  enabled:
    description: Whether the timer is enabled and started (C(true)) or disabled and stopped.
    type: bool
    required: true
notes:
  - The host variable C(zem_systemctl) names systemctl, a path or a name on
    the device's PATH (the default).
attributes:
  check_mode:
    description: Reads the timer's state and reports what would change, changing nothing.
    support: full
  diff_mode:
    description: The timer's state before and after.
    support: full
"""

EXAMPLES = r"""
- name: The metrics for node_exporter every 15 seconds
  zem.stream_ctrl.metrics_timer:
    enabled: true
"""

RETURN = r"""
before:
  description: The timer's state before the task, as systemctl prints it.
  returned: always
  type: dict
  sample: {"enabled": "disabled", "active": "inactive"}
after:
  description: The same after the task (in check mode, as it would be).
  returned: always
  type: dict
  sample: {"enabled": "enabled", "active": "active"}
"""

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import module_main  # noqa: E402


def main():
    module_main(DOCUMENTATION, "zem.stream_ctrl.metrics_timer")


if __name__ == "__main__":
    main()
