#!/bin/sh
# Runs the performance benchmarks (they print figures and ratios; none
# passes or fails). Builds the windows preset first; BUILD_DIR overrides
# where it lives (default: build/windows under the repository). The long
# randomized driver sequences build in the host preset (HOST_BUILD_DIR,
# default build/host); RANDOM_SEED and RANDOM_REQUESTS choose their run.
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

# Randomized driver request sequences, millions of requests (prints its seed
# first; a failure names the episode to replay).
host=${HOST_BUILD_DIR:-$root/build/host}
cmake --preset host -B "$host" -S "$root" >/dev/null
cmake --build "$host" -j2 --target kelvo_random_sequences >/dev/null
"$host/tests/driver/kelvo_random_sequences" "${RANDOM_SEED:-$(date +%s)}" "${RANDOM_REQUESTS:-2000000}"
