#!/bin/sh
# Times `tarn-cli load` of a 2048-tile package of 600 KiB images on the
# simulated device against a baseline that only clears the transport 32 times
# and copies every image once; also times `package-inspect` of the same file,
# the reader's share of the load. Prints wall seconds and peak RSS of each.
#
#   bench/load_bench.sh BUILD_DIR [TILES] [IMAGE_BYTES]
# BUILD_DIR was configured with -DTARN_BUILD_BENCH=ON and has the targets
# tarn_load_generate tarn_load_baseline tarn-cli tarn_sim built.
set -eu
build=$(cd "${1:?usage: load_bench.sh BUILD_DIR [TILES] [IMAGE_BYTES]}" && pwd)
tiles=${2:-2048}
image=${3:-614400}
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

timed "$build/bench/tarn_load_baseline" "$tiles" "$image" 32
base_wall=$wall base_rss=$rss
echo "baseline wall=${wall}s maxRss=${rss}KiB ($(cat "$work/out"))"

timed "$build/tarn-cli/tarn-cli" package-inspect "$work/load.tarn"
echo "package-inspect wall=${wall}s maxRss=${rss}KiB"

timed env LD_PRELOAD="$build/tarn-sim/libtarn_sim.so" TARN_SIM_DEVICE="$work/tarn0" TARN_SIM_KEEP_IMAGES=0 \
  TARN_LOG=warn "$build/tarn-cli/tarn-cli" load "$work/load.tarn" "$work/bootloader.elf" "$work/device.cfg" \
  --device "$work/tarn0"
echo "load wall=${wall}s maxRss=${rss}KiB ($(cat "$work/out"))"

awk -v l="$wall" -v b="$base_wall" -v r="$rss" -v br="$base_rss" 'BEGIN {
  if (b < 0.01) b = 0.01;
  printf "ratio load/baseline=%.2f (target <= 3) loadMaxRss=%.1fMiB baselineMaxRss=%.1fMiB\n", l / b, r / 1024, br / 1024 }'
