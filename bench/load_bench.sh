#!/bin/sh
# Times `tarn-cli load` of a 2048-tile package of 600 KiB images on the
# simulated device against a baseline that only clears the transport 32 times
# and copies every image once out of the package file; also times
# `package-inspect` of the same file, the reader's share of the load. Prints
# wall seconds and peak RSS of each. The baseline's peak RSS includes the
# package pages it mapped (it never lets them go; the load does).
#
#   [RUNS=3] bench/load_bench.sh BUILD_DIR [TILES] [IMAGE_BYTES]
# BUILD_DIR was configured with -DTARN_BUILD_BENCH=ON and has the targets
# tarn_load_generate tarn_load_baseline tarn-cli tarn_sim built.
set -eu
build=$(cd "${1:?usage: load_bench.sh BUILD_DIR [TILES] [IMAGE_BYTES]}" && pwd)
tiles=${2:-2048}
image=${3:-614400}
runs=${RUNS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command under /usr/bin/time -v; sets wall (seconds) and rss (KiB).
timed() {
  /usr/bin/time -v -o "$work/time" "$@" >"$work/out" 2>"$work/err" || {
    echo "failed: $*" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0;
    for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$work/time")
  rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time")
}

"$build/bench/tarn_load_generate" "$work" "$tiles" "$image"
echo "package bytes=$(stat -c %s "$work/load.tarn") tiles=$tiles imageBytes=$image"
# The first read of a freshly written file costs more than any later one;
# neither side should pay it.
cat "$work/load.tarn" >/dev/null

timed "$build/tarn-cli/tarn-cli" package-inspect "$work/load.tarn"
echo "package-inspect wall=${wall}s maxRss=${rss}KiB"

# The baseline and the load, interleaved RUNS times; the minimum wall time of
# each is compared (the host adds noise, never removes work), and the
# largest peak RSS of each is reported.
base_wall= base_rss=0 load_wall= load_rss=0
run=1
while [ "$run" -le "$runs" ]; do
  timed "$build/bench/tarn_load_baseline" "$tiles" "$image" 32 "$work/load.tarn"
  echo "baseline run $run wall=${wall}s maxRss=${rss}KiB ($(cat "$work/out"))"
  base_wall=$(awk -v a="$base_wall" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
  base_rss=$(( rss > base_rss ? rss : base_rss ))

  timed env LD_PRELOAD="$build/tarn-sim/libtarn_sim.so" TARN_SIM_DEVICE="$work/tarn0" TARN_SIM_KEEP_IMAGES=0 \
    TARN_LOG=warn "$build/tarn-cli/tarn-cli" load "$work/load.tarn" "$work/bootloader.elf" "$work/device.cfg" \
    --device "$work/tarn0"
  echo "load run $run wall=${wall}s maxRss=${rss}KiB ($(cat "$work/out"))"
  load_wall=$(awk -v a="$load_wall" -v b="$wall" 'BEGIN { print (a == "" || b < a) ? b : a }')
  load_rss=$(( rss > load_rss ? rss : load_rss ))
  run=$((run + 1))
done

awk -v l="$load_wall" -v b="$base_wall" -v r="$load_rss" -v br="$base_rss" 'BEGIN {
  if (b < 0.01) b = 0.01;
  printf "load wall=%ss baseline wall=%ss ratio load/baseline=%.2f (target <= 3) loadMaxRss=%.1fMiB baselineMaxRss=%.1fMiB\n",
    l, b, l / b, r / 1024, br / 1024 }'
