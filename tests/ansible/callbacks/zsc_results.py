# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# The tests' record of an ansible-playbook run: every task result as one JSON
# line in the file that ZSC_RESULTS names.

import json
import os

from ansible.plugins.callback import CallbackBase


def part(result, name):
    """A task result's host, task or fields: public in newer ansible-core."""
    value = getattr(result, name, None)
    return value if value is not None else getattr(result, "_" + name)


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "zsc_results"
    CALLBACK_NEEDS_ENABLED = True

    def record(self, result, status):
        line = {"host": part(result, "host").get_name(), "task": part(result, "task").get_name(),
                "status": status, "result": part(result, "result")}
        with open(os.environ["ZSC_RESULTS"], "a", encoding="utf-8") as f:
            f.write(json.dumps(line, default=str) + "\n")

    def v2_runner_on_ok(self, result):
        self.record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.record(result, "ignored" if ignore_errors else "failed")

    def v2_runner_on_skipped(self, result):
        self.record(result, "skipped")

    def v2_runner_on_unreachable(self, result):
        self.record(result, "unreachable")
