"""Runs every benchmark under bench/ and prints one table: workload, our time, the peer's time,
the ratio (ours / peer) and both scores.

Usage: python bench/run_all.py [--quick] [--only NAME ...]
Each bench_*.py prints lines of the form
  RESULT workload=<name> ours_s=<float> peer_s=<float> ratio=<float> ours_score=<x> peer_score=<y>
The peers come from bench/requirements.txt (pip install -r bench/requirements.txt). Rows are printed
as soon as a benchmark reports them; a benchmark whose peer is not installed, or that fails, gets a
row saying so and the run goes on.
"""
import argparse
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
COLUMNS = ["workload", "ours_s", "peer_s", "ratio", "ours_score", "peer_score"]
WIDTHS = [14, 44, 10, 10, 8, 12, 12]
MISSING_MODULE = re.compile(r"ModuleNotFoundError: No module named '([^']+)'")


def parse_result(line):
    if not line.startswith("RESULT "):
        return None
    fields = dict(part.split("=", 1) for part in line[len("RESULT "):].split() if "=" in part)
    return {c: fields.get(c, "-") for c in COLUMNS}


def print_row(values):
    print("  ".join(str(v).ljust(w) for v, w in zip(values, WIDTHS)).rstrip(), flush=True)


def failure_text(stderr):
    missing = MISSING_MODULE.search(stderr)
    if missing:
        return f"peer not installed: {missing.group(1)} (pip install -r bench/requirements.txt)"
    last = stderr.strip().splitlines()[-1:] or ["(no output)"]
    return f"failed: {last[0]}"


def run_one(script, quick):
    """Runs one benchmark, printing its rows as they arrive; returns True when it succeeded."""
    bench = script.stem.removeprefix("bench_")
    print(f"# running {script.name} ...", file=sys.stderr, flush=True)
    start = time.perf_counter()
    cmd = [sys.executable, "-u", str(script)] + (["--quick"] if quick else [])
    # stderr goes to a file, so a chatty benchmark cannot block on a full pipe while we read stdout.
    with tempfile.TemporaryFile(mode="w+") as errors:
        with subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=errors, text=True, bufsize=1) as proc:
            for line in proc.stdout:
                row = parse_result(line)
                if row is not None:
                    print_row([bench] + [row[c] for c in COLUMNS])
            code = proc.wait()
        errors.seek(0)
        stderr = errors.read()
    print(f"# {script.name} took {time.perf_counter() - start:.1f} s", file=sys.stderr, flush=True)
    if code != 0:
        print_row([bench, failure_text(stderr)])
    return code == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, seconds per benchmark")
    parser.add_argument("--only", nargs="*", default=None, help="benchmark file stems to run")
    args = parser.parse_args()

    scripts = sorted(HERE.glob("bench_*.py"))
    if args.only:
        scripts = [s for s in scripts if s.stem in args.only or s.stem.removeprefix("bench_") in args.only]
    print_row(["bench"] + COLUMNS)
    failed = [script.name for script in scripts if not run_one(script, args.quick)]
    if failed:
        print(f"# {len(failed)} benchmark(s) did not finish: {', '.join(failed)}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
