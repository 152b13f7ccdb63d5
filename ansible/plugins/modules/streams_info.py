# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The documentation of zem.stream_ctrl.streams_info, for ansible-doc and for
# the action plugin of the same name, which does the work on the controller;
# main() gives ansible-lint the argument spec.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: streams_info
short_description: Read every video stream and the stream service, as data
description:
  - Returns the JSON that C(zem-stream-query) prints for every stream, and
    that of C(zem-stream-query --service-state) for the service, for
    C(when) and C(loop). Never changes anything, in check mode neither.
  - A stream or a map that cannot be read is in the data with its
    C(errors) member, as the query writes it; only a query that prints
    nothing (the service is down) fails the host, with the query's message,
    or one whose answer is of the wrong shape, naming it.
  - Both queries run in one device command.
  - Only shell commands reach the device, each argument quoted; no Python
    runs there.
version_added: "1.0.0"
author: The zem-stream-ctrl developers
options:
  maps:
    description: The maps to read of each stream (C(zem-stream-query -m)); without it, the query's own.
    type: list
    elements: str
    choices: [settings, info, debug]
  keys:
    description:
      - The keys to read (C(zem-stream-query -s)), instead of each map's
        default keys. A key holds no comma.
    type: list
    elements: str
notes:
  - The host variable C(zem_stream_query) names the query, a path or a
    name on the device's PATH (the default).
attributes:
  check_mode:
    description: Reads as in a normal run.
    support: full
  diff_mode:
    description: Changes nothing, so has no diff.
    support: none
"""

EXAMPLES = r"""
- name: Each stream's bitrate
  zem.stream_ctrl.streams_info:
    maps: [settings]
    keys: [bitrate]
  register: device

- name: The ids of the streams above 2 Mbit/s
  ansible.builtin.debug:
    msg: "{{ device.streams | selectattr('settings.bitrate', 'defined')
             | selectattr('settings.bitrate', 'gt', 2000000) | map(attribute='id') | list }}"
"""

RETURN = r"""
streams:
  description: The streams, as C(zem-stream-query) prints them.
  returned: always
  type: list
  elements: dict
  sample: [{"id": 1, "settings": {"bitrate": 4000000}}]
service:
  description: The quota, the limits and the service's debug map, as C(zem-stream-query --service-state) prints them.
  returned: always
  type: dict
  sample: {"quota": {"global.soft.limit": 100}, "limits": {}, "debug": {}}
"""

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import module_main  # noqa: E402


def main():
    module_main(DOCUMENTATION, "zem.stream_ctrl.streams_info")


if __name__ == "__main__":
    main()
