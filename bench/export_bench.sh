#!/usr/bin/env bash
# Times profile-export in each format against profile-query on the same
# report, in interleaved pairs (export, query, export, query, ...), so that
# a busy moment on a shared machine hits both sides of a pair alike.
#
#   bench/export_bench.sh BUILD_DIR [REPORT [PAIRS [FORMATS...]]]
#
# REPORT defaults to $TMPDIR/tarn-profile-bench/report.profile, generated
# with 10 million samples on 1472 tiles when missing (as
# bench/profile_bench.sh does). PAIRS defaults to 7; FORMATS to sqlite,
# trace-json and folded. Outputs go beside the report, or into
# $EXPORT_BENCH_OUT when set (e.g. /dev/shm, to see the cost of the export
# without the disk's), and are removed at the end. For each format prints the median and minimum of the per-pair ratios
# export/query, by wall time and by CPU time (user + sys), the largest peak
# resident memory of each side, and that peak over the report's size; each
# pair's line shows the system time too (writing a large output into the
# page cache is system time, and varies with the machine's moment).
# Needs GNU time at /usr/bin/time.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [REPORT [PAIRS [FORMATS...]]]}
report=${2:-${TMPDIR:-/tmp}/tarn-profile-bench/report.profile}
pairs=${3:-7}
shift $(($# < 3 ? $# : 3))
formats=("$@")
((${#formats[@]})) || formats=(sqlite trace-json folded)
cli=$build/tarn-cli/tarn-cli

if [[ ! -f $report ]]; then
  mkdir -p "$(dirname "$report")"
  echo "generating $report (10000000 samples on 1472 tiles)"
  "$build/tools/profile-fixtures/tarn_profile_fixtures" --bench "$report" 10000000 1472
fi
size=$(stat -c %s "$report")
out_dir=$(mktemp -d "${EXPORT_BENCH_OUT:-$(dirname "$report")}/export-bench.XXXXXX")
trap 'rm -rf "$out_dir"' EXIT
echo "report: $report ($size bytes), $pairs pairs"

# Runs a command under GNU time; prints "wall cpu max_rss_kb sys".
measure() {
  local log
  log=$(mktemp)
  TARN_LOG=off /usr/bin/time -f '%e %U %S %M' -o "$log" "$@" > /dev/null
  awk '{ printf "%s %.2f %s %s\n", $1, $2 + $3, $4, $3 }' "$log"
  rm -f "$log"
}

cat "$report" > /dev/null  # warm the page cache
printf '%-11s %9s %9s %9s %9s %10s %10s %8s %8s\n' format wall_med wall_min cpu_med cpu_min export_MB query_MB \
  x_report x_query
for format in "${formats[@]}"; do
  ratios=$(mktemp)
  for ((i = 0; i < pairs; i++)); do
    read -r e_wall e_cpu e_rss e_sys < <(measure "$cli" profile-export "$report" -o "$out_dir/out.$format" --format "$format")
    read -r q_wall q_cpu q_rss q_sys < <(measure "$cli" profile-query "$report")
    echo "$e_wall $q_wall $e_cpu $q_cpu $e_rss $q_rss $e_sys $q_sys" >> "$ratios"
    rm -f "$out_dir/out.$format"
  done
  # Per-pair ratios, then their median and minimum.
  awk -v format="$format" -v size="$size" '
    function median(values, n,   sorted, i, j, t) {
      for (i = 1; i <= n; i++) sorted[i] = values[i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (sorted[j] < sorted[i]) { t = sorted[i]; sorted[i] = sorted[j]; sorted[j] = t }
      return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    function minimum(values, n,   i, m) { m = values[1]; for (i = 2; i <= n; i++) if (values[i] < m) m = values[i]; return m }
    {
      n++
      wall[n] = $2 > 0 ? $1 / $2 : 0
      cpu[n] = $4 > 0 ? $3 / $4 : 0
      if ($5 > e_rss) e_rss = $5
      if ($6 > q_rss) q_rss = $6
      printf "  pair %d: export %ss %ss cpu (%ss sys) %d KB, query %ss %ss cpu (%ss sys) %d KB\n", n, $1, $3, $7, $5, $2, $4, $8, $6 > "/dev/stderr"
    }
    END {
      printf "%-11s %9.2f %9.2f %9.2f %9.2f %10.0f %10.0f %8.2f %8.2f\n", format, median(wall, n), minimum(wall, n),
        median(cpu, n), minimum(cpu, n), e_rss / 1024, q_rss / 1024, e_rss * 1024 / size, e_rss / q_rss
    }' "$ratios"
  rm -f "$ratios"
done
