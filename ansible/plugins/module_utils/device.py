# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

# What the collection's action plugins share: the device's tools run as
# quoted shell commands, many in one device command, their JSON checked for
# its shape, and task arguments checked against the module's documentation.

from __future__ import absolute_import, division, print_function

import json
import secrets
import shlex

import yaml
from ansible.module_utils import basic

__metaclass__ = type

# Each tool: the variable that names it, and its name on the device's PATH.
TOOLS = {
    "ctrl": ("zem_stream_ctrl", "zem-stream-ctrl"),
    "query": ("zem_stream_query", "zem-stream-query"),
    "systemctl": ("zem_systemctl", "systemctl"),
}

# What of an option's documentation is its argument spec.
SPEC_FIELDS = ("type", "required", "default", "choices", "elements")

INT32_MAX = 2147483647

# The device's shell, which reads the calls on its standard input: with
# input to send, Ansible's ssh connection asks for no pty even under become,
# so standard error stays apart and lines keep their ends.
SHELL = "/bin/sh"


class DeviceError(Exception):
    """A failure of the host, with the result that says so; done counts the
    calls that had run to success before it."""

    def __init__(self, msg, done=0, **result):
        super().__init__(msg)
        self.done = done
        self.result = dict(result, failed=True, msg=msg)


def argument_spec(documentation):
    options = yaml.safe_load(documentation)["options"]
    return {name: {k: v for k, v in option.items() if k in SPEC_FIELDS}
            for name, option in options.items()}


def module_main(documentation, name):
    """A module's own run, which only checks its arguments (as ansible-lint
    does through it): the work is its action plugin's, on the controller."""
    module = basic.AnsibleModule(argument_spec=argument_spec(documentation),
                                 supports_check_mode=True)
    module.fail_json(msg="%s runs as an action plugin, on the controller" % name)


def check_range(name, value, lowest, highest=INT32_MAX):
    """The tools take each value as a 32-bit option, where 0 and -1 mean
    'not given', so a value outside the range would be lost or misread."""
    if value is not None and not lowest <= value <= highest:
        raise DeviceError("%s must be from %s to %s, not %s" % (name, lowest, highest, value))


def same(current, wanted):
    """Whether a value read from the device already is the one wanted."""
    numbers = (int, float)
    if isinstance(current, bool) or not isinstance(current, numbers):
        return False
    return current == wanted


def text_of(values):
    """A map's values as diff lines, one key a line."""
    return "".join("%s: %s\n" % (key, json.dumps(value)) for key, value in values.items())


class Call:
    """One run of a tool: its words, and the statuses that are no failure."""

    def __init__(self, tool, args, ok=(0,)):
        self.tool = tool
        self.args = [str(a) for a in args]
        self.ok = ok


class Device:
    """The tools of one host, reached through the connection's shell alone."""

    def __init__(self, action, task_vars):
        self._action = action
        self.names = {}
        for tool, (variable, default) in TOOLS.items():
            self.names[tool] = str(action._templar.template(task_vars.get(variable, default)))

    def command_line(self, call):
        return shlex.join([self.names[call.tool]] + call.args)

    def run_all(self, calls):
        """Runs the calls in one device command, in order, as the task's
        become says, and returns each one's cmd, rc, stdout and stderr; the
        first whose status is no success fails the host in its own words,
        and the rest do not run."""
        if not calls:
            return []
        lines = [self.command_line(c) for c in calls]
        nonce = "zsc-" + secrets.token_hex(12)
        r = self._action._low_level_execute_command(
            SHELL, sudoable=True, in_data=script(nonce, lines, calls))
        results = split(nonce, lines, r)
        for done, (call, result) in enumerate(zip(calls, results)):
            if result["rc"] not in call.ok:
                raise DeviceError(failure_text(result), done=done, **result)
        if len(results) < len(calls):
            raise DeviceError(cut_short(r, lines[len(results)]), done=len(results),
                              cmd=lines[len(results)], rc=r["rc"], stdout=r["stdout"],
                              stderr=r["stderr"])
        return results

    def query(self, args):
        """zem-stream-query's JSON, and its status: 2 when it holds errors."""
        return self.queries([args])[0]

    def queries(self, arg_lists):
        """Each query's JSON and result, all in one device command."""
        results = self.run_all([Call("query", args, ok=(0, 2)) for args in arg_lists])
        return [(self.parse(r), r) for r in results]

    def parse(self, r):
        try:
            return json.loads(r["stdout"])
        except ValueError as e:
            raise DeviceError("%s printed no JSON: %s" % (self.names["query"], e), **r)

    def streams(self, args):
        """The streams the query read, each checked for its shape."""
        streams, r = self.query(args)
        return self.check_streams(streams, r), r

    def check_streams(self, streams, r):
        wanted = "a list of streams, each an object with an id, a settings object or an errors object"
        if not isinstance(streams, list) or not all(map(stream_shape, streams)):
            raise DeviceError(self.wrong_shape(streams, wanted), **r)
        return streams

    def check_state(self, state, r):
        wanted = "the service's state, an object whose quota, limits and errors are objects"
        if not state_shape(state):
            raise DeviceError(self.wrong_shape(state, wanted), **r)
        return state

    def wrong_shape(self, value, wanted):
        shown = json.dumps(value)
        if len(shown) > 200:
            shown = shown[:200] + "..."
        return "%s printed %s, not %s" % (self.names["query"], shown, wanted)


def stream_shape(s):
    return (isinstance(s, dict) and isinstance(s.get("id"), (int, str))
            and not isinstance(s.get("id"), bool)
            and isinstance(s.get("settings", {}), dict) and errors_shape(s.get("errors", {})))


def state_shape(state):
    return (isinstance(state, dict) and isinstance(state.get("quota", {}), dict)
            and isinstance(state.get("limits", {}), dict) and errors_shape(state.get("errors", {})))


def errors_shape(errors):
    return isinstance(errors, dict) and all(
        isinstance(e, dict) and isinstance(e.get("message", ""), str) for e in errors.values())


def script(nonce, lines, calls):
    """The shell's input: each call between marks on both outputs, its
    status after the end mark, the rest left out after a failure. A call
    reads no input, which is the rest of the script."""
    out = []
    for i, (line, call) in enumerate(zip(lines, calls)):
        mark = "printf '\\n%s %d %%s\\n' begin; printf '\\n%s %d %%s\\n' begin >&2" % (
            nonce, i, nonce, i)
        out += [mark, line + " </dev/null", "rc=$?",
                "printf '\\n%s %d end %%d\\n' \"$rc\"; printf '\\n%s %d end\\n' >&2" % (
                    nonce, i, nonce, i),
                "case $rc in %s) ;; *) exit \"$rc\" ;; esac" % "|".join(map(str, call.ok))]
    return "\n".join(out) + "\n"


def between(text, nonce, i):
    """The output of call i, and what follows its end mark; None for a call
    that did not begin, or that began and did not end."""
    begin = "\n%s %d begin\n" % (nonce, i)
    end = "\n%s %d end" % (nonce, i)
    start = text.find(begin)
    if start < 0:
        return None
    start += len(begin)
    stop = text.find(end, start)
    if stop < 0:
        return None
    return text[start:stop], text[stop + len(end):]


def split(nonce, lines, r):
    """Each finished call's result, from the marks the script printed."""
    results = []
    for i, line in enumerate(lines):
        out, err = between(r["stdout"], nonce, i), between(r["stderr"], nonce, i)
        if out is None or err is None:
            break
        status = out[1].split("\n", 1)[0].strip()
        results.append(dict(cmd=line, rc=int(status) if status.isdigit() else -1,
                            stdout=out[0], stderr=err[0]))
    return results


def cut_short(r, line):
    """Why a call never ended: the connection's, the shell's or become's words."""
    words = r["stderr"].strip() or r["stdout"].strip() or "no output"
    return "the device command ended (status %d) before %s finished: %s" % (r["rc"], line, words)


def failure_text(r):
    return r["stderr"].strip() or "%s ended with status %d" % (r["cmd"], r["rc"])


def error_text(errors):
    """The query's errors member as one line: what failed, the library's words."""
    return "; ".join("%s: %s" % (what, e.get("message")) if what != "stream" else e.get("message")
                     for what, e in errors.items())


def stream_failures(streams):
    """Each stream read with errors, named, as one line."""
    return "; ".join("stream %s: %s" % (s["id"], error_text(s["errors"]))
                     for s in streams if s.get("errors"))
