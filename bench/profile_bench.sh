#!/usr/bin/env bash
# Times the profile commands on a large generated report and compares each
# with reading the file once (`cat report > /dev/null`, page cache warm).
#
#   bench/profile_bench.sh BUILD_DIR [REPORT [SAMPLES [TILES]]]
#
# BUILD_DIR holds tarn-cli/tarn-cli, tools/profile-fixtures/tarn_profile_fixtures and
# bench/profile_analysis_times (configure with -DTARN_BUILD_BENCH=ON,
# ideally a Release build). REPORT defaults to
# $TMPDIR/tarn-profile-bench/report.profile and is generated when missing
# (10000000 samples on 1472 tiles unless given). Prints, per command, the
# wall time, its ratio to the cat time, the peak resident memory and its
# ratio to the file size, then how one run splits into reading the report and
# the analysis. Needs GNU time at /usr/bin/time.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [REPORT [SAMPLES [TILES]]]}
work=${TMPDIR:-/tmp}/tarn-profile-bench
report=${2:-$work/report.profile}
samples=${3:-10000000}
tiles=${4:-1472}
cli=$build/tarn-cli/tarn-cli
generator=$build/tools/profile-fixtures/tarn_profile_fixtures
mkdir -p "$work"

if [[ ! -f $report ]]; then
  echo "generating $report ($samples samples on $tiles tiles)"
  "$generator" --bench "$report" "$samples" "$tiles"
fi
size=$(stat -c %s "$report")
echo "report: $report ($size bytes)"

# Runs a command under GNU time; prints "wall_seconds max_rss_kb".
measure() {
  local log
  log=$(mktemp)
  TARN_LOG=off /usr/bin/time -f '%e %M' -o "$log" "$@" > /dev/null
  cat "$log"
  rm -f "$log"
}

# Best of three runs, so one busy moment on a shared machine does not decide.
best() {
  local best_wall="" best_rss=""
  for _ in 1 2 3; do
    read -r wall rss < <(measure "$@")
    if [[ -z $best_wall ]] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
    fi
    if [[ -z $best_rss ]] || (( rss > best_rss )); then best_rss=$rss; fi
  done
  echo "$best_wall $best_rss"
}

cat "$report" > /dev/null  # warm the page cache
read -r cat_wall cat_rss < <(best cat "$report")
echo "cat: ${cat_wall}s"
printf '%-44s %8s %8s %10s %8s\n' command wall_s x_cat peak_MB x_file

run() {
  local name=$1
  shift
  read -r wall rss < <(best "$cli" "$@")
  awk -v name="$name" -v wall="$wall" -v cat="$cat_wall" -v rss="$rss" -v size="$size" 'BEGIN {
    ratio = cat > 0 ? wall / cat : 0
    printf "%-44s %8.2f %8.2f %10.1f %8.2f\n", name, wall, ratio, rss / 1024, rss * 1024 / size
  }'
}

run "profile-inspect" profile-inspect "$report"
run "profile-query" profile-query "$report"
run "profile-query --group-by tile --samples 20" profile-query "$report" --group-by tile --samples 20
run "profile-calibrate" profile-calibrate "$report" -o "$work/calibration.json" --build-id bench

# Where the time goes: reading the report versus the analysis on it.
if [[ -x $build/bench/profile_analysis_times ]]; then
  "$build/bench/profile_analysis_times" "$report"
fi
