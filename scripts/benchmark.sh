#!/bin/sh
# Runs the performance benchmarks (they print figures and ratios; none
# passes or fails). Builds the windows preset first; BUILD_DIR overrides
# where it lives (default: build/windows under the repository).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/windows}
cmake --preset windows -B "$build" -S "$root" >/dev/null
cmake --build "$build" -j2 >/dev/null

export TARVOLIN_EXE="$build/runner/Tarvolin.exe"
export WINE_HELPERS_DIR="$build/tests/runner/wine/helpers"
export WINE_TEST_ROOT="$build/wine"
export PYTHONDONTWRITEBYTECODE=1

# One line per benchmark.
python3 "$root/tests/benchmarks/waits_benchmark.py"
python3 "$root/tests/benchmarks/command_sequence_benchmark.py"
