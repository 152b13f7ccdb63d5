# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The documentation of zem.stream_ctrl.stream, for ansible-doc and for the
# action plugin of the same name, which does the work on the controller;
# main() gives ansible-lint the argument spec.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: stream
short_description: Make a video stream's encoding values match, idempotently
description:
  - Reads the stream's settings map with C(zem-stream-query), leaves the
    values that already match, applies the others with C(zem-stream-ctrl),
    and reads the settings back.
  - Only shell commands reach the device, each argument quoted; no Python
    runs there, so C(gather_facts) is to be off and any
    C(ansible_python_interpreter) will do.
  - Three device commands a task, however many streams - one read, one
    command that runs the tool once for each stream that differs (each
    run's status and standard error kept apart, a failing run stopping the
    rest), and one read-back.
  - A stream read with errors (one the service lists but that cannot be
    opened or read), a missing id or a failure of the tool fails the host
    with the tool's own message and status, naming the stream; a value that
    the read-back does not show fails it naming the value. With
    C(skip_unreadable), a change of every stream leaves the streams read
    with errors and lists them in C(unreadable).
version_added: "1.0.0"
author: The zem-stream-ctrl developers
options:
  id:
    description:
      - The stream, as C(zem-stream-ctrl -i) reads it (decimal, C(0x) hex or
        C(0b) binary; a number or text).
      - A list of them for several streams; without it, every stream the
        service lists.
    type: raw
  lower_only:
    description:
      - The values given are ceilings; a stream's value above one is lowered
        to it, and a value at or below it, or one the stream's settings do
        not show, is left.
      - A cap of the fleet's bitrates in one task.
    type: bool
    default: false
  skip_unreadable:
    description:
      - Without C(id), leave each stream that the read shows with errors
        (its settings cannot be read) and list it in C(unreadable), rather
        than fail the host. A stream given by C(id) is always read or fails
        the host.
    type: bool
    default: false
  framerate:
    description:
      - Frame rate, compared with the settings key C(framerate), which holds
        the rate the service took; a rate it rounds (29.97 to 30) fails the
        read-back.
    type: float
  gop_length:
    description: GOP length, compared with the settings key C(gop_length).
    type: int
  bitrate:
    description: Bitrate, compared with the settings key C(bitrate).
    type: int
  strength:
    description: Compression strength, compared with the settings key C(qvl.strength).
    type: int
  qp_i:
    description: I-frame quantiser, compared with the settings key C(qp.i).
    type: int
  qp_p:
    description: P-frame quantiser, compared with the settings key C(qp.p).
    type: int
  qp_b:
    description: B-frame quantiser, compared with the settings key C(qp.b).
    type: int
  keyframe:
    description:
      - Force a key frame on the service's global stream, whatever C(id)
        says; always a change, and never read back.
    type: bool
    default: false
notes:
  - The integer values go from 1 to 2147483647 and the frame rate above 0,
    as C(zem-stream-ctrl) takes them.
extends_documentation_fragment:
  - zem.stream_ctrl.device_tools
attributes:
  diff_mode:
    description: Each stream's values before and after.
    support: full
"""

EXAMPLES = r"""
- name: Stream 1 at 2 Mbit/s with a GOP of 60
  zem.stream_ctrl.stream:
    id: 1
    bitrate: 2000000
    gop_length: 60

- name: Every stream above 2 Mbit/s lowered to it, the unreadable ones left
  zem.stream_ctrl.stream:
    bitrate: 2000000
    lower_only: true
    skip_unreadable: true

- name: Streams 1 and 3 back at 4 Mbit/s
  zem.stream_ctrl.stream:
    id: [1, 3]
    bitrate: 4000000

- name: Every stream's P-frame quantiser at 28
  zem.stream_ctrl.stream:
    qp_p: 28

- name: The tool from elsewhere than PATH
  zem.stream_ctrl.stream:
    id: 0x1a
    strength: 3
  vars:
    zem_stream_ctrl: /opt/zem/bin/zem-stream-ctrl
"""

RETURN = r"""
streams:
  description:
    - Each stream read, with the compared values before and after the task,
      and whether it changed (for a way back to the values before).
  returned: always
  type: list
  elements: dict
  sample: [{"id": 1, "before": {"bitrate": 4000000}, "after": {"bitrate": 2000000}, "changed": true}]
unreadable:
  description: Each stream left by C(skip_unreadable), with what failed.
  returned: when a stream was left
  type: list
  elements: dict
  sample: [{"id": 2, "msg": "stream 2: settings: encoder restarting"}]
diff:
  description: Each changed stream's values as text, before and after.
  returned: when something changed
  type: list
  elements: dict
"""

from ansible_collections.zem.stream_ctrl.plugins.module_utils.device import module_main  # noqa: E402


def main():
    module_main(DOCUMENTATION, "zem.stream_ctrl.stream")


if __name__ == "__main__":
    main()
