#!/usr/bin/env bash
# Runs every fuzz target (or the ones named) for SECONDS each (default 60),
# one after the other at low priority, then merges the inputs that add
# coverage into the committed corpus folders (tests/fuzz/corpus/<target>).
# Prints per target the executions, executions per second and coverage
# (cov: code edges, ft: features). Findings are kept in build/fuzz/findings;
# the exit status is non-zero when there is one.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#   FUZZ_RUNS=N scripts/fuzz.sh SECONDS ...   also stop a target after N runs
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(registry_reference command_line env_expansion dta profile_reader whole_run driver_sequence)
fi

scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

bin=build/fuzz/tests/fuzz
# A small quarantine and no allocation stacks: several times the executions
# per second (rerun a finding with ASAN_OPTIONS= for the allocation stacks).
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=0:max_malloc_fill_size=0}
findings=build/fuzz/findings
mkdir -p "$findings"
status=0
report=()
for target in "${targets[@]}"; do
  binary=$bin/fuzz_$target
  corpus=tests/fuzz/corpus/$target
  dictionary=tests/fuzz/dict/$target.dict
  [ -x "$binary" ] || { echo "no fuzz target $target" >&2; status=1; continue; }
  fresh=$(mktemp -d)
  log=build/fuzz/fuzz-$target.log
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/$target-")
  [ -n "${FUZZ_RUNS:-}" ] && options+=(-runs="$FUZZ_RUNS")
  [ -f "$dictionary" ] && options+=(-dict="$dictionary")
  echo "== $target: ${seconds} s"
  if ! nice -n 10 "$binary" "${options[@]}" "$fresh" "$corpus" >"$log" 2>&1; then
    echo "   FINDING: see $log and $findings/$target-*"
    status=1
  fi
  # The fuzz run's own lines come before the merge's.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | head -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | head -1)
  coverage=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE)' "$log" | tail -1 |
             grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
  extra=$(sed -n 's/^driver requests: /, driver requests: /p' "$log" | head -1)
  before=$(ls "$corpus" | wc -l)
  nice -n 10 "$binary" -merge=1 "$corpus" "$fresh" >>"$log" 2>&1 || true
  rm -rf "$fresh"
  after=$(ls "$corpus" | wc -l)
  report+=("$(printf '%-20s %12s runs %8s exec/s   %-22s corpus %d -> %d%s' \
    "$target" "${runs:-?}" "${rate:-?}" "${coverage:-?}" "$before" "$after" "$extra")")
done

echo
printf '%s\n' "${report[@]}"
exit "$status"
