#!/usr/bin/env bash
# Builds Ostrel and runs the whole CTest suite; exits non-zero on any failure.
#   ./test.sh          release preset (-O2, link-time optimisation)
#   ./test.sh dev      dev preset (Debug, AddressSanitizer + UndefinedBehaviorSanitizer)
set -euo pipefail
cd "$(dirname "$0")"

preset=${1:-release}
case $preset in
    release | dev) ;;
    *)
        echo "usage: $0 [release|dev]" >&2
        exit 2
        ;;
esac

./tools/install-deps.sh
jobs=$(nproc)
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$jobs"
ctest --preset "$preset" --output-on-failure -j"$jobs"
