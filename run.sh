#!/usr/bin/env bash
# Builds the release preset and runs the main job on the bundled examples:
# the ostrel front end over examples/ and examples/config/ when it is built, otherwise the
# stand-alone interpreter on examples/hello.lua. Exits non-zero if nothing ran.
set -euo pipefail
cd "$(dirname "$0")"

./tools/install-deps.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"

tools_dir=build/release/tools
if [ -x "$tools_dir/ostrel" ]; then
    exec "$tools_dir/ostrel" examples examples/config
elif [ -x "$tools_dir/ostrel-lua" ]; then
    cd examples
    exec "../$tools_dir/ostrel-lua" hello.lua
else
    echo "run.sh: neither $tools_dir/ostrel nor $tools_dir/ostrel-lua was built" >&2
    exit 1
fi
