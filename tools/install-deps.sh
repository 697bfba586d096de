#!/usr/bin/env bash
# Installs the Debian packages that building and testing Ostrel need, and only
# those that are missing: apt-get runs only when dpkg reports one absent.
# Used by run.sh and test.sh; safe to run again.
#   tools/install-deps.sh        what the build and the tests need
#   tools/install-deps.sh fuzz   that, and clang with its runtime libraries
#                                (libFuzzer, the sanitizers) for the fuzz targets
set -euo pipefail

packages=(cmake ninja-build g++ libboost-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
    libcli11-dev nlohmann-json3-dev pkg-config)

case ${1:-} in
    "") ;;
    fuzz) packages+=(clang libclang-rt-dev) ;;
    *)
        echo "usage: $0 [fuzz]" >&2
        exit 2
        ;;
esac

if ! command -v dpkg >/dev/null 2>&1; then
    echo "install-deps: no dpkg here; assuming these are installed: ${packages[*]}" >&2
    exit 0
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg -s "$package" >/dev/null 2>&1; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

echo "install-deps: installing ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
    sudo_command=()
elif command -v sudo >/dev/null 2>&1; then
    sudo_command=(sudo)
else
    echo "install-deps: missing packages (${missing[*]}) and no way to become root" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_command[@]}" apt-get update
"${sudo_command[@]}" apt-get install -y "${missing[@]}"
