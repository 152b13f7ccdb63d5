# What the collection's action plugins share: the device's two tools run as
# quoted shell commands, their JSON and failures, and task arguments checked
# against the module's own documentation.

import json
import shlex

import yaml

# Each tool: the variable that names it, and its name on the device's PATH.
TOOLS = {
    "ctrl": ("zem_stream_ctrl", "zem-stream-ctrl"),
    "query": ("zem_stream_query", "zem-stream-query"),
}

# What of an option's documentation is its argument spec.
SPEC_FIELDS = ("type", "required", "default", "choices", "elements")

INT32_MAX = 2147483647


class DeviceError(Exception):
    """A failure of the host, with the result that says so."""

    def __init__(self, msg, **result):
        super().__init__(msg)
        self.result = dict(result, failed=True, msg=msg)


def argument_spec(documentation):
    options = yaml.safe_load(documentation)["options"]
    return {name: {k: v for k, v in option.items() if k in SPEC_FIELDS}
            for name, option in options.items()}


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


class Device:
    """The tools of one host, reached through the connection's shell alone."""

    def __init__(self, action, task_vars):
        self._action = action
        self.names = {}
        for tool, (variable, default) in TOOLS.items():
            self.names[tool] = str(action._templar.template(task_vars.get(variable, default)))

    def run(self, tool, args):
        """Runs a tool with args; its result as raw gives it."""
        cmd = " ".join(shlex.quote(str(word)) for word in [self.names[tool]] + list(args))
        # Not sudoable: no pty, so standard error stays apart and lines keep their ends.
        r = self._action._low_level_execute_command(cmd, sudoable=False)
        return dict(cmd=cmd, rc=r["rc"], stdout=r["stdout"], stderr=r["stderr"])

    def change(self, args):
        """Runs zem-stream-ctrl; its failure is the host's, in its own words."""
        r = self.run("ctrl", args)
        if r["rc"] != 0:
            raise DeviceError(failure_text(r), **r)
        return r

    def query(self, args):
        """zem-stream-query's JSON, and its status: 2 when it holds errors."""
        r = self.run("query", args)
        if r["rc"] not in (0, 2):
            raise DeviceError(failure_text(r), **r)
        try:
            return json.loads(r["stdout"]), r
        except ValueError as e:
            raise DeviceError("%s printed no JSON: %s" % (self.names["query"], e), **r)

    def streams(self, args):
        """The streams the query read; a stream it could not read fails the
        host, naming the stream and what failed."""
        streams, r = self.query(args)
        failures = ["stream %s: %s" % (s.get("id"), error_text(s["errors"]))
                    for s in streams if s.get("errors")]
        if failures:
            raise DeviceError("; ".join(failures), **r)
        return streams


def failure_text(r):
    return r["stderr"].strip() or "%s ended with status %d" % (r["cmd"], r["rc"])


def error_text(errors):
    """The query's errors member as one line: what failed, the library's words."""
    return "; ".join("%s: %s" % (what, e.get("message")) if what != "stream" else e.get("message")
                     for what, e in errors.items())
