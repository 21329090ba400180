"""Runs every benchmark under bench/ and prints one table: workload, our time, the peer's time,
the ratio (ours / peer) and both scores.

Usage: python bench/run_all.py [--quick] [--only NAME ...]
Each bench_*.py prints lines of the form
  RESULT workload=<name> ours_s=<float> peer_s=<float> ratio=<float> ours_score=<x> peer_score=<y>
"""
import argparse
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
COLUMNS = ["workload", "ours_s", "peer_s", "ratio", "ours_score", "peer_score"]


def parse_results(text):
    rows = []
    for line in text.splitlines():
        if not line.startswith("RESULT "):
            continue
        fields = dict(part.split("=", 1) for part in line[len("RESULT "):].split() if "=" in part)
        rows.append({c: fields.get(c, "-") for c in COLUMNS})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, seconds per benchmark")
    parser.add_argument("--only", nargs="*", default=None, help="benchmark file stems to run")
    args = parser.parse_args()

    scripts = sorted(HERE.glob("bench_*.py"))
    if args.only:
        scripts = [s for s in scripts if s.stem in args.only or s.stem.removeprefix("bench_") in args.only]
    rows, failures = [], []
    for script in scripts:
        cmd = [sys.executable, str(script)] + (["--quick"] if args.quick else [])
        print(f"running {script.name} ...", file=sys.stderr, flush=True)
        proc = subprocess.run(cmd, capture_output=True, text=True)
        if proc.returncode != 0:
            failures.append((script.name, proc.stderr.strip().splitlines()[-1:] or ["(no output)"]))
        rows += [dict(r, bench=script.stem.removeprefix("bench_")) for r in parse_results(proc.stdout)]

    header = ["bench"] + COLUMNS
    table = [header] + [[r["bench"]] + [r[c] for c in COLUMNS] for r in rows]
    widths = [max(len(str(row[i])) for row in table) for i in range(len(header))]
    for row in table:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)))
    for name, tail in failures:
        print(f"FAILED {name}: {tail[0]}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
