#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR CXX CXXFLAGS
# Installs the build into a scratch prefix and uses it as a host would: builds
# examples/host against the installed package with CMake's find_package and again
# with pkg-config, runs both on examples/config, and runs the installed tools. The
# library's internal headers must not be installed. CXXFLAGS are the build's own
# (a sanitizer build needs them in the host too).
set -eu

if [ $# -ne 4 ]; then
  echo "usage: $0 BUILD_DIR SOURCE_DIR CXX CXXFLAGS" >&2
  exit 2
fi
build=$1
source=$2
cxx=$3
flags=$4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
prefix="$scratch/prefix"

fail() {
  echo "install_test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" > "$scratch/install.log" || { cat "$scratch/install.log"; fail "cmake --install failed"; }

headers="$prefix/include/ostrel"
for header in Ostrel/Ostrel.h Ostrel/OstrelSave.h Ostrel/LuaGameData.h Ostrel/LuaExtension.h Lua/lua.h Platform/Memory.h; do
  [ -f "$headers/$header" ] || fail "$header is not installed"
done
for header in Ostrel/OstrelInternal.h Ostrel/OstrelModule.h Ostrel/OstrelSaveText.h Lua/LuaHooks.h Lua/LuaEmbed.h; do
  [ ! -e "$headers/$header" ] || fail "the internal header $header is installed"
done

# What the host prints once it has read the example configuration.
check_output() {
  grep -q '^unit.armour.kind *= light$' "$1" && grep -q '^settings.difficulty *= hard$' "$1" ||
    { cat "$1"; fail "$2 did not print the example's values"; }
}

# CMake: find_package(Ostrel) through CMAKE_PREFIX_PATH. Built in the background
# while the pkg-config build below runs.
(cmake -S "$source/examples/host" -B "$scratch/host" -G Ninja -DCMAKE_BUILD_TYPE=Release \
   -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" &&
 cmake --build "$scratch/host") > "$scratch/cmake-build.log" 2>&1 &
cmake_build=$!

# pkg-config: the .pc file finds its prefix from its own place; the program needs the
# library folder at run time (an rpath here, LD_LIBRARY_PATH would do as well).
pc=$(find "$prefix" -name ostrel.pc | head -n 1)
[ -n "$pc" ] || fail "ostrel.pc is not installed"
pcdir=$(dirname "$pc")
cflags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags ostrel)
libs=$(PKG_CONFIG_PATH="$pcdir" pkg-config --libs ostrel)
libdir=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir ostrel)
# shellcheck disable=SC2086 # the flags are lists of words
"$cxx" -std=c++17 $flags $cflags "$source/examples/host/host.cpp" -o "$scratch/pc-host" $libs \
  -Wl,-rpath,"$libdir" || fail "building examples/host with pkg-config failed"
(cd "$source" && "$scratch/pc-host" > "$scratch/pc-host.out")
check_output "$scratch/pc-host.out" "the host built with pkg-config"

wait "$cmake_build" || { cat "$scratch/cmake-build.log"; fail "building examples/host with find_package failed"; }
(cd "$source" && "$scratch/host/ostrel-example-host" > "$scratch/cmake-host.out")
check_output "$scratch/cmake-host.out" "the host built with find_package"

# The installed programs find the installed libraries by themselves.
"$prefix/bin/ostrel" --version > /dev/null || fail "the installed ostrel does not run"
echo 'print(1 + 1)' | "$prefix/bin/ostrel-lua" - | grep -qx 2 || fail "the installed ostrel-lua does not run"
echo "install_test: passed"
