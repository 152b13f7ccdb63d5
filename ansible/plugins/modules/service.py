# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The documentation of zem.stream_ctrl.service, for ansible-doc and for the
# action plugin of the same name, which does the work on the controller;
# main() gives ansible-lint the argument spec.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: service
short_description: Make the stream service's quota and stream limits match, idempotently
description:
  - Reads the quota and the limits with C(zem-stream-query --service-state),
    leaves the values that already match, sets the others with
    C(zem-stream-ctrl) (one run for the quota, one for the limits), and reads
    them back.
  - Only shell commands reach the device, each argument quoted; no Python
    runs there.
  - A map that cannot be read or a failure of the tool fails the host with
    the tool's own message and status; a value that the read-back does not
    show fails it naming the value.
version_added: "1.0.0"
author: The zem-stream-ctrl developers
options:
  soft:
    description: The quota's soft limit, C(global.soft.limit); from 1.
    type: int
  hard:
    description: The quota's hard limit, C(global.hard.limit); from 1.
    type: int
  buffering:
    description: The quota's buffering limit, C(global.buffering.limit); from 1.
    type: int
  max_encoded:
    description: The most encoded streams, C(global.max.streams.limit.encoded); from 0.
    type: int
  max_raw:
    description: The most raw streams, C(global.max.streams.limit.raw); from 0.
    type: int
notes:
  - The values go up to 2147483647, as C(zem-stream-ctrl) takes them.
extends_documentation_fragment:
  - zem.stream_ctrl.device_tools
attributes:
  diff_mode:
    description: The quota's and the limits' values before and after.
    support: full
"""

EXAMPLES = r"""
- name: A soft quota of 100 and at most 4 encoded streams
  zem.stream_ctrl.service:
    soft: 100
    max_encoded: 4
"""

RETURN = r"""
before:
  description: The values compared, by map (C(quota), C(limits)) and key, before the task.
  returned: always
  type: dict
  sample: {"quota": {"global.soft.limit": 50}, "limits": {"global.max.streams.limit.encoded": 4}}
after:
  description: The same values after the task (in check mode, as they would be).
  returned: always
  type: dict
  sample: {"quota": {"global.soft.limit": 100}, "limits": {"global.max.streams.limit.encoded": 4}}
"""

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import module_main  # noqa: E402


def main():
    module_main(DOCUMENTATION, "zem.stream_ctrl.service")


if __name__ == "__main__":
    main()
