# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# What the documentation of the modules that change the device says alike.


from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment:
    DOCUMENTATION = r"""
notes:
  - The host variables C(zem_stream_ctrl) and C(zem_stream_query) name the
    tools, each a path or a name on the device's PATH (the default).
attributes:
  check_mode:
    description: Reads the device and reports what would change, changing nothing.
    support: full
"""
