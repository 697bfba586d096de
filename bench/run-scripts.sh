#!/usr/bin/env bash
# run-scripts.sh [DIR]
#
# Builds the release preset's stand-alone interpreter and times the script suite
# (bench/scripts, or DIR) against Debian's lua5.1 with scripts/compare.sh, which
# prints the ratio new/ref per script and their geometric mean. Installs lua5.1
# with apt-get when it is missing. RUNS=N is passed on to compare.sh.
#
# What it does not do: it builds nothing but ostrel-lua and runs no Google
# Benchmark program (build/release/bench/ostrel_bench is run by hand).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v lua5.1 > /dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then
        apt-get install -y lua5.1
    else
        sudo apt-get install -y lua5.1
    fi
fi

cmake --preset release > /dev/null
cmake --build --preset release --target ostrel-lua

exec bench/scripts/compare.sh lua5.1 "$PWD/build/release/tools/ostrel-lua" "$@"
