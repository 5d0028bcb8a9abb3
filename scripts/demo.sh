#!/usr/bin/env bash
# Builds Tarvolin.exe, runs an install script with it under Wine and prints
# the run log.
#
#   scripts/demo.sh                           # examples/Tarvolin.ini
#   scripts/demo.sh examples/dta/Tarvolin.ini # the dta-mode example
#   scripts/demo.sh my/Tarvolin.ini           # a script of your own
#
# The script's folder is placed at C:\Example with Tarvolin.exe, everything
# beside the script included (dta files, application folders).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
script="$(realpath "${1:-$root/examples/Tarvolin.ini}")"
cd "$root"

scripts/install-deps.sh

cmake --preset windows
cmake --build --preset windows -j2

python3 scripts/run_example.py --build build/windows "$script"
