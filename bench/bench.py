# SPDX-FileCopyrightText: The zem-stream-ctrl developers
#
# SPDX-License-Identifier: MIT

"""Runs zem-stream-ctrl under callgrind and massif on generated services of
N streams, beside the two floor programs and zem-stream-query where it is
built, and writes the figures as a table.

Usage: bench.py --build DIR [--ns 1,10,...] [--work DIR] [--jobs N] [--armhf DIR]

The full run (no --ns) writes bench/results.md; a quick one writes
DIR/bench/results.md. Either exits 1 when a target that its N measure is missed.
"""

import argparse
import concurrent.futures
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import time

import gen_service
import vgparse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# 10,000 of these streams take about 9 MB, past the stand-in's usual bound:
# run.sh builds the benchmark's stand-in with a larger one.
NS = (1, 10, 100, 1000, 10000)
TOOL = "zem-stream-ctrl"
QUERY = "zem-stream-query"
# The query's default request, against the listing that reads the most keys.
QUERY_REQUEST, QUERY_AGAINST = QUERY, "-l -e"
QUERY_LIMIT = 1.2
# The metrics against the JSON of the same maps, each listed stream also
# opened by its id.
EVERY_MAP = ["-m", "settings", "-m", "info", "-m", "debug"]
METRICS_REQUEST, METRICS_AGAINST = "--format=prometheus, every map", "JSON, every map"
METRICS_REQUESTS = {METRICS_AGAINST: EVERY_MAP,
                    METRICS_REQUEST: ["--format=prometheus"] + EVERY_MAP}

# name, arguments (ID: the last stream's id), layout of its rows, changes the service
REQUESTS = [
    ("-i ID -S --select bitrate", ["-i", "ID", "-S", "--select", "bitrate"], None, False),
    ("-i ID -S", ["-i", "ID", "-S"], None, False),
    ("-i ID -p -e", ["-i", "ID", "-p", "-e"], None, False),
    ("-l", ["-l"], "plain", False),
    ("-l -e", ["-l", "-e"], "extra", False),
    ("-D", ["-D"], "buffering", False),
    # One run for the three changes: each rewrites the whole service file,
    # which is by far the dearest work of the benchmark.
    ("-i ID -f 25 -g 60 -b 1000000", ["-i", "ID", "-f", "25", "-g", "60", "-b", "1000000"],
     None, True),
]
CHANGE_REQUEST = REQUESTS[-1][0]
FIXED_REQUEST = REQUESTS[0][0]
LAYOUTS = ("plain", "extra", "buffering")

is_tool = vgparse.object_is(TOOL)
is_query = vgparse.object_is(QUERY)
is_libzem = vgparse.object_is("libzem.so")
is_floor_start = vgparse.object_is("floor-start")
is_floor_rows = vgparse.object_is("floor-rows")


# Every function libzem defines, static ones included (from its symbol table).
LIBZEM_FUNCTIONS = set()
_MASSIF_FN = re.compile(r"^0x[0-9A-Fa-f]+: (\S+)")


def massif_library_frame(text):
    """A massif tree node of a libzem function."""
    m = _MASSIF_FN.match(text)
    return bool(m) and m.group(1) in LIBZEM_FUNCTIONS


def library_functions(lib):
    out = subprocess.check_output(["nm", "--defined-only", lib], text=True)
    return {f[2] for f in (line.split() for line in out.splitlines())
            if len(f) == 3 and f[1] in "tTwW"}


# ---------------------------------------------------------------- building

def libzem_path(build):
    d = os.path.join(build, "standin", "libzem")
    for name in sorted(os.listdir(d)):
        if name.startswith("libzem.so."):
            return os.path.realpath(os.path.join(d, name))
    raise SystemExit("bench: no libzem.so.1 in %s" % d)


def floor_programs(build):
    """The floors, which bench/meson.build builds beside the program."""
    out = {name: os.path.join(build, "bench", name) for name in ("floor-start", "floor-rows")}
    for exe in out.values():
        if not os.access(exe, os.X_OK):
            raise SystemExit("bench: no %s; build %s first" % (exe, build))
    return out


def stripped_size(exe, strip="strip"):
    if not exe or not os.path.exists(exe) or not shutil.which(strip):
        return None
    with tempfile.TemporaryDirectory() as d:
        dst = os.path.join(d, "s")
        subprocess.run([strip, "-s", "-o", dst, exe], check=True)
        return os.path.getsize(dst)


# ---------------------------------------------------------------- running

class Job:
    def __init__(self, kind, prog, argv, label, n, service=None, changes=False, layout=None):
        self.kind, self.prog, self.argv = kind, prog, argv
        self.label, self.n, self.service = label, n, service
        self.changes, self.layout = changes, layout
        self.result = None
        self.seconds = 0.0
        self.index = 0

    @property
    def weight(self):
        w = (self.n or 1) * (7 if self.changes else 1)
        return w * (4 if self.kind == "callgrind" else 1)

    def key(self):
        return (self.kind, self.prog, self.label, self.n)


# Up to this N, callgrind keeps every function's callers, for the breakdown of
# the program's own cost; beyond, only g_object_unref's (a third slower less).
FULL_CONTEXT_N = 1000

# Without fastbins, glibc frees a small block at once instead of merging it
# inside some later large malloc, which would charge libzem's garbage to
# whichever program asks next.
MALLOC_TUNABLES = "glibc.malloc.mxfast=0"


def valgrind_args(kind, out, n):
    if kind == "callgrind":
        # Callers of g_object_unref tell a finalizer that GObject runs for the
        # program from one it runs inside libzem.
        ctx = (["--separate-callers=40"] if (n or 1) <= FULL_CONTEXT_N
               else ["--separate-callers12=g_object_unref"])
        return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + ctx
    return ["valgrind", "--tool=massif", "--massif-out-file=" + out, "--threshold=0",
            "--detailed-freq=1", "--depth=60"]


def run_job(job, work):
    tag = "%s-%s-%s-%d" % (job.kind, job.prog, job.n, job.index)
    prof = os.path.join(work, tag + ".out")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work,
           "GLIBC_TUNABLES": MALLOC_TUNABLES}
    if job.kind == "massif":
        # Every slice a malloc of its own, so each block is charged to its caller.
        env["G_SLICE"] = "always-malloc"
    if job.service:
        service = job.service
        if job.changes:
            service = os.path.join(work, tag + ".gv")
            shutil.copyfile(job.service, service)
        env["ZEM_SERVICE"] = service
    stdout = os.path.join(work, tag + ".stdout")
    start = time.monotonic()
    with open(stdout, "w") as so, open(os.path.join(work, tag + ".stderr"), "w") as se:
        rc = subprocess.call(valgrind_args(job.kind, prof, job.n) + job.argv, env=env,
                             stdout=so, stderr=se, cwd=work)
    job.seconds = time.monotonic() - start
    if rc != 0:
        raise RuntimeError("%s %s (N=%s) exited %d; see %s.stderr"
                           % (job.prog, job.label, job.n, rc, tag))
    with open(stdout) as f:
        lines = f.read().count("\n")
    if job.layout and lines != job.n + 1:
        raise RuntimeError("%s %s (N=%s) printed %d lines, not %d"
                           % (job.prog, job.label, job.n, lines, job.n + 1))
    if job.kind == "callgrind":
        job.result = vgparse.read_callgrind(prof)
    else:
        job.result = vgparse.read_massif(prof, massif_library_frame)
    os.unlink(prof)
    return job


def make_jobs(ns, tool, floors, services, changes_max_n, query=None):
    jobs = []
    for n in ns if query else ():
        for kind in ("callgrind", "massif"):
            jobs.append(Job(kind, "query", [query], QUERY_REQUEST, n, services[n]))
        for label, args in METRICS_REQUESTS.items():
            jobs.append(Job("callgrind", "query", [query] + args, label, n, services[n]))
    for label, args, layout, changes in REQUESTS:
        for n in ns:
            if changes and n > changes_max_n:
                continue
            argv = [tool] + [str(n) if a == "ID" else a for a in args]
            for kind in ("callgrind", "massif"):
                jobs.append(Job(kind, "tool", argv, label, n, services[n], changes,
                                layout if kind == "callgrind" else None))
    for kind in ("callgrind", "massif"):
        jobs.append(Job(kind, "floor-start", [floors["floor-start"], "-i", "1", "-S",
                                               "--select", "bitrate"], "start", 1))
    for layout in LAYOUTS:
        for n in ns:
            jobs.append(Job("callgrind", "floor-rows", [floors["floor-rows"], layout],
                            layout, n, services[n], layout=layout))
    return jobs


def row_counts(ns):
    """The two largest N, between which marginal costs are taken (the same
    N twice when there is one)."""
    s = sorted(ns)
    return s[-2] if len(s) > 1 else s[-1], s[-1]


def run_all(jobs, work, parallel):
    for i, j in enumerate(jobs):
        j.index = i
    order = sorted(jobs, key=lambda j: -j.weight)
    with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
        futures = [pool.submit(run_job, j, work) for j in order]
        for k, fut in enumerate(concurrent.futures.as_completed(futures), 1):
            j = fut.result()
            print("bench: [%d/%d] %5.1f s  %s %s %s N=%s" % (k, len(jobs), j.seconds, j.kind,
                                                         j.prog, j.label, j.n), file=sys.stderr)
    return {j.key(): j for j in jobs}


# ---------------------------------------------------------------- figures

PROGRAMS = {"tool": is_tool, "query": is_query, "floor-start": is_floor_start,
            "floor-rows": is_floor_rows}


class Figures:
    def __init__(self, ns, done):
        self.ns = sorted(ns)
        self.done = done

    def ran(self, label, n):
        return ("callgrind", "tool", label, n) in self.done

    def ns_of(self, label):
        return [n for n in self.ns if self.ran(label, n)]

    def cg(self, prog, label, n):
        return self.done[("callgrind", prog, label, n)].result

    def ms(self, prog, label, n):
        return self.done[("massif", prog, label, n)].result

    def entries(self, prog, label, n):
        return self.cg(prog, label, n).entries(PROGRAMS[prog], is_libzem)

    def libzem(self, label, n):
        """{libzem function: (calls, inclusive Ir)} entered for the program."""
        out = {}
        for (fn, _), (c, ir) in self.entries("tool", label, n).items():
            t = out.setdefault(fn, [0, 0])
            t[0] += c
            t[1] += ir
        return out

    def lib_ir(self, label, n, prog="tool"):
        return sum(ir for _, ir in self.entries(prog, label, n).values())

    def callbacks_ir(self, label, n):
        """The part of lib_ir entered through other libraries: finalizers that
        GObject runs when the program drops a reference, exit handlers."""
        return sum(ir for (_, direct), (_, ir) in self.entries("tool", label, n).items()
                   if not direct)

    def own(self, label, n, prog="tool"):
        return self.cg(prog, label, n).total - self.lib_ir(label, n, prog)

    def per_stream(self, label, a, b, prog="tool"):
        """Own cost per stream between N=a and N=b."""
        return (self.own(label, b, prog) - self.own(label, a, prog)) / (b - a)

    @property
    def start_floor(self):
        return self.own("start", 1, "floor-start")

    def row_floor(self, layout):
        a, b = row_counts(self.ns)
        return None if a == b else self.per_stream(layout, a, b, "floor-rows")

    def marginal(self, label):
        a, b = row_counts(self.ns)
        return None if a == b else self.per_stream(label, a, b)

    def by_call(self, prog, label, n):
        return self.cg(prog, label, n).own_by_call(PROGRAMS[prog], is_libzem)

    def context_pair(self):
        """The two largest N whose runs keep full caller contexts."""
        ns = [n for n in self.ns if n <= FULL_CONTEXT_N]
        return tuple(ns[-2:]) if len(ns) >= 2 else None

    def per_row_by_call(self, prog, label):
        a, b = self.context_pair()
        x, y = self.by_call(prog, label, a), self.by_call(prog, label, b)
        return {k: (y.get(k, 0) - x.get(k, 0)) / (b - a) for k in set(x) | set(y)}

    def heap(self, label, n, prog="tool"):
        """(peak heap, of it outside libzem, most outside libzem at any snapshot)"""
        run = self.ms(prog, label, n)
        peak, lib = run.peak
        return peak, peak - lib, run.most_own


# ---------------------------------------------------------------- targets

LIMIT = 1.10


def fixed_ratio(fig):
    return fig.own(FIXED_REQUEST, fig.ns[0]) / fig.start_floor


def row_ratios(fig):
    """[(request, layout, own per stream, row floor per row)] of the listings."""
    if row_counts(fig.ns)[0] == row_counts(fig.ns)[1]:
        return []
    return [(label, layout, fig.marginal(label), fig.row_floor(layout))
            for label, _, layout, _ in REQUESTS if layout]


def growth(fig):
    """[(figure, value)] whose value must lie within 10 % of 1: for a listing,
    its cost per stream over the top decade of N against the decade below;
    for any other request, its own cost at the largest N against the smallest."""
    out = []
    for label, _, layout, _ in REQUESTS:
        ns = fig.ns_of(label)
        if layout and len(ns) >= 3:
            a, b, c = ns[-3:]
            out.append(("`%s` own per stream, N=%s..%s / N=%s..%s"
                        % (label, fmt(b), fmt(c), fmt(a), fmt(b)),
                        fig.per_stream(label, b, c) / fig.per_stream(label, a, b)))
        elif not layout and len(ns) >= 2:
            out.append(("`%s` own at N=%s / N=%s" % (label, fmt(ns[-1]), fmt(ns[0])),
                        fig.own(label, ns[-1]) / fig.own(label, ns[0])))
    return out


def heap_growth(fig):
    """[(request, N from, N to, own heap at peak growth per stream in bytes)]"""
    out = []
    for label, _, _, _ in REQUESTS:
        ha, hb = row_counts(fig.ns_of(label))
        if ha != hb:
            out.append((label, ha, hb, (fig.heap(label, hb)[1] - fig.heap(label, ha)[1])
                        / (hb - ha)))
    return out


def within(v):
    return abs(v - 1) <= LIMIT - 1


def query_ran(fig):
    return ("callgrind", "query", QUERY_REQUEST, fig.ns[0]) in fig.done


def query_targets(fig):
    """[(figure, value, target text, met)] of zem-stream-query against the tool."""
    if not query_ran(fig) or row_counts(fig.ns)[0] == row_counts(fig.ns)[1]:
        return []
    a, b = row_counts(fig.ns)
    mine = fig.per_stream(QUERY_REQUEST, a, b, "query")
    theirs = fig.marginal(QUERY_AGAINST)
    out = [("`%s` own per stream / `%s` own per row: %s / %s"
            % (QUERY, QUERY_AGAINST, fmt(mine), fmt(theirs)), mine / theirs,
            "<= %.2f" % QUERY_LIMIT, mine / theirs <= QUERY_LIMIT)]
    if len(fig.ns) >= 3:
        x, y, z = fig.ns[-3:]
        v = fig.per_stream(QUERY_REQUEST, y, z, "query") / fig.per_stream(QUERY_REQUEST, x, y,
                                                                           "query")
        out.append(("`%s` own per stream, N=%s..%s / N=%s..%s"
                    % (QUERY, fmt(y), fmt(z), fmt(x), fmt(y)), v,
                    "%.2f..%.2f" % (2 - LIMIT, LIMIT), within(v)))
    g = (fig.heap(QUERY_REQUEST, b, "query")[1] - fig.heap(QUERY_REQUEST, a, "query")[1]) / (b - a)
    out.append(("`%s` own heap at peak, growth per stream N=%s..%s (bytes)"
                % (QUERY, fmt(a), fmt(b)), g, "< 1", g < 1))
    return out


def metrics_targets(fig):
    """The metrics' own cost per stream against the JSON's of the same maps,
    and its growth."""
    a, b = row_counts(fig.ns)
    if ("callgrind", "query", METRICS_REQUEST, fig.ns[0]) not in fig.done or a == b:
        return []
    mine = fig.per_stream(METRICS_REQUEST, a, b, "query")
    theirs = fig.per_stream(METRICS_AGAINST, a, b, "query")
    out = [("`%s` own per stream / `%s` own per stream: %s / %s"
            % (METRICS_REQUEST, METRICS_AGAINST, fmt(mine), fmt(theirs)), mine / theirs,
            "<= %.2f" % QUERY_LIMIT, mine / theirs <= QUERY_LIMIT)]
    if len(fig.ns) >= 3:
        x, y, z = fig.ns[-3:]
        v = (fig.per_stream(METRICS_REQUEST, y, z, "query")
             / fig.per_stream(METRICS_REQUEST, x, y, "query"))
        out.append(("`%s` own per stream, N=%s..%s / N=%s..%s"
                    % (METRICS_REQUEST, fmt(y), fmt(z), fmt(x), fmt(y)), v,
                    "%.2f..%.2f" % (2 - LIMIT, LIMIT), within(v)))
    return out


# ---------------------------------------------------------------- report

def fmt(v, digits=0):
    if v is None:
        return "n/a"
    if isinstance(v, float) and digits:
        return "%.*f" % (digits, v)
    return "{:,}".format(int(round(v)))


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(out)


def machine():
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores available (nproc), %s %s" % (
        model, len(os.sched_getaffinity(0)), platform.system(), platform.machine())


def versions():
    def first(cmd):
        try:
            return subprocess.check_output(cmd, text=True, stderr=subprocess.DEVNULL).split("\n")[0]
        except (OSError, subprocess.CalledProcessError):
            return "?"
    glib = first(["pkg-config", "--modversion", "glib-2.0"])
    return "GLib %s, %s, commit %s" % (glib, first(["valgrind", "--version"]),
                                       first(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"]))


def check(ok):
    if ok is None:
        return "n/a"
    return "met" if ok else "**missed**"


def verdict(oks):
    oks = list(oks)
    if not oks:
        return "n/a"
    return "met" if all(oks) else "**missed**"


def summary(fig):
    """Five lines for a newcomer: what, against what, and each target's verdict."""
    rows = row_ratios(fig)
    grow = growth(fig)
    heap = heap_growth(fig)
    fixed = fixed_ratio(fig)
    return [
        "- **Measured:** the instructions (callgrind's Ir) that zem-stream-ctrl runs outside "
        "libzem.so.1, for %d requests on the stand-in serving %s to %s streams; every run "
        "with `GLIBC_TUNABLES=%s`." % (len(REQUESTS), fmt(fig.ns[0]), fmt(fig.ns[-1]),
                                       MALLOC_TUNABLES),
        "- **Against:** two floor programs, built and counted as the tool is: the start "
        "floor (the tool's option table parsed, its libraries loaded, one line printed) and "
        "the row floor (a bare client of libzem that fetches, prints and releases each row "
        "with the GLib and GObject calls any client needs).",
        "- **Fixed cost:** %s × the start floor (target ≤ %.2f): %s."
        % (fmt(fixed, 3), LIMIT, check(fixed <= LIMIT)),
        "- **Per row:** %s × the row floor (target ≤ %.2f each): %s."
        % (", ".join("%s %s" % (layout, fmt(m / f, 3)) for _, layout, m, f in rows) or "n/a",
           LIMIT, verdict(m / f <= LIMIT for _, _, m, f in rows)),
        "- **Growth to %s streams:** own cost linear within %s (target %d %%), own heap "
        "%s: %s." % (fmt(fig.ns[-1]),
                     "%.1f %%" % (100 * max(abs(v - 1) for _, v in grow)) if grow else "n/a",
                     round(100 * (LIMIT - 1)),
                     "flat" if all(g < 1 for *_, g in heap) else "growing",
                     verdict([within(v) for _, v in grow] + [g < 1 for *_, g in heap])),
    ] + query_summary(fig)


def query_summary(fig):
    targets = query_targets(fig)
    if not targets:
        return []
    return ["- **zem-stream-query:** its own cost per stream %s × `%s`'s per row "
            "(target ≤ %.2f), linear and with a flat own heap to %s streams: %s."
            % (fmt(targets[0][1], 3), QUERY_AGAINST, QUERY_LIMIT, fmt(fig.ns[-1]),
               verdict(ok for *_, ok in targets))] + metrics_summary(fig)


def metrics_summary(fig):
    targets = metrics_targets(fig)
    if not targets:
        return []
    return ["- **Its metrics:** own cost per stream %s × the JSON's of the same maps "
            "(target ≤ %.2f), linear to %s streams: %s."
            % (fmt(targets[0][1], 3), QUERY_LIMIT, fmt(fig.ns[-1]),
               verdict(ok for *_, ok in targets))]


INTRO = """\
Instructions are callgrind's Ir. *libzem* is the inclusive cost of every entry
into libzem.so.1 made for the program: its calls, and the finalizers that
GObject runs when the program drops a library object (*of it via GObject*).
*own* is the rest of the run, the start-up of the process included. A floor's
own cost is counted the same way. Heap is massif's count of bytes asked for:
the peak, and of it the part not allocated under a libzem function (*own at
peak*); *own max* is the largest such part at any snapshot. ID is the last
stream's id. Every figure is taken from one run.

Every run, the tool's and the floors', has `GLIBC_TUNABLES=%s`. With
fastbins, glibc keeps small freed blocks and merges them only inside some
later large malloc: the blocks that libzem freed (the parser's garbage, the
maps' entries) were merged in the tool's next large request, g_print's
iconv_open, and charged to the tool.""" % MALLOC_TUNABLES


def request_rows(fig, floor):
    rows = []
    for label, _, _, _ in REQUESTS:
        for n in fig.ns:
            if not fig.ran(label, n):
                rows.append([label, fmt(n)] + ["not run"] + [""] * 7)
                continue
            peak, own_peak, own_max = fig.heap(label, n)
            own = fig.own(label, n)
            rows.append([label, fmt(n), fmt(fig.cg("tool", label, n).total),
                         fmt(fig.lib_ir(label, n)), fmt(fig.callbacks_ir(label, n)),
                         fmt(own), fmt(own / floor, 3) if n == fig.ns[0] else "",
                         fmt(peak), fmt(own_peak), fmt(own_max)])
    return table(["request", "N", "total", "libzem", "of it via GObject", "own",
                  "own / start floor", "peak heap", "own at peak", "own max"], rows)


def floor_rows(fig, floor):
    rows = [["start floor", fmt(fig.cg("floor-start", "start", 1).total), fmt(floor),
             fmt(fig.ms("floor-start", "start", 1).peak[0])]]
    a, b = row_counts(fig.ns)
    for layout in LAYOUTS:
        rows.append(["row floor, %s layout, per row (N=%s..%s)" % (layout, fmt(a), fmt(b)),
                     "", fmt(fig.row_floor(layout)), ""])
    return table(["floor", "total", "own", "peak heap"], rows)


def target_checks(fig):
    """Each target that the run's N give figures for: [figure, value, target, met]."""
    ratio = fixed_ratio(fig)
    rows = [["`%s` own at N=%s / start floor" % (FIXED_REQUEST, fmt(fig.ns[0])),
             fmt(ratio, 3), "<= %.2f" % LIMIT, ratio <= LIMIT]]
    for label, layout, m, f in row_ratios(fig):
        rows.append(["`%s` own per stream / row floor per row (%s): %s / %s"
                     % (label, layout, fmt(m), fmt(f)), fmt(m / f, 3), "<= %.2f" % LIMIT,
                     m / f <= LIMIT])
    for name, v in growth(fig):
        rows.append([name, fmt(v, 3), "%.2f..%.2f" % (2 - LIMIT, LIMIT), within(v)])
    for label, ha, hb, g in heap_growth(fig):
        rows.append(["`%s` own heap at peak, growth per stream N=%s..%s (bytes)"
                     % (label, fmt(ha), fmt(hb)), fmt(g, 3), "< 1", g < 1])
    for name, v, target, ok in query_targets(fig) + metrics_targets(fig):
        rows.append([name, fmt(v, 3), target, ok])
    return rows


def target_rows(fig, floor):
    return table(["figure", "value", "target", ""],
                 [row[:3] + [check(row[3])] for row in target_checks(fig)])


def query_rows(fig):
    """zem-stream-query's default request beside `-l -e` on the same services."""
    rows = []
    for n in fig.ns:
        q, t = fig.cg("query", QUERY_REQUEST, n), fig.cg("tool", QUERY_AGAINST, n)
        rows.append([fmt(n), fmt(q.total), fmt(fig.lib_ir(QUERY_REQUEST, n, "query")),
                     fmt(fig.own(QUERY_REQUEST, n, "query")), fmt(t.total),
                     fmt(fig.own(QUERY_AGAINST, n)),
                     fmt(fig.heap(QUERY_REQUEST, n, "query")[0]),
                     fmt(fig.heap(QUERY_REQUEST, n, "query")[1])])
    return table(["N", "query total", "query libzem", "query own", "`%s` total" % QUERY_AGAINST,
                  "`%s` own" % QUERY_AGAINST, "query peak heap", "query own at peak"], rows)


def query_section(fig):
    if not query_ran(fig):
        return []
    a, b = row_counts(fig.ns)
    out = ["## zem-stream-query", "",
           "`%s` with no option (the settings and info maps, their default keys, one JSON "
           "object a stream) on the same services as `%s`, which reads the most keys of the "
           "tool's listings. Its own cost includes json-glib's." % (QUERY, QUERY_AGAINST), "",
           query_rows(fig), ""]
    if a != b:
        def total(prog, label):
            return (fig.cg(prog, label, b).total - fig.cg(prog, label, a).total) / (b - a)
        mine, theirs = total("query", QUERY_REQUEST), total("tool", QUERY_AGAINST)
        out += ["With libzem's cost, per stream between N=%s and N=%s: %s against %s, "
                "%s ×." % (fmt(a), fmt(b), fmt(mine), fmt(theirs), fmt(mine / theirs, 3)), ""]
    if a != b and fig.context_pair():
        out += ["### `%s` per stream, against `%s` per row" % (QUERY, QUERY_AGAINST), "",
                breakdown(fig.per_row_by_call("query", QUERY_REQUEST),
                          fig.per_row_by_call("tool", QUERY_AGAINST)), ""]
    return out + metrics_section(fig)


def metrics_section(fig):
    if ("callgrind", "query", METRICS_REQUEST, fig.ns[0]) not in fig.done:
        return []

    def opens(n):
        """zem_stream_get's calls and inclusive cost in the metrics' run."""
        c = i = 0
        for (fn, _), (calls, ir) in fig.entries("query", METRICS_REQUEST, n).items():
            if fn == "zem_stream_get":
                c, i = c + calls, i + ir
        return c, i

    rows = []
    for n in fig.ns:
        m, j = fig.cg("query", METRICS_REQUEST, n), fig.cg("query", METRICS_AGAINST, n)
        calls, ir = opens(n)
        rows.append([fmt(n), fmt(m.total), fmt(fig.own(METRICS_REQUEST, n, "query")),
                     fmt(j.total), fmt(fig.own(METRICS_AGAINST, n, "query")), fmt(calls),
                     fmt(ir / calls if calls else None),
                     fmt(100 * ir / m.total, 2) + " %"])
    out = ["## zem-stream-query's metrics", "",
           "`zem-stream-query --format=prometheus -m settings -m info -m debug` against the "
           "JSON of the same maps (`-m settings -m info -m debug`) on the same services. "
           "The metrics also open each listed stream by its id (`zem_stream_up`): that "
           "call's inclusive cost in libzem, per call and as a share of the run.", "",
           table(["N", "metrics total", "metrics own", "JSON total", "JSON own",
                  "opens", "libzem per open", "opens' share"], rows), ""]
    a, b = row_counts(fig.ns)
    if a != b and fig.context_pair():
        out += ["### `%s` per stream, against `%s` per stream" % (METRICS_REQUEST,
                                                                  METRICS_AGAINST), "",
                breakdown(fig.per_row_by_call("query", METRICS_REQUEST),
                          fig.per_row_by_call("query", METRICS_AGAINST)), ""]
    return out


def standin_rows(fig):
    def per_call(label, n, fn):
        c = fig.libzem(label, n).get(fn)
        return c[1] / c[0] if c and c[0] else None

    rows = []
    for n in fig.ns:
        get_all = per_call("-l", n, "zem_stream_get_all")
        rows.append([fmt(n), fmt(fig.lib_ir("-i ID -S", n) / n),
                     fmt(get_all / n if get_all else None),
                     fmt(per_call("-l", n, "zem_stream_get_info")),
                     fmt(per_call("-l", n, "zem_stream_get_settings")),
                     fmt(per_call("-D", n, "zem_stream_get_debug")),
                     fmt(per_call("-l -e", n, "zem_map_get_uint32")),
                     fmt(fig.lib_ir(CHANGE_REQUEST, n) / n)
                     if fig.ran(CHANGE_REQUEST, n) else "not run"])
    return table(["N", "`-i ID -S`, per stream", "get_all, per stream", "get_info, per call",
                  "get_settings, per call", "get_debug, per call", "get_uint32, per call",
                  "changes, per stream"], rows)


def breakdown(tool, floor, min_share=0.005):
    """Rows of (call, program, floor, difference), largest difference first;
    calls under min_share of the program's total folded into one row."""
    total = sum(tool.values()) or 1
    keys = sorted(set(tool) | set(floor), key=lambda k: -abs(tool.get(k, 0) - floor.get(k, 0)))
    rows, rest = [], [0.0, 0.0]
    for k in keys:
        t, f = tool.get(k, 0), floor.get(k, 0)
        if max(abs(t), abs(f), abs(t - f)) < min_share * total:
            rest[0] += t
            rest[1] += f
            continue
        rows.append([k.replace("|", "\\|"), fmt(t), fmt(f), fmt(t - f)])
    rows.append(["(the rest)", fmt(rest[0]), fmt(rest[1]), fmt(rest[0] - rest[1])])
    rows.append(["**total**", fmt(sum(tool.values())), fmt(sum(floor.values())),
                 fmt(sum(tool.values()) - sum(floor.values()))])
    return table(["call made by the program", "program", "floor", "difference"], rows)


def cost_sections(fig):
    pair = fig.context_pair()
    if not pair:
        return []
    a, b = pair
    out = ["## Where the own cost goes", "",
           "The program's own instructions by the call it makes that runs them "
           "(its own functions marked [program]), beside the floor's. Per row: "
           "the difference between N=%s and N=%s, over %s. Fixed: one whole run."
           % (fmt(a), fmt(b), fmt(b - a)), ""]
    for label, _, layout, _ in REQUESTS:
        if layout:
            out += ["### `%s` per row, against the row floor (%s)" % (label, layout), "",
                    breakdown(fig.per_row_by_call("tool", label),
                              fig.per_row_by_call("floor-rows", layout)), ""]
    floor = fig.by_call("floor-start", "start", 1)
    for n in sorted({fig.ns[0], b}):
        out += ["### `%s` at N=%s, against the start floor" % (FIXED_REQUEST, fmt(n)), "",
                breakdown(fig.by_call("tool", FIXED_REQUEST, n), floor), ""]
    return out


def changes_note(fig):
    ran = fig.ns_of(CHANGE_REQUEST)
    if ran == fig.ns:
        return []
    return ["", "The change request runs up to N=%s only: each change makes the stand-in "
            "read and write its whole file again, which at N=%s would take most of the "
            "benchmark's time (`--changes-max-n` raises the limit)."
            % (fmt(max(ran)), fmt(fig.ns[-1]))]


def report(fig, sizes, seconds, parallel):
    floor = fig.start_floor
    return "\n".join([
        "# zem-stream-ctrl benchmark", "",
        *summary(fig), "",
        "Run on %s: %s; %s; %.0f s of wall time, %d runs at a time."
        % (datetime.datetime.now().strftime("%Y-%m-%d %H:%M"), machine(), versions(),
           seconds, parallel), "",
        INTRO, *changes_note(fig), "",
        "## Targets", "", target_rows(fig, floor), "",
        "## Per request and N", "", request_rows(fig, floor), "",
        "## Floors", "", floor_rows(fig, floor), "",
        *cost_sections(fig),
        *query_section(fig),
        "## The stand-in's cost", "",
        "libzem's inclusive cost: of `-i ID -S` (load, lookup, one settings fetch) "
        "and of the changes (load, then three changes that each read and write "
        "the whole file again) "
        "per stream of the service; of `zem_stream_get_all` per stream it lists; "
        "of one map fetch or read, per call.", "",
        standin_rows(fig), "",
        "## Stripped binary size", "",
        table(["build", "bytes"], [[k, fmt(v) if v else "n/a (no build)"] for k, v in sizes]),
        ""])


# ---------------------------------------------------------------- main

def kept_sections(path):
    """What bench/ansible_cap.py wrote to the same file, kept as it is."""
    try:
        with open(path, encoding="utf-8") as f:
            old = f.read()
    except FileNotFoundError:
        return ""
    i = old.find("\n## Ansible: ")
    return old[i:] if i >= 0 else ""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="meson build directory of the program")
    ap.add_argument("--ns", help="N to run, e.g. 1,10,100: a quick run, whose report goes "
                    "to the build directory (default: %s, the full run, whose report is "
                    "bench/results.md)" % ",".join(map(str, NS)))
    ap.add_argument("--work", help="keep the runs' files here (default: a temporary "
                    "directory in the build directory)")
    ap.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    ap.add_argument("--armhf", help="build directory of an armhf cross build")
    ap.add_argument("--changes-max-n", type=int, default=1000,
                    help="largest N for the change request (default 1000: beyond, the "
                    "stand-in's rewrites of the whole file take most of the time)")
    opts = ap.parse_args()

    if not shutil.which("valgrind"):
        print("bench: valgrind is not installed", file=sys.stderr)
        return 77
    build = os.path.abspath(opts.build)
    tool = os.path.join(build, "src", TOOL)
    floors = floor_programs(build)
    query = os.path.join(build, "src", QUERY)
    query = query if os.access(query, os.X_OK) else None
    ns = sorted({int(x) for x in opts.ns.split(",")}) if opts.ns else list(NS)
    out = (os.path.join(build, "bench", "results.md") if opts.ns
           else os.path.join(HERE, "results.md"))
    work = opts.work or tempfile.mkdtemp(prefix="runs-", dir=os.path.join(build, "bench"))
    os.makedirs(work, exist_ok=True)
    start = time.monotonic()
    try:
        LIBZEM_FUNCTIONS.update(library_functions(libzem_path(build)))
        services = {}
        for n in ns:
            services[n] = os.path.join(work, "service-%d.gv" % n)
            gen_service.write_service(n, services[n])
        done = run_all(make_jobs(ns, tool, floors, services, opts.changes_max_n, query), work,
                       max(1, opts.jobs))
        sizes = [("native (%s)" % platform.machine(), stripped_size(tool))]
        armhf = os.path.join(opts.armhf, "src", TOOL) if opts.armhf else None
        sizes.append(("armhf", stripped_size(armhf, "arm-linux-gnueabihf-strip")))
        fig = Figures(ns, done)
        text = report(fig, sizes, time.monotonic() - start, opts.jobs)
    finally:
        if not opts.work:
            shutil.rmtree(work, ignore_errors=True)
    print(text)
    kept = kept_sections(out)
    with open(out, "w") as f:
        f.write(text + "\n" + kept)
    print("bench: report written to %s" % out, file=sys.stderr)
    missed = [row[0] for row in target_checks(fig) if row[3] is False]
    for figure in missed:
        print("bench: target missed: %s" % figure, file=sys.stderr)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
