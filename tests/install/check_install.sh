#!/usr/bin/env bash
# check_install.sh <work-dir> <prefix>: builds the library without
# sanitizers, installs it into <prefix>, checks the installed files, and
# runs the installed command-line client, and builds and runs a C99 program
# against it twice: through pkg-config and through find_package(VelornLDAP).
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$1
prefix=$2
plain="$scratch/plain"
rm -rf "$prefix"
bash "$src/scripts/build.sh" "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_TESTS=OFF -DVELORN_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --install "$plain" >/dev/null

for f in lib/libvelornldap.so lib/libvelornldapdbg.so include/ldap.h include/lber.h bin/velorn-ldap \
         lib/pkgconfig/velornldap.pc lib/cmake/VelornLDAP/VelornLDAPConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "missing installed file $f"; exit 1; }
done
soname=$(objdump -p "$prefix/lib/libvelornldap.so" | awk '/SONAME/ {print $2}')
[ "$soname" = "libvelornldap.so.6" ] || { echo "unexpected SONAME $soname"; exit 1; }
[ -e "$prefix/lib/libvelornldap.so.6" ] || { echo "missing libvelornldap.so.6"; exit 1; }
# Nothing but the interface may be exported.
if nm -D --defined-only "$prefix/lib/libvelornldap.so" | awk '{print $3}' | grep -E '^_Z' | grep -v -E '^_ZN?St|^_ZTI|^_ZTS' ; then
  echo "internal C++ symbols are exported"; exit 1
fi

# The installed tool runs from the prefix without any library path set.
env -u LD_LIBRARY_PATH "$prefix/bin/velorn-ldap" --help | grep -q '^usage: velorn-ldap' \
  || { echo "the installed velorn-ldap does not run"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags velornldap) \
  "$src/tests/install/c_api_test.c" -o "$work/c_api_test" $(pkg-config --libs velornldap) \
  -Wl,-rpath,"$prefix/lib"
"$work/c_api_test"

cmake -S "$src/tests/install/cmake_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$prefix/lib" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
echo "install check passed ($prefix)"
