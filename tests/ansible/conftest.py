# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""What the Ansible cases share: the collection as users get it."""

import pytest

from sshfleet import build_collection


@pytest.fixture(scope="module")
def collections(tmp_path_factory):
    """The collection built from ansible/ and installed from its tarball."""
    return build_collection(tmp_path_factory.mktemp("galaxy"))
