#!/bin/sh
# Compares `tarn-cli load` of two builds on the simulated device, in
# interleaved pairs (A, B, A, B, ...), on a package written by
# tarn_load_generate (load.tarn, bootloader.elf, device.cfg in PACKAGE_DIR).
# Prints each run, then the median and minimum of the per-pair ratios B/A by
# wall time and by CPU time (user + sys), and the largest peak RSS of each.
#
#   bench/load_compare.sh PACKAGE_DIR CLI_A SIM_A CLI_B SIM_B [PAIRS]
# CLI_x is a tarn-cli binary, SIM_x the libtarn_sim.so built with it.
set -eu
dir=$(cd "${1:?usage: load_compare.sh PACKAGE_DIR CLI_A SIM_A CLI_B SIM_B [PAIRS]}" && pwd)
cli_a=$2 sim_a=$3 cli_b=$4 sim_b=$5
pairs=${6:-9}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$dir/load.tarn" >/dev/null

# Runs one load under /usr/bin/time -v; prints "wall cpu rss_kib".
run() {
  /usr/bin/time -v -o "$work/time" env LD_PRELOAD="$2" TARN_SIM_DEVICE="$work/tarn0" TARN_SIM_KEEP_IMAGES=0 \
    TARN_LOG=warn "$1" load "$dir/load.tarn" "$dir/bootloader.elf" "$dir/device.cfg" --device "$work/tarn0" \
    >"$work/out" 2>&1 || { echo "failed: $1" >&2; cat "$work/out" >&2; exit 1; }
  awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; wall = s }
    /User time/ { user = $2 } /System time/ { sys = $2 } /Maximum resident set size/ { rss = $2 }
    END { printf "%s %s %s\n", wall, user + sys, rss }' "$work/time"
}

i=1
while [ "$i" -le "$pairs" ]; do
  a=$(run "$cli_a" "$sim_a")
  b=$(run "$cli_b" "$sim_b")
  echo "pair $i A: $a  B: $b"
  echo "$a $b" >>"$work/pairs"
  i=$((i + 1))
done

sort_median() { sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "median=%.3f min=%.3f", m, v[1] }'; }
echo "wall B/A: $(awk '{ print ($1 > 0 ? $4 / $1 : 0) }' "$work/pairs" | sort_median)"
echo "cpu  B/A: $(awk '{ print ($2 > 0 ? $5 / $2 : 0) }' "$work/pairs" | sort_median)"
awk '{ if ($3 > a) a = $3; if ($6 > b) b = $6 } END { printf "peak RSS A=%.1fMiB B=%.1fMiB\n", a / 1024, b / 1024 }' "$work/pairs"
