#!/usr/bin/env bash
# Builds the presets and runs every test: the host unit tests, the Windows
# binaries' tests under Wine, and each fuzz target over its corpus plus a
# few thousand new inputs. Exits non-zero when anything fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh

cmake --preset host
cmake --build --preset host -j2
cmake --preset windows
cmake --build --preset windows -j2
cmake --preset fuzz
cmake --build --preset fuzz -j2

status=0
ctest --preset host || status=1
ctest --preset windows || status=1
ctest --preset fuzz || status=1
exit "$status"
