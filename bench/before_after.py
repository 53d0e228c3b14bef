#!/usr/bin/env python3
"""Times tarn-cli commands with two builds, interleaved, and prints the ratios.

Each line of standard input is one command: a label, then tarn-cli's
arguments, tab-separated; "{out}" in an argument stands for an output file in
OUT_DIR, removed after every run. For each command the two binaries run in
pairs, PAIRS times (at least 7), the pair's order alternating (before, after;
after, before; ...) so that neither side always runs on a cache the other
warmed. Every pair gives the ratio after/before by wall time and by CPU time
(user + system of the child, so a second thread cannot hide behind wall
time); the table shows their median and minimum, both sides' median wall
time, and each side's largest peak resident memory over its runs.

    before_after.py --before CLI --after CLI [--pairs N] [--out-dir DIR] < RUNS

Example (the JSON documents on a large report):

    printf 'query\\tprofile-query\\tr.profile\\t--json\\n' |
      bench/before_after.py --before main/build/tarn-cli/tarn-cli --after build/tarn-cli/tarn-cli
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run(argv):
    """Runs argv to completion; returns (wall s, cpu s, peak rss KiB)."""
    env = dict(os.environ, TARN_LOG="off")
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE, env=env)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        err = child.stderr.read()
        child.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"{' '.join(argv)} failed ({code}): {err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--out-dir", default=None)
    args = parser.parse_args()
    pairs = max(7, args.pairs)
    out_dir = tempfile.mkdtemp(prefix="before-after.", dir=args.out_dir)
    print(f"{'command':<16} {'wall_med':>8} {'wall_min':>8} {'cpu_med':>8} {'cpu_min':>8} "
          f"{'before_s':>8} {'after_s':>8} {'before_MB':>9} {'after_MB':>9}")
    try:
        for line in sys.stdin:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 2:
                continue
            label, arguments = fields[0], fields[1:]
            out = os.path.join(out_dir, "out")
            arguments = [a.replace("{out}", out) for a in arguments]
            results = {"before": [], "after": []}
            for i in range(pairs):
                order = ("before", "after") if i % 2 == 0 else ("after", "before")
                for side in order:
                    results[side].append(run([getattr(args, side)] + arguments))
                    if os.path.exists(out):
                        os.remove(out)
            wall = [a[0] / b[0] for a, b in zip(results["after"], results["before"])]
            cpu = [a[1] / max(b[1], 1e-3) for a, b in zip(results["after"], results["before"])]
            for i, (b, a) in enumerate(zip(results["before"], results["after"])):
                print(f"  pair {i + 1}: before {b[0]:.2f}s {b[1]:.2f}s cpu {b[2] // 1024} MB, "
                      f"after {a[0]:.2f}s {a[1]:.2f}s cpu {a[2] // 1024} MB", file=sys.stderr)
            print(f"{label:<16} {statistics.median(wall):8.3f} {min(wall):8.3f} {statistics.median(cpu):8.3f} "
                  f"{min(cpu):8.3f} {statistics.median(r[0] for r in results['before']):8.2f} "
                  f"{statistics.median(r[0] for r in results['after']):8.2f} "
                  f"{max(r[2] for r in results['before']) / 1024:9.0f} "
                  f"{max(r[2] for r in results['after']) / 1024:9.0f}", flush=True)
    finally:
        for name in os.listdir(out_dir):
            os.remove(os.path.join(out_dir, name))
        os.rmdir(out_dir)


if __name__ == "__main__":
    main()
