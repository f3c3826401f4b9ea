#!/usr/bin/env bash
# Fuzzes every target of a fuzz build (QMTAV_FUZZ=ON) for SECONDS each, two
# at a time. Usage: fuzz/run.sh BUILD_DIR SECONDS
# The seeds in fuzz/corpus/<name>/ are only read; new inputs go to
# BUILD_DIR/fuzz-corpus/<name>/. A crash fails the run and leaves its input in
# BUILD_DIR/fuzz-findings/<name>/: copy it into fuzz/corpus/<name>/ with the
# fix, so that the corpus test keeps it fixed.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
seeds=$(cd "$(dirname "$0")" && pwd)/corpus

fuzz_one() {
  local name=$1 build=$2 seconds=$3 seeds=$4
  local work=$build/fuzz-corpus/$name findings=$build/fuzz-findings/$name log=$build/fuzz-logs/$name.log
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local rc=0
  # The outer limit only catches a fuzzer that stops answering.
  timeout $((seconds + 120)) "$build/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
    "$work" "$seeds/$name" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$rc" -eq 0 ]; then
    printf '%-18s %10s inputs in %s s\n' "$name" "${runs:-?}" "$seconds"
  else
    printf '%-18s FAILED (exit %s); input kept in %s; log %s\n' "$name" "$rc" "$findings" "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "$log" | head -5 || true
  fi
  return "$rc"
}
export -f fuzz_one

names=()
for bin in "$build"/bin/fuzz_*; do
  names+=("${bin##*/fuzz_}")
done
[ ${#names[@]} -gt 0 ] || { echo "no fuzz targets in $build/bin" >&2; exit 1; }

echo "Fuzzing ${#names[@]} targets, $seconds s each"
printf '%s\n' "${names[@]}" | xargs -P 2 -I{} bash -c 'fuzz_one "$@"' _ {} "$build" "$seconds" "$seeds"
