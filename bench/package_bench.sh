#!/usr/bin/env bash
# Compares package-inspect with reading the same file once: wall time
# against `cat FILE > /dev/null` with the file in the page cache, and peak
# resident memory against the file size. The profile commands have their
# own script (profile_bench.sh).
#
#   bench/package_bench.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR must hold tarn-cli and bench/tarn_package_generate (configure
# with -DTARN_BUILD_BENCH=ON). The generated package (about 1.2 GiB) is
# kept in WORK_DIR (default: $TMPDIR or /tmp) for later runs.
set -euo pipefail
build="${1:?usage: package_bench.sh BUILD_DIR [WORK_DIR]}"
work="${2:-${TMPDIR:-/tmp}}"
generate="$build/bench/tarn_package_generate"
cli="$build/tarn-cli/tarn-cli"
package="$work/tarn-bench-2048-tiles.tarn"

[[ -f "$package" ]] || "$generate" package "$package"

# Best wall time (seconds) and peak RSS (KiB) of three runs of a command.
measure() {
  local best_time="" best_rss=""
  for _ in 1 2 3; do
    local out stats
    stats=$(mktemp)
    /usr/bin/time -o "$stats" -f '%e %M' "$@" > /dev/null 2>&1
    out=$(tail -n 1 "$stats")
    rm -f "$stats"
    local t=${out% *} m=${out#* }
    if [[ -z "$best_time" ]] || awk "BEGIN{exit !($t < $best_time)}"; then best_time=$t; fi
    if [[ -z "$best_rss" ]] || (( m < best_rss )); then best_rss=$m; fi
  done
  echo "$best_time $best_rss"
}

report() {
  local name=$1 file=$2
  shift 2
  cat "$file" > /dev/null  # into the page cache
  read -r cat_time _ < <(measure cat "$file")
  read -r run_time run_rss < <(measure "$@")
  local size_kib=$(( $(stat -c %s "$file") / 1024 ))
  awk -v n="$name" -v ct="$cat_time" -v rt="$run_time" -v rss="$run_rss" -v size="$size_kib" 'BEGIN {
    if (ct < 0.01) ct = 0.01
    printf "%s: file=%.0f MiB cat=%.2fs run=%.2fs time_ratio=%.2f peak=%.0f MiB memory_ratio=%.2f\n",
           n, size / 1024, ct, rt, rt / ct, rss / 1024, rss / size }'
}

report package-inspect "$package" env TARN_LOG=off "$cli" package-inspect "$package"
