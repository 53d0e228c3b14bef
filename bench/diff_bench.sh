#!/usr/bin/env bash
# Times profile-diff on two large reports against one profile-query of one
# of them, run interleaved (diff, query, diff, query, ...) so that a busy
# moment on a shared machine touches both sides of a pair; then
# profile-render --baseline against profile-render plus one profile-query
# (render with baseline, render, query, ...).
#
#   bench/diff_bench.sh BUILD_DIR [DIR [PAIRS [SAMPLES [TILES]]]]
#
# DIR (default $TMPDIR/tarn-diff-bench) receives base.profile and
# new.profile, written by tarn_profile_fixtures when missing (SAMPLES
# samples on TILES tiles, default 10000000 and 1472; the new run's kernel0
# is 10 % slower). PAIRS defaults to 9. Prints, per pair, both runs' wall
# and CPU (user + system) seconds and their ratios, then the median and the
# minimum of the per-pair ratios and the largest peak memory of each side,
# set against the targets: diff at most 2.2 x the query's time, and peak
# memory at most 1.2 x the two reports together (the sum of the query's
# peak on each report: one report in memory plus the query's own needs);
# and render --baseline at most 1.2 x render plus one query.
# Needs GNU time at /usr/bin/time.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [DIR [PAIRS [SAMPLES [TILES]]]]}
dir=${2:-${TMPDIR:-/tmp}/tarn-diff-bench}
pairs=${3:-9}
samples=${4:-10000000}
tiles=${5:-1472}
cli=$build/tarn-cli/tarn-cli
fixtures=$build/tools/profile-fixtures/tarn_profile_fixtures
mkdir -p "$dir"
base=$dir/base.profile
new=$dir/new.profile
[[ -f $base ]] || "$fixtures" --bench "$base" "$samples" "$tiles"
[[ -f $new ]] || "$fixtures" --bench "$new" "$samples" "$tiles" 10
echo "base: $base ($(stat -c %s "$base") bytes), new: $new ($(stat -c %s "$new") bytes)"
cat "$base" "$new" > /dev/null  # warm the page cache

# Runs a command under GNU time; prints "wall cpu max_rss_kb".
measure() {
  local log
  log=$(mktemp)
  TARN_LOG=off /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" > /dev/null || true
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$log"
  rm -f "$log"
}

# The memory of the two reports: the query's peak on each one.
read -r _ _ base_rss < <(measure "$cli" profile-query "$base")
read -r _ _ new_rss < <(measure "$cli" profile-query "$new")
reports_rss=$((base_rss + new_rss))

results=$(mktemp)
printf '%4s %9s %9s %9s %9s %7s %7s\n' pair diff_wall diff_cpu query_wall query_cpu x_wall x_cpu
for ((i = 1; i <= pairs; i++)); do
  read -r dw dc dm < <(measure "$cli" profile-diff "$base" "$new")
  read -r qw qc qm < <(measure "$cli" profile-query "$base")
  echo "$dw $dc $dm $qw $qc $qm" >> "$results"
  awk -v i="$i" -v dw="$dw" -v dc="$dc" -v qw="$qw" -v qc="$qc" \
    'BEGIN { printf "%4d %9.2f %9.2f %9.2f %9.2f %7.2f %7.2f\n", i, dw, dc, qw, qc, dw / qw, dc / qc }'
done

awk -v reports="$reports_rss" '
  function median(values, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = values[i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  function minimum(values, n,   i, m) { m = values[1]; for (i = 2; i <= n; i++) if (values[i] < m) m = values[i]; return m }
  {
    n++; wall[n] = $1 / $4; cpu[n] = $2 / $5
    if ($3 > diff_rss) diff_rss = $3
    if ($6 > query_rss) query_rss = $6
  }
  END {
    printf "time ratio diff/query: wall median %.2f min %.2f, cpu median %.2f min %.2f (target <= 2.2)\n",
      median(wall, n), minimum(wall, n), median(cpu, n), minimum(cpu, n)
    printf "peak memory: diff %.1f MB, query %.1f MB, the two reports %.1f MB; diff / two reports %.2f (target <= 1.2)\n",
      diff_rss / 1024, query_rss / 1024, reports / 1024, diff_rss / reports
  }' "$results"
rm -f "$results"

# profile-render --baseline against profile-render plus one profile-query.
results=$(mktemp)
page=$dir/page.html
printf '\n%4s %11s %9s %9s %9s %9s\n' triple baseline_s render_s query_s x_wall x_cpu
for ((i = 1; i <= pairs; i++)); do
  read -r bw bc bm < <(measure "$cli" profile-render "$new" -o "$page" --baseline "$base")
  read -r rw rc rm < <(measure "$cli" profile-render "$new" -o "$page")
  read -r qw qc qm < <(measure "$cli" profile-query "$base")
  echo "$bw $bc $bm $rw $rc $rm $qw $qc" >> "$results"
  awk -v i="$i" -v bw="$bw" -v bc="$bc" -v rw="$rw" -v rc="$rc" -v qw="$qw" -v qc="$qc" \
    'BEGIN { printf "%4d %11.2f %9.2f %9.2f %9.2f %9.2f\n", i, bw, rw, qw, bw / (1.2 * rw + qw), bc / (1.2 * rc + qc) }'
done
rm -f "$page"
awk '
  function median(values, n,   sorted, i, j, t) {
    for (i = 1; i <= n; i++) sorted[i] = values[i]
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
    return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
  }
  function minimum(values, n,   i, m) { m = values[1]; for (i = 2; i <= n; i++) if (values[i] < m) m = values[i]; return m }
  {
    n++; wall[n] = $1 / (1.2 * $4 + $7); cpu[n] = $2 / (1.2 * $5 + $8)
    if ($3 > baseline_rss) baseline_rss = $3
    if ($6 > render_rss) render_rss = $6
  }
  END {
    printf "render --baseline / (1.2 x render + query): wall median %.2f min %.2f, cpu median %.2f min %.2f (target <= 1.0)\n",
      median(wall, n), minimum(wall, n), median(cpu, n), minimum(cpu, n)
    printf "peak memory: render --baseline %.1f MB, render %.1f MB\n", baseline_rss / 1024, render_rss / 1024
  }' "$results"
rm -f "$results"
