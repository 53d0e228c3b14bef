#!/usr/bin/env bash
# Runs the link benchmark (200 objects x 50 sections x 500 relocations) and,
# given a JSON result of an earlier run, prints both medians side by side.
#
#   bench/link_bench.sh BUILD_DIR [OUT.json] [BASELINE.json]
#
# BUILD_DIR must hold bench/link_bench (configure with -DTARN_BUILD_BENCH=ON).
set -euo pipefail
build="${1:?usage: link_bench.sh BUILD_DIR [OUT.json] [BASELINE.json]}"
out="${2:-${TMPDIR:-/tmp}/link_bench.json}"
baseline="${3:-}"

"$build/bench/link_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$out" --benchmark_out_format=json

median() {
  node -e 'const r = require(process.argv[1]).benchmarks.find(b => b.aggregate_name === "median");
           console.log(`${r.real_time.toFixed(0)} ms wall, ${r.cpu_time.toFixed(0)} ms cpu`);' "$1"
}
echo "this run: $(median "$out")"
if [[ -n "$baseline" ]]; then echo "baseline: $(median "$baseline")"; fi
