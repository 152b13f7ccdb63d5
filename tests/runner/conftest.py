# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""What the runner's cases of another user share: the kernel's protected_*
rules off for the case, so that only the programs' care stands between root
and a planted file."""
import contextlib
import os

import pytest

from protections import Unavailable, rules_off


@pytest.fixture
def unprotected():
    """Every protected_* rule off, as some systems leave them, and put back
    once no case of any process needs them off; skipped where /proc/sys
    cannot be written, as in a container."""
    if os.geteuid() != 0:
        pytest.skip("acting as another user needs root")
    with contextlib.ExitStack() as stack:
        try:
            stack.enter_context(rules_off())
        except Unavailable as e:
            pytest.skip(str(e))
        yield
