#!/usr/bin/env bash
# build-windows.sh [BUILD_DIR] [PREFIX] - cross-builds the 32-bit Windows
# DLLs and velorn-ldap.exe with mingw-w64 and installs them into PREFIX:
#   PREFIX/bin      libvelornldap.dll libvelornldapdbg.dll libzepldapiconv.dll
#                   velorn-ldap.exe
#   PREFIX/lib      the import libraries (libvelornldap.dll.a, ...), the
#                   pkg-config and CMake package files
#   PREFIX/include/velornldap   ldap.h lber.h
# Defaults: BUILD_DIR build-windows, PREFIX BUILD_DIR/install. Installs the
# toolchain first when it is missing (scripts/deps-windows.sh). More CMake
# options may follow in VELORN_WINDOWS_CMAKE_ARGS (e.g. -DVELORN_TESTS=ON).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-build-windows}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
prefix=${2:-$dir/install}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1; then
  bash "$src/scripts/deps-windows.sh"
fi
jobs=${VELORN_JOBS:-$(nproc 2>/dev/null || echo 2)}
# shellcheck disable=SC2086
cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
  ${VELORN_WINDOWS_CMAKE_ARGS:-} >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"$jobs"
cmake --install "$dir" --prefix "$prefix" >"$dir.install.log"
echo "installed into $prefix:"
(cd "$prefix" && ls bin/*.dll bin/*.exe lib/*.dll.a include/velornldap/*.h)
