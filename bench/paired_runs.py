#!/usr/bin/env python3
"""Runs commands interleaved with a baseline and prints one table of ratios.

Baseline and why it is fair: see the first comment of the script that calls
this (profile_bench.sh). Here: each line of standard input names a file, a
label and a command (tab-separated: FILE, LABEL, then the command's
arguments). For every line the command (A) and the baseline `cat FILE`
(B) run alternately, A B A B ..., PAIRS times (at least 7), each with its
standard output thrown away. Every pair gives a ratio A/B by wall time and by
CPU time (user + system of the child, so a second thread cannot hide behind
wall time); the table shows the median and the minimum of those per-pair
ratios, the median absolute times, and the largest peak resident memory of
the command's runs (not the smallest), also as a multiple of the file size.

    paired_runs.py [--pairs N] < SPEC
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def run(argv):
    """Runs argv to completion; returns (wall s, cpu s, peak rss KiB)."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        err = child.stderr.read()
        child.stderr.close()
    if child.returncode != 0:
        sys.exit(f"{' '.join(argv)} failed ({child.returncode}): {err.decode(errors='replace')}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=7)
    args = parser.parse_args()
    pairs = max(7, args.pairs)
    rows = []
    for line in sys.stdin:
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 3:
            continue
        path, label, argv = fields[0], fields[1], fields[2:]
        size = os.stat(path).st_size
        subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)  # into the page cache
        wall_ratios, cpu_ratios, walls, cat_walls, peak = [], [], [], [], 0
        for _ in range(pairs):
            wall, cpu, rss = run(argv)
            cat_wall, cat_cpu, _ = run(["cat", path])
            wall_ratios.append(wall / cat_wall)
            cpu_ratios.append(cpu / max(cat_cpu, 1e-3))
            walls.append(wall)
            cat_walls.append(cat_wall)
            peak = max(peak, rss)
        rows.append((size, label, wall_ratios, cpu_ratios, walls, cat_walls, peak))
        print(f"  measured {label} on {os.path.basename(path)}", file=sys.stderr)

    header = ("file MiB", "command", "pairs", "wall/cat med", "wall/cat min", "cpu/cat med", "cpu/cat min",
              "wall med s", "cat med s", "peak MiB", "peak/file")
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for size, label, wall_ratios, cpu_ratios, walls, cat_walls, peak in rows:
        cells = (f"{size / 2**20:.0f}", label, str(len(walls)),
                 f"{statistics.median(wall_ratios):.2f}", f"{min(wall_ratios):.2f}",
                 f"{statistics.median(cpu_ratios):.2f}", f"{min(cpu_ratios):.2f}",
                 f"{statistics.median(walls):.3f}", f"{statistics.median(cat_walls):.3f}",
                 f"{peak / 1024:.0f}", f"{peak * 1024 / size:.2f}")
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
