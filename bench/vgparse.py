# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Readers for callgrind and massif output files.

callgrind: a run's total instructions, and the inclusive instructions of the
calls that enter one object (libzem) on behalf of another (the program).
massif: the heap at each snapshot, split into what was allocated under a
libzem function and the rest.
"""

import os
import re


class CallgrindRun:
    def __init__(self, total, calls, objects, self_cost):
        self.total = total
        # (object, context) -> exclusive Ir
        self.self_cost = self_cost
        # (caller object, caller context, callee object, callee function)
        #   -> [calls, inclusive Ir]; a context is the function and then its
        #   callers, nearest first, as far as --separate-callers recorded them.
        self.calls = calls
        # function name -> objects that define a function of that name
        self.objects = objects
        # function name -> objects that call it
        self.callers = {}
        for ob, _, _, cfn in calls:
            self.callers.setdefault(cfn, set()).add(ob)

    def _side(self, name, is_program, is_library):
        """Which object a caller named in a context belongs to: 'program',
        'library' or 'other'. A stub of no object (a .plt.got entry, which
        callgrind does not skip) takes the side of its callers when they all
        have one; else None."""
        obs = self.objects.get(name, ())
        if len(obs) != 1:
            return None
        ob = next(iter(obs))
        if ob not in (None, "???"):
            return "program" if is_program(ob) else "library" if is_library(ob) else "other"
        sides = {"program" if is_program(o) else "library" if is_library(o) else "other"
                 for o in self.callers.get(name, ())}
        return sides.pop() if len(sides) == 1 else None

    def entries(self, is_program, is_library):
        """The calls that enter the library from outside it on the program's
        behalf: the nearest caller in the context that is program or library
        code is the program's. direct: nothing but stubs between, else other
        code such as GObject running a finalizer on unref. Returns
        {(callee function, direct): [calls, inclusive Ir]}; their inclusive
        costs never nest, so they add up to the library's share of the run."""
        out = {}
        for (ob, ctx, cob, cfn), (n, ir) in self.calls.items():
            if not is_library(cob) or is_library(ob):
                continue
            direct, side = True, None
            if is_program(ob):
                side = "program"
            for caller in ctx if side is None else ():
                side = self._side(caller, is_program, is_library)
                if side == "other":
                    direct, side = False, None
                elif side:
                    break
            if side != "program":
                continue
            c = out.setdefault((cfn, direct), [0, 0])
            c[0] += n
            c[1] += ir
        return out

    def own_by_call(self, is_program, is_library):
        """{call: exclusive Ir} of the code outside the library, by the call
        the program made that runs it: the outermost function below a
        program frame ('g_print', 'g_object_unref'), or the program's own
        function marked '[program]', or '[start-up and exit]' for code that
        no program frame calls."""
        out = {}
        for (ob, ctx), ir in self.self_cost.items():
            if is_library(ob):
                continue
            if is_program(ob):
                key = "[program] " + ctx[0]
            else:
                key, api = None, ctx[0]
                for caller in ctx[1:]:
                    side = self._side(caller, is_program, is_library)
                    if side == "library":
                        key = False
                        break
                    if side == "program":
                        key = api
                        break
                    if side == "other":
                        api = caller
                if key is False:
                    continue
                key = key or "[start-up and exit]"
            out[key] = out.get(key, 0) + ir
        return out


_NAMED = re.compile(r"^\((\d+)\)(?: (.*))?$")


def _name(table, kind, value):
    """Resolves callgrind's name compression: '(id) name' defines, '(id)' uses."""
    m = _NAMED.match(value)
    if not m:
        return value
    key = (kind, m.group(1))
    if m.group(2) is not None:
        table[key] = m.group(2)
    return table.get(key, value)


def _context(name):
    """'fn'caller'caller2' -> (fn, caller, caller2); a bare number after a
    quote is a recursion depth, not a caller."""
    return tuple(p for p in name.split("'") if not p.isdigit())


# Files and functions share one compression table each; cob/ob share one too.
_KIND = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl",
         "cfi": "fl", "cfl": "fl", "fn": "fn", "cfn": "fn"}


def read_callgrind(path):
    names = {}
    total = None
    calls = {}
    objects = {}
    self_cost = {}
    ob = fn = cob = cfn = None
    pending = None  # call count of a calls= line, its cost line follows
    events_ir = 0
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if pending is not None:
                fields = line.split()
                ir = int(fields[1 + events_ir]) if len(fields) > 1 + events_ir else 0
                key = (ob, fn, cob if cob is not None else ob, cfn)
                c = calls.setdefault(key, [0, 0])
                c[0] += pending
                c[1] += ir
                pending = None
                cob = cfn = None
                continue
            if not line or line[0] == "#":
                continue
            if line[0] in "0123456789+-*":
                fields = line.split()
                if len(fields) > 1 + events_ir:
                    key = (ob, fn)
                    self_cost[key] = self_cost.get(key, 0) + int(fields[1 + events_ir])
                continue
            k, _, v = line.partition("=")
            if k in _KIND:
                value = _name(names, _KIND[k], v)
                if k == "ob":
                    ob = value
                elif k == "fn":
                    fn = _context(value)
                    objects.setdefault(fn[0], set()).add(ob)
                elif k == "cob":
                    cob = value
                elif k == "cfn":
                    cfn = _context(value)[0]
            elif k == "calls":
                pending = int(v.split()[0])
            elif line.startswith("events:"):
                events_ir = line.split()[1:].index("Ir")
            elif line.startswith("summary:") or line.startswith("totals:"):
                total = int(line.split()[1 + events_ir])
    return CallgrindRun(total, calls, objects, self_cost)


def object_is(basename_prefix):
    return lambda ob: ob is not None and os.path.basename(ob).startswith(basename_prefix)


class MassifRun:
    def __init__(self, snapshots):
        # [(heap bytes asked for, of which under a library frame (None when
        #   the snapshot has no tree), whether it is the peak)]
        self.snapshots = snapshots

    @property
    def peak(self):
        """(heap, of which the library's) at the peak snapshot."""
        for heap, lib, is_peak in self.snapshots:
            if is_peak:
                return heap, lib
        heap, lib, _ = max(self.snapshots, key=lambda s: s[0])
        return heap, lib or 0

    @property
    def most_own(self):
        """The largest heap outside the library over the detailed snapshots;
        a transient between two snapshots can be missed."""
        return max((h - lib for h, lib, _ in self.snapshots if lib is not None), default=0)


_TREE = re.compile(r"^( *)n(\d+): (\d+) (.*)$")


def _library_bytes(nodes, i, is_library):
    """Bytes under node i that some library frame on their stack allocated;
    returns (bytes, index after the subtree)."""
    _, nchild, size, text = nodes[i]
    if is_library(text):
        return size, _skip(nodes, i)
    j, lib = i + 1, 0
    for _ in range(nchild):
        b, j = _library_bytes(nodes, j, is_library)
        lib += b
    return lib, j


def _skip(nodes, i):
    j = i + 1
    for _ in range(nodes[i][1]):
        j = _skip(nodes, j)
    return j


def read_massif(path, is_library):
    """is_library(text) tells a tree node of a library function, from massif's
    'ADDR: fn (file:line)' or 'ADDR: fn (in /obj)' text."""
    snapshots = []
    cur, nodes = {}, []

    def close():
        if not cur:
            return
        lib = _library_bytes(nodes, 0, is_library)[0] if nodes else None
        snapshots.append((cur.get("mem_heap_B", 0), lib, cur.get("heap_tree") == "peak"))

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("snapshot="):
                close()
                cur, nodes = {"n": line}, []
                continue
            m = _TREE.match(line)
            if m:
                nodes.append((len(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)))
                continue
            k, sep, v = line.partition("=")
            if sep and k == "mem_heap_B":
                cur[k] = int(v)
            elif sep and k == "heap_tree":
                cur[k] = v
    close()
    return MassifRun(snapshots)
