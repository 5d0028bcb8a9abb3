#!/usr/bin/env bash
# Runs one fuzz target over its committed corpus plus a bounded number of new
# inputs (for the test suite: seconds, not minutes). New inputs go to a
# scratch folder, so the committed corpus stays as it is.
#   run_target.sh TARGET_BINARY CORPUS_DIR [DICTIONARY] RUNS
set -euo pipefail
binary=$1 corpus=$2 dictionary=$3 runs=$4
scratch=$(mktemp -d)
# A small quarantine and no allocation stacks: several times the executions
# per second (rerun a finding with ASAN_OPTIONS= for the allocation stacks).
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:malloc_context_size=0:max_malloc_fill_size=0}
trap 'rm -rf "$scratch"' EXIT
options=(-runs="$runs" -max_total_time=20 -timeout=10 -rss_limit_mb=1024 -seed=1
         -artifact_prefix="$scratch/" -print_final_stats=1)
if [ -n "$dictionary" ] && [ -f "$dictionary" ]; then options+=(-dict="$dictionary"); fi
if ! "$binary" "${options[@]}" "$scratch" "$corpus" 2>"$scratch/log"; then
  cat "$scratch/log"
  mkdir -p fuzz-findings
  for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
    [ -e "$crash" ] || continue
    cp "$crash" fuzz-findings/
    echo "finding kept in $PWD/fuzz-findings/$(basename "$crash")"
  done
  exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec' "$scratch/log" || true
