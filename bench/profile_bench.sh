#!/usr/bin/env bash
# Times the profile commands against reading the report once.
#
# Baseline: `cat REPORT > /dev/null` with the report in the page cache. Each
# sample of a report carries its whole step, so every profile command must
# look at every byte of the report to be exact; cat copies every byte out of
# the page cache once and does nothing else, which makes it the floor no
# reader of the file can go below. It is a fair floor because it runs on the
# same warm file right after each run of the command (A, B, A, B, ...), so
# a busy moment of the shared machine falls on both alike, and because the
# ratios are taken by CPU time as well as wall time (a command using two
# threads cannot hide work behind wall time). Peak memory is the largest of
# the command's runs, compared with the report's size.
#
#   bench/profile_bench.sh BUILD_DIR [SAMPLES ...]
#
# SAMPLES are report sizes in samples (default: 100000 1000000 10000000),
# each spread over 1472 tiles. Reports are written by
# BUILD_DIR/tools/profile-fixtures/tarn_profile_fixtures --bench into
# $TARN_BENCH_DATA (default $TMPDIR/tarn-profile-bench) when missing and
# kept there (10 million samples take about 2.7 GiB). PAIRS (default 7,
# never fewer) sets the number of pairs; TARN_CLI times another tarn-cli
# binary (say, an older build) with the same script. Prints one table: per
# report and command, the median and minimum of the per-pair ratios by wall
# and CPU time, the median times, and the peak memory.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=${1:?usage: $0 BUILD_DIR [SAMPLES ...]}
shift
sizes=("$@")
(( ${#sizes[@]} )) || sizes=(100000 1000000 10000000)
data=${TARN_BENCH_DATA:-${TMPDIR:-/tmp}/tarn-profile-bench}
cli=${TARN_CLI:-$build/tarn-cli/tarn-cli}
fixtures=$build/tools/profile-fixtures/tarn_profile_fixtures
mkdir -p "$data"
output=$(mktemp -d)
trap 'rm -rf "$output"' EXIT

spec=()
for samples in "${sizes[@]}"; do
  report=$data/report-$samples.profile
  if [[ ! -f $report ]]; then
    echo "writing $report ($samples samples on 1472 tiles)" >&2
    "$fixtures" --bench "$report" "$samples" 1472
  fi
  spec+=("$report	profile-inspect	$cli	profile-inspect	$report")
  spec+=("$report	profile-query	$cli	profile-query	$report")
  spec+=("$report	profile-query --group-by kind	$cli	profile-query	$report	--group-by	kind")
  spec+=("$report	profile-query --json	$cli	profile-query	$report	--json")
  spec+=("$report	profile-calibrate	$cli	profile-calibrate	$report	-o	$output/calibration.json	--build-id	bench")
done

echo "tarn-cli: $cli" >&2
printf '%s\n' "${spec[@]}" | TARN_LOG=off python3 "$here/paired_runs.py" --pairs "${PAIRS:-7}"
