#!/usr/bin/env bash
# A short tour of Ostrel: builds what the tour needs (release preset, quietly: the
# build log goes to build/run.log, the terminal shows one line of progress), then runs
# each step under a heading with the command it runs. Exits non-zero if a step fails.
set -euo pipefail
cd "$(dirname "$0")"

mkdir -p build
log=build/run.log
: >"$log"

# Shows one line of progress on a terminal, nothing otherwise; the full text goes to
# the log. Reads the build's output.
progress() {
    local line
    while IFS= read -r line; do
        printf '%s\n' "$line" >>"$log"
        if [ -t 1 ] && [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
            printf '\r  building: %s of %s steps ' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
        fi
    done
    if [ -t 1 ]; then printf '\r\033[K'; fi
}

fail() {
    echo "run.sh: $1 failed; the last lines of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
}

start=$SECONDS
echo "Building (log in $log)..."
./tools/install-deps.sh >>"$log" 2>&1 || fail "installing the packages"
cmake --preset release >>"$log" 2>&1 || fail "configuring"
set +e
cmake --build --preset release --target ostrel-tool ostrel-lua ostrel-example-host 2>&1 | progress
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || fail "building"
echo "Built in $((SECONDS - start)) s."

bin=build/release
ostrel=$bin/tools/ostrel

step=0
heading() {
    step=$((step + 1))
    printf '\n== %d. %s\n' "$step" "$1"
}
show() {
    printf '$ %s\n' "$*"
    "$@"
}

heading "A C++ host (examples/host) runs examples/config and reads values by name"
show "$bin/examples/host/ostrel-example-host" examples/config

heading "The same state from the command line: files in order, a setting, values read back"
show "$ostrel" run examples/config/settings.lua examples/config/unit.lua \
    --set settings.max_players=8 --get settings.max_players --get unit.armour.kind

heading "The attribute tree examples/attrib: the scout resolved through Inherit and Reference, with the CRC"
show "$ostrel" attrib --root examples/attrib units/scout.lua

heading "The state saved as Lua text (keys sorted, tables indented)"
show "$ostrel" save examples/config/settings.lua --sort --indent

heading "Every file of the attribute tree loaded, each in a fresh state, on all cores"
show "$ostrel" check --root examples/attrib

heading "A script error names its file and line, with a traceback"
printf 'local unit = { name = "scout" }\nprint(unit.weapon.damage)\n' >build/broken.lua
printf '$ %s\n' "$ostrel run build/broken.lua"
"$ostrel" run build/broken.lua || echo "(exit status $?)"

printf '\nDone in %d s. More: %s help, README.md.\n' "$((SECONDS - start))" "$ostrel"
