#!/usr/bin/env bash
# compare.sh [FILES] [SEED]
#
# Loads one generated attribute tree (FILES files, default 10000, from SEED, default 1)
# with Ostrel's LuaGameData::Loader (ostrel-attrib-load) and with the plain Lua loader
# load_tree.lua on Debian's lua5.1, alternately RUNS times (default 5), and prints each
# run's processor seconds of the loading loop, the best of each, their ratio
# (ostrel / lua5.1: below 1 means Ostrel is faster), files and megabytes per second,
# and the peak resident size of both processes. Builds the release preset's generator
# and loader first; installs lua5.1 with apt-get when it is missing.
#
# What it does not do: it checks no results (the tests do) and keeps no history.
set -euo pipefail
cd "$(dirname "$0")/../.."

files=${1:-10000}
seed=${2:-1}
runs=${RUNS:-5}

if ! command -v lua5.1 > /dev/null 2>&1; then
    if [ "$(id -u)" -eq 0 ]; then apt-get install -y lua5.1; else sudo apt-get install -y lua5.1; fi
fi
cmake --preset release > /dev/null
cmake --build --preset release --target ostrel-attrib-gen ostrel-attrib-load > /dev/null

tree=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-attrib-tree.XXXXXX")
trap 'rm -rf "$tree"' EXIT
build/release/bench/ostrel-attrib-gen --files "$files" --seed "$seed" "$tree"

field() { # field NAME LINE
    echo "$2" | tr ' ' '\n' | awk -v name="$1" 'found { print; exit } $0 == name { found = 1 }'
}

best_ostrel=""
best_lua=""
for run in $(seq "$runs"); do
    ostrel_line=$(/usr/bin/time -f "max_rss_kb %M" build/release/bench/ostrel-attrib-load "$tree" 2>&1 | tr '\n' ' ')
    lua_line=$(/usr/bin/time -f "max_rss_kb %M" lua5.1 bench/attrib/load_tree.lua "$tree" 2>&1 | tr '\n' ' ')
    ostrel_seconds=$(field cpu_seconds "$ostrel_line")
    lua_seconds=$(field cpu_seconds "$lua_line")
    echo "run $run: ostrel ${ostrel_seconds}s  lua5.1 ${lua_seconds}s"
    if [ -z "$best_ostrel" ] || awk "BEGIN { exit !($ostrel_seconds < $best_ostrel) }"; then
        best_ostrel=$ostrel_seconds
        best_ostrel_line=$ostrel_line
    fi
    if [ -z "$best_lua" ] || awk "BEGIN { exit !($lua_seconds < $best_lua) }"; then
        best_lua=$lua_seconds
        best_lua_line=$lua_line
    fi
done

bytes=$(field bytes "$best_ostrel_line")
awk -v o="$best_ostrel" -v l="$best_lua" -v n="$files" -v b="$bytes" 'BEGIN {
    printf "best: ostrel %.3fs (%.0f files/s, %.2f MB/s)  lua5.1 %.3fs (%.0f files/s, %.2f MB/s)\n",
           o, n / o, b / o / 1e6, l, n / l, b / l / 1e6
    printf "ratio ostrel/lua5.1: %.3f\n", o / l
}'
echo "ostrel: pool peak $(field pool_peak_mb "$best_ostrel_line") MB, max RSS $(( $(field max_rss_kb "$best_ostrel_line") / 1024 )) MB, CRC share of the loop $(field crc_share "$best_ostrel_line")"
echo "lua5.1: max RSS $(( $(field max_rss_kb "$best_lua_line") / 1024 )) MB"
