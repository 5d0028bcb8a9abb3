#!/usr/bin/env bash
# Builds the windows preset and writes the release archive
# dist/tarvolin-<version>-win64.zip (contents: scripts/make_release.py).
#
#   scripts/release.sh                          # test-signed driver package
#   scripts/release.sh --driver-package DIR     # ship a package signed elsewhere
#
# BUILD_DIR overrides the build folder (default build/windows), DIST_DIR
# the output folder (default dist).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/windows}"
dist="${DIST_DIR:-$root/dist}"
cd "$root"

scripts/install-deps.sh
cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j2

archive="$(python3 scripts/make_release.py --build "$build" --out "$dist" "$@")"
(cd "$(dirname "$archive")" && sha256sum "$(basename "$archive")" > "$(basename "$archive").sha256")
echo "Release archive: $archive"
