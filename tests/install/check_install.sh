#!/usr/bin/env bash
# check_install.sh <work-dir> <prefix>: builds the library without
# sanitizers, installs it into <prefix>, checks the installed files, and
# runs the installed command-line client, and builds and runs a C99 program
# against it twice: through pkg-config and through find_package(VelornLDAP).
# The headers live in include/velornldap/, so the same program built without
# our flags must not find them.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$1
prefix=$2
plain="$scratch/plain"
rm -rf "$prefix"
bash "$src/scripts/build.sh" "$plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_TESTS=OFF -DVELORN_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --install "$plain" >/dev/null

for f in lib/libvelornldap.so lib/libvelornldapdbg.so include/velornldap/ldap.h include/velornldap/lber.h \
         bin/velorn-ldap lib/pkgconfig/velornldap.pc lib/cmake/VelornLDAP/VelornLDAPConfig.cmake; do
  [ -e "$prefix/$f" ] || { echo "missing installed file $f"; exit 1; }
done
# Headers in include/ itself would hide another LDAP library's headers
# (/usr/local/include comes before /usr/include).
for f in "$prefix"/include/*; do
  [ -d "$f" ] || { echo "installed outside include/velornldap/: ${f#"$prefix"/}"; exit 1; }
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
cflags=$(pkg-config --cflags velornldap | sed "s/ *$//")
[ "$cflags" = "-I$prefix/include/velornldap" ] || { echo "unexpected pkg-config Cflags: $cflags"; exit 1; }
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags velornldap) \
  "$src/tests/install/c_api_test.c" -o "$work/c_api_test" $(pkg-config --libs velornldap) \
  -Wl,-rpath,"$prefix/lib"
"$work/c_api_test"

# Without our flags. The compiler's own search list stands in for a system
# without another LDAP library: a directory of it that holds an ldap.h or
# lber.h is replaced by links to everything else in it. The prefix's
# include/ is added as an install into /usr/local would be searched.
search=$(gcc -xc -E -v - </dev/null 2>&1 |
  sed -n '/^#include <\.\.\.> search starts here:/,/^End of search list\./p' | sed '1d;$d;s/^ *//')
[ -n "$search" ] || { echo "cannot read the compiler's include search list"; exit 1; }
plain_flags=(-nostdinc -I"$prefix/include")
n=0
while IFS= read -r d; do
  if [ -e "$d/ldap.h" ] || [ -e "$d/lber.h" ]; then
    n=$((n + 1))
    shadow="$work/system-include-$n"
    mkdir -p "$shadow"
    for e in "$d"/*; do
      case ${e##*/} in ldap.h|lber.h) ;; *) ln -s "$e" "$shadow/" ;; esac
    done
    d=$shadow
  fi
  plain_flags+=(-isystem "$d")
done <<<"$search"
if gcc -std=c99 "${plain_flags[@]}" -c "$src/tests/install/c_api_test.c" -o "$work/forgot.o" 2>"$work/forgot.log"; then
  echo "the C program compiled without our flags"; exit 1
fi
grep -q "ldap.h: No such file or directory" "$work/forgot.log" \
  || { echo "a build without our flags failed otherwise:"; cat "$work/forgot.log"; exit 1; }
# On that search list our flags alone make it compile.
gcc -std=c99 -Wall -Wextra -Werror -pedantic "${plain_flags[@]}" $cflags -c "$src/tests/install/c_api_test.c" \
  -o "$work/with-flags.o"

cmake -S "$src/tests/install/cmake_consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_RPATH="$prefix/lib" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer"
echo "install check passed ($prefix)"
