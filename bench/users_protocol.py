"""XGBoost and LightGBM fit time and CPU time against their namesakes, measured as users run a fit.

Protocol: normal scheduling and no environment settings (OMP_*, KMP_*, GOMP_*, TBB_*, MKL_* and
OPENBLAS_* variables are removed from the children's environment, so none leaks in from the shell); the
peer at its defaults with every thread, but for the settings below; each figure the best of 3 fits in
its own process after one warm fit; the median of 4 processes per build and core count. One core: the
child pins itself to one CPU before it imports anything (the peer also told n_jobs=1); all cores: every
CPU this process may use. Data: friedman1 with noise 0.5 (the binary target: above its median, as
integer labels); 100 rounds.
  XGBoost   torvo.XGBoost(max_depth=6, learning_rate=0.3); the peer XGBRegressor / XGBClassifier with
            tree_method="hist", max_depth=6, learning_rate=0.3
  LightGBM  torvo.LightGBM(num_leaves=31, learning_rate=0.1); the peer LGBMRegressor / LGBMClassifier with
            num_leaves=31, min_child_samples=1, min_child_weight=1 (its learning rate defaults to 0.1)

Each process also measures the CPU seconds of its fits (user + system from getrusage, the system part
being the time in the kernel); the tables show the mean over the timed fits of one process, the median
over processes. Before each process the one-minute load average is taken, and around it the share of
the other CPUs busy with work not ours (from /proc/stat): the machine may be shared.

With --before DIR (a folder holding another torvo install, imported with PYTHONPATH=DIR) that build is
timed in the same run: within each round the processes of every build, the peer and both core counts
alternate (in an order that turns each round), so all see the same machine.

    python bench/users_protocol.py                                   # the issue's 8 fits, this build
    python bench/users_protocol.py --before DIR                      # and DIR's build, interleaved
    python bench/users_protocol.py --only xgboost --shapes 100kx10 1Mx8 --processes 2
    python bench/users_protocol.py --shapes 200kx10-binary --json out.json

Shapes: "issue" (100kx10, 100kx5, 200kx10-binary, 1Mx8), "narrow" (the benchmarks' narrow table, both
kinds), or ROWSxCOLS with an optional k or M on the rows and -binary at the end.
A peer on all cores whose OpenMP threads spin at its barriers slows by tens of times when other work
holds a few CPUs: --quiet N makes each process wait (at most --max-wait seconds) until fewer than N CPUs
are busy, --timeout S stops a process after S seconds (its times then count as infinite).
Prints a PROCESS line per child as it ends, then two markdown tables: the ratios in the issue's form
and the medians they come from. The whole protocol costs (builds + peer) x 2 core counts x processes x
(1 + repeat) fits per shape, plus about a second to start each process; --processes and --repeat trade
accuracy for time.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from sklearn.datasets import make_friedman1

CPUS = sorted(os.sched_getaffinity(0))
ALL = len(CPUS)

# torvo's settings are the ones the other benchmarks use; the peer gets only what the protocol names.
BOOSTERS = {
    "xgboost": {
        "title": "XGBoost",
        "ours": ("XGBoost", dict(n_estimators=100, max_depth=6, learning_rate=0.3, seed=0)),
        "peer": {"regression": "xgboost.XGBRegressor", "binary": "xgboost.XGBClassifier"},
        "peer_kwargs": dict(tree_method="hist", max_depth=6, learning_rate=0.3, n_estimators=100),
    },
    "lightgbm": {
        "title": "LightGBM",
        "ours": ("LightGBM", dict(n_estimators=100, num_leaves=31, learning_rate=0.1, seed=0)),
        "peer": {"regression": "lightgbm.LGBMRegressor", "binary": "lightgbm.LGBMClassifier"},
        "peer_kwargs": dict(num_leaves=31, min_child_samples=1, min_child_weight=1, n_estimators=100, verbose=-1),
    },
}

ISSUE_SHAPES = [(100_000, 10, "regression"), (100_000, 5, "regression"), (200_000, 10, "binary"),
                (1_000_000, 8, "regression")]
# (rows, columns) of the benchmarks' narrow table: where a fit on all cores has few columns to share
# between threads.
NARROW_SHAPES = [(100_000, 5), (100_000, 10), (100_000, 20), (100_000, 30), (100_000, 50), (200_000, 20),
                 (20_000, 20)]

# Variables that set how a thread library waits or how many threads it starts.
THREAD_ENV = ("OMP_", "KMP_", "GOMP_", "TBB_", "MKL_", "OPENBLAS_")

# The child pins itself before importing anything, so that every thread library sizes its pool by the
# CPUs it may use. It prints one JSON line: every fit (the warm one first).
CHILD = r"""
import os, sys, json
spec = json.loads(sys.argv[1])
os.sched_setaffinity(0, spec["cpus"])
import importlib, resource, time
import numpy as np
x = np.load(spec["folder"] + "/x.npy"); y = np.load(spec["folder"] + "/y.npy")
module, name = spec["cls"].rsplit(".", 1)
cls = getattr(importlib.import_module(module), name)
fits = []
for _ in range(spec["warm"] + spec["repeat"]):
    model = cls(**spec["kwargs"])
    r0 = resource.getrusage(resource.RUSAGE_SELF); t0 = time.perf_counter()
    model.fit(x, y)
    t1 = time.perf_counter(); r1 = resource.getrusage(resource.RUSAGE_SELF)
    fits.append({"s": t1 - t0, "cpu_s": r1.ru_utime - r0.ru_utime + r1.ru_stime - r0.ru_stime,
                 "sys_s": r1.ru_stime - r0.ru_stime, "vcsw": r1.ru_nvcsw - r0.ru_nvcsw,
                 "ivcsw": r1.ru_nivcsw - r0.ru_nivcsw})
    del model
print(json.dumps({"fits": fits, "threads": len(os.listdir("/proc/self/task")),
                  "module": importlib.import_module(module.split(".")[0]).__file__,
                  "policy": os.sched_getscheduler(0), "nice": os.getpriority(os.PRIO_PROCESS, 0)}))
"""


def child_env(before=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(THREAD_ENV)}
    if before:
        env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.abspath(before), env.get("PYTHONPATH")) if p)
    return env


def removed_env():
    return sorted(k for k in os.environ if k.startswith(THREAD_ENV))


def scheduling_note():
    """'' under normal scheduling, else what differs (the children inherit it)."""
    notes = []
    if os.sched_getscheduler(0) != os.SCHED_OTHER:
        notes.append(f"scheduling policy {os.sched_getscheduler(0)} (not SCHED_OTHER)")
    if os.getpriority(os.PRIO_PROCESS, 0) != 0:
        notes.append(f"nice {os.getpriority(os.PRIO_PROCESS, 0)}")
    return ", ".join(notes)


def data(rows, cols, kind):
    x, y = make_friedman1(rows, cols, noise=0.5, random_state=0)
    if kind == "binary":
        y = (y > np.median(y)).astype(np.int64)
    return x, y


def _busy_ticks():
    with open("/proc/stat") as f:
        fields = [int(v) for v in f.readline().split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return sum(fields[:8]) - idle  # guest time is already inside user time


def busy_cpus(seconds=1.0):
    """CPUs kept busy over the next `seconds` (from /proc/stat; this process sleeps meanwhile)."""
    ticks0 = _busy_ticks()
    time.sleep(seconds)
    return (_busy_ticks() - ticks0) / os.sysconf("SC_CLK_TCK") / seconds


def wait_quiet(quiet, max_wait):
    """Waits until fewer than `quiet` CPUs are busy, for at most `max_wait` seconds; returns the seconds
    waited and the last sample."""
    start = time.perf_counter()
    while True:
        busy = busy_cpus()
        waited = time.perf_counter() - start
        if busy < quiet or waited >= max_wait:
            return waited, busy


def run_process(cls, kwargs, cpus, folder, repeat, warm=1, before=None, timeout=None):
    """One child: `warm` fits, then `repeat` timed ones. Returns its record, with the load average taken
    before it and the mean number of other CPUs kept busy (by anything but this child) while it ran. A
    child still running after `timeout` seconds is stopped; its times are then infinite."""
    spec = {"cls": cls, "kwargs": kwargs, "cpus": cpus, "folder": folder, "repeat": repeat, "warm": warm}
    load = os.getloadavg()[0]
    tick = os.sysconf("SC_CLK_TCK")
    ticks0, ours0, start = _busy_ticks(), os.times(), time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", CHILD, json.dumps(spec)], capture_output=True, text=True,
                             env=child_env(before), cwd=folder, timeout=timeout)
    except subprocess.TimeoutExpired:
        out = None
    wall, ticks1, ours1 = time.perf_counter() - start, _busy_ticks(), os.times()
    if out is None:
        inf = float("inf")
        record = {"fits": [{"s": inf, "cpu_s": inf, "sys_s": inf, "vcsw": -1, "ivcsw": -1}] * (warm + repeat),
                  "threads": -1, "module": "", "timeout": True}
    elif out.returncode != 0:
        raise RuntimeError(f"{cls} on {len(cpus)} CPU(s) failed:\n{out.stderr.strip()}")
    else:
        record = json.loads(out.stdout.strip().splitlines()[-1])
    child_cpu = (ours1.children_user - ours0.children_user) + (ours1.children_system - ours0.children_system)
    record["others"] = max(0.0, ((ticks1 - ticks0) / tick - child_cpu) / wall)
    timed = record["fits"][warm:]
    best = min(timed, key=lambda f: f["s"])
    record.update(load=load, best_s=best["s"], best_cpu_s=best["cpu_s"], best_sys_s=best["sys_s"],
                  cpu_s=statistics.fmean(f["cpu_s"] for f in timed), sys_s=statistics.fmean(f["sys_s"] for f in timed))
    return record


def sides(booster, kind, before):
    """(label, torvo folder or None, class, keyword arguments on all cores, on one core) of each side."""
    spec = BOOSTERS[booster]
    cls, kwargs = spec["ours"]
    out = [("after", None, f"torvo.{cls}", kwargs, kwargs)]
    if before:
        out.append(("before", before, f"torvo.{cls}", kwargs, kwargs))
    peer_kwargs = spec["peer_kwargs"]
    out.append(("peer", None, spec["peer"][kind], peer_kwargs, dict(peer_kwargs, n_jobs=1)))
    return out


def measure(booster, rows, cols, kind, before=None, processes=4, repeat=3, cpu=None, raw=True, quiet=0,
            max_wait=0, timeout=None):
    """Runs the protocol on one shape: for each of `processes` rounds, one process per side and core
    count. With `quiet`, each process first waits (at most `max_wait` seconds) for fewer than `quiet`
    CPUs to be busy. Returns the records by (side label, cores)."""
    one = [CPUS[-1] if cpu is None else cpu]
    runs = [(label, path, cls, cores, one_kw if cores == 1 else all_kw, one if cores == 1 else CPUS)
            for label, path, cls, all_kw, one_kw in sides(booster, kind, before) for cores in sorted({1, ALL})]
    records = {(label, cores): [] for label, _, _, cores, _, _ in runs}
    with tempfile.TemporaryDirectory() as folder:
        x, y = data(rows, cols, kind)
        np.save(folder + "/x.npy", x)
        np.save(folder + "/y.npy", y)
        for round_ in range(processes):
            shift = round_ % len(runs)
            for label, path, cls, cores, kwargs, cpus in runs[shift:] + runs[:shift]:
                waited, busy = wait_quiet(quiet, max_wait) if quiet else (0.0, float("nan"))
                r = run_process(cls, kwargs, cpus, folder, repeat, before=path, timeout=timeout)
                r.update(waited=waited, busy_before=busy)
                from_before = bool(before) and r["module"].startswith(os.path.abspath(before) + os.sep)
                if label != "peer" and not r.get("timeout") and from_before != bool(path):
                    raise RuntimeError(f"the {label} build imported torvo from {r['module']}")
                records[label, cores].append(r)
                if raw:
                    fits = ",".join(f"{f['s']:.4f}" for f in r["fits"])
                    print(f"PROCESS booster={booster} shape={rows}x{cols}_{kind} build={label} cores={cores} "
                          f"round={round_ + 1} best_s={r['best_s']:.4f} cpu_s={r['cpu_s']:.3f} sys_s={r['sys_s']:.3f} "
                          f"best_cpu_s={r['best_cpu_s']:.3f} best_sys_s={r['best_sys_s']:.3f} fits_s={fits} "
                          f"threads={r['threads']} vcsw={r['fits'][-1]['vcsw']} ivcsw={r['fits'][-1]['ivcsw']} "
                          f"load={r['load']:.2f} others_busy={r['others']:.2f}"
                          + (f" waited_s={waited:.0f} busy_before={busy:.2f}" if quiet else "")
                          + (" timeout=1" if r.get("timeout") else ""), flush=True)
    return records


def summarize(records):
    """Medians over processes by (side label, cores): best time, CPU and kernel seconds per fit; the
    slowest process's best time; the highest load and the median share of others' work."""
    out = {}
    for key, rs in records.items():
        out[key] = {"s": statistics.median(r["best_s"] for r in rs), "slowest_s": max(r["best_s"] for r in rs),
                    "cpu_s": statistics.median(r["cpu_s"] for r in rs),
                    "sys_s": statistics.median(r["sys_s"] for r in rs),
                    "threads": max(r["threads"] for r in rs), "load": max(r["load"] for r in rs),
                    "others": statistics.median(r["others"] for r in rs), "processes": len(rs)}
    return out


def parse_shape(token):
    m = re.fullmatch(r"(\d+)([kKmM]?)x(\d+)(-binary)?", token)
    if not m:
        raise argparse.ArgumentTypeError(f"--shapes: expected issue, narrow or ROWSxCOLS (100kx10, 200kx10-binary...), got {token!r}")
    rows = int(m[1]) * {"": 1, "k": 1_000, "m": 1_000_000}[m[2].lower()]
    return rows, int(m[3]), "binary" if m[4] else "regression"


def shape_name(rows, cols, kind):
    size = f"{rows // 1_000_000}M" if rows % 1_000_000 == 0 else f"{rows // 1000}k" if rows % 1000 == 0 else str(rows)
    return f"{size}×{cols} {kind}"


def verdict(slowest, median_one):
    ratio = slowest / median_one
    return f"{ratio:.2f}" + ("" if ratio <= 1 else " SLOWER")


def cpu_cell(s):
    return f"{s[ALL]['cpu_s']:.2f} ({s[ALL]['sys_s']:.2f}) / {s[1]['cpu_s']:.2f}"


def print_tables(results, builds):
    """The issue's table (ratios, speed-ups, CPU) and the medians behind it, one row per fit and build."""
    n = ALL
    print("\nRatios (medians over processes; CPU = seconds per fit, user + system, the system part in brackets)\n")
    print(f"| fit | build | ours / peer, 1 core | ours / peer, {n} cores | our speed-up 1→{n} | the peer's "
          f"| our CPU s on {n} cores (kernel) / on 1 | CPU {n} / 1: ours | the peer's "
          f"| slowest {n}-core process / median 1-core: ours | the peer's |")
    print("|---" * 11 + "|")
    for (booster, shape), summary in results.items():
        peer = {c: summary["peer", c] for c in (1, n)}
        for build in builds:
            ours = {c: summary[build, c] for c in (1, n)}
            print(f"| {BOOSTERS[booster]['title']} {shape_name(*shape)} | {build} "
                  f"| {ours[1]['s'] / peer[1]['s']:.2f} | {ours[n]['s'] / peer[n]['s']:.2f} "
                  f"| {ours[1]['s'] / ours[n]['s']:.2f}× | {peer[1]['s'] / peer[n]['s']:.2f}× "
                  f"| {cpu_cell(ours)} | {ours[n]['cpu_s'] / ours[1]['cpu_s']:.2f} "
                  f"| {peer[n]['cpu_s'] / peer[1]['cpu_s']:.2f} "
                  f"| {verdict(ours[n]['slowest_s'], ours[1]['s'])} | {verdict(peer[n]['slowest_s'], peer[1]['s'])} |")
    print("\nMedians (seconds: best fit of a process; CPU: seconds per fit; load: highest one-minute load "
          "before a process; others: CPUs kept busy by other work while a process ran, median)\n")
    print(f"| fit | side | 1 core s | CPU s | {n} cores s | slowest | CPU s (kernel) | threads | load "
          f"| others, 1 core / {n} |")
    print("|---" * 10 + "|")
    for (booster, shape), summary in results.items():
        for side in builds + ["peer"]:
            one, alln = summary[side, 1], summary[side, n]
            print(f"| {BOOSTERS[booster]['title']} {shape_name(*shape)} | {side} | {one['s']:.3f} | {one['cpu_s']:.2f} "
                  f"| {alln['s']:.3f} | {alln['slowest_s']:.3f} | {alln['cpu_s']:.2f} ({alln['sys_s']:.2f}) "
                  f"| {alln['threads']} | {max(one['load'], alln['load']):.2f} "
                  f"| {one['others']:.2f} / {alln['others']:.2f} |")


def expand_shapes(tokens):
    shapes = []
    for token in tokens:
        if token == "issue":
            shapes += ISSUE_SHAPES
        elif token == "narrow":
            shapes += [(r, c, kind) for kind in ("regression", "binary") for r, c in NARROW_SHAPES]
        else:
            shapes.append(parse_shape(token))
    return list(dict.fromkeys(shapes))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    parser.add_argument("--shapes", nargs="+", default=["issue"], help="issue, narrow or ROWSxCOLS[-binary]")
    parser.add_argument("--only", choices=list(BOOSTERS), default=None, help="one booster (default: both)")
    parser.add_argument("--before", default=None, help="a folder holding another torvo install, timed too")
    parser.add_argument("--processes", type=int, default=4, help="processes per build and core count (4)")
    parser.add_argument("--repeat", type=int, default=3, help="timed fits per process, after one warm fit (3)")
    parser.add_argument("--cpu", type=int, default=CPUS[-1], help=f"the CPU of one-core runs ({CPUS[-1]})")
    parser.add_argument("--quiet", type=float, default=0,
                        help="before each process, wait for fewer than this many busy CPUs (off: 0)")
    parser.add_argument("--max-wait", type=float, default=300, help="the longest wait for --quiet, seconds (300)")
    parser.add_argument("--timeout", type=float, default=None,
                        help="stop a process after this many seconds; its times count as infinite (off)")
    parser.add_argument("--json", default=None, help="also write every process's record to this file")
    args = parser.parse_args()
    if args.before and not os.path.isdir(os.path.join(args.before, "torvo")):
        parser.error(f"--before: expected a folder holding a torvo package, got {args.before!r}")
    if args.cpu not in CPUS:
        parser.error(f"--cpu: expected one of the CPUs this process may use ({CPUS}), got {args.cpu}")
    if args.processes < 1 or args.repeat < 1:
        parser.error("--processes and --repeat: expected at least 1")
    try:
        shapes = expand_shapes(args.shapes)
    except argparse.ArgumentTypeError as e:
        parser.error(str(e))
    boosters = [args.only] if args.only else list(BOOSTERS)
    builds = ["after"] + (["before"] if args.before else [])

    import lightgbm, torvo, xgboost
    print(f"# torvo {os.path.dirname(torvo.__file__)}" + (f"; before: {os.path.abspath(args.before)}/torvo"
                                                          if args.before else ""))
    print(f"# xgboost {xgboost.__version__}, lightgbm {lightgbm.__version__}; {ALL} CPUs, one-core runs on CPU "
          f"{args.cpu}; {args.processes} processes x (1 warm + {args.repeat} timed fits) per side and core count")
    print(f"# load before the run {os.getloadavg()[0]:.2f}; scheduling: {scheduling_note() or 'normal'}; "
          f"removed from the children's environment: {', '.join(removed_env()) or 'nothing'}", flush=True)
    if scheduling_note():
        print(f"WARNING: not normal scheduling ({scheduling_note()}); the children inherit it", flush=True)

    work = [(b, s) for b in boosters for s in shapes]
    cost = {w: w[1][0] * w[1][1] for w in work}  # a rough weight: a fit's time grows with its cells
    start, done, results, everything = time.perf_counter(), 0, {}, []
    for booster, shape in work:
        records = measure(booster, *shape, before=args.before, processes=args.processes, repeat=args.repeat,
                          cpu=args.cpu, quiet=args.quiet, max_wait=args.max_wait, timeout=args.timeout)
        results[booster, shape] = summarize(records)
        everything += [dict(r, booster=booster, shape=list(shape), side=side, cores=cores)
                       for (side, cores), rs in records.items() for r in rs]
        done += cost[booster, shape]
        elapsed = time.perf_counter() - start
        left = elapsed / done * (sum(cost.values()) - done)
        print(f"# {booster} {shape_name(*shape)} done; {elapsed / 60:.1f} min so far, about {left / 60:.1f} min "
              f"left; load {os.getloadavg()[0]:.2f}", file=sys.stderr, flush=True)
    print_tables(results, builds)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(everything, f, indent=1)


if __name__ == "__main__":
    main()
