#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the consumer against
# the installed CMake package and pkg-config file, and runs it.
set -euo pipefail
# $3 (optional): the sanitizer flags of the build, which the consumer must
# share to load its instrumented libraries (a ";"-separated CMake list).
build=$1; src=$2; flags=${3:-}; flags=${flags//;/ }
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib/x86_64-linux-gnu" "$work/build/consumer"
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig:$work/prefix/lib/x86_64-linux-gnu/pkgconfig" \
  pkg-config --cflags --libs libsmtp | grep -q -- '-lsmtp '
echo "pkg-config ok"
