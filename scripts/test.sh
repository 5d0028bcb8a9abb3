#!/usr/bin/env bash
# Builds both presets and runs every test: the host unit tests and the
# Windows binaries' tests under Wine. Exits non-zero when anything fails.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/install-deps.sh

cmake --preset host
cmake --build --preset host -j2
cmake --preset windows
cmake --build --preset windows -j2

status=0
ctest --preset host || status=1
ctest --preset windows || status=1
exit "$status"
