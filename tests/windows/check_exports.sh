#!/usr/bin/env bash
# check_exports.sh - the names a Windows DLL exports must be exactly the
# names its Linux shared object exports.
#
#   check_exports.sh [--skip-missing] LINUX_SO WINDOWS_DLL
#
# Compares the defined dynamic symbols of LINUX_SO (nm -D --defined-only)
# with the export table of WINDOWS_DLL (i686-w64-mingw32-objdump -p) and
# prints each name found on one side only. Exit 0 when the sets are equal,
# 1 when they differ, 2 on a usage or tool error. With --skip-missing a
# WINDOWS_DLL that does not exist exits 77 (CTest's skip) with a message.
#
# Left out of the Linux side: what the linker and the sanitizers add to
# every shared object (_init, _fini, _edata, _end, __bss_start and the
# __asan/__ubsan/__tsan/__odr_asan names), which is no part of the
# library's interface.
set -euo pipefail

skip_missing=0
if [ "${1:-}" = "--skip-missing" ]; then
  skip_missing=1
  shift
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 [--skip-missing] LINUX_SO WINDOWS_DLL" >&2
  exit 2
fi
so=$1
dll=$2
objdump=${VELORN_MINGW_OBJDUMP:-i686-w64-mingw32-objdump}

if [ ! -f "$so" ]; then
  echo "$0: no such shared object: $so" >&2
  exit 2
fi
if [ ! -f "$dll" ]; then
  if [ "$skip_missing" = 1 ]; then
    echo "skipped: no Windows build at $dll (configure with -DVELORN_WINDOWS_BUILD_DIR=... to compare)"
    exit 77
  fi
  echo "$0: no such DLL: $dll" >&2
  exit 2
fi
for tool in nm "$objdump"; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$0: $tool not found" >&2
    exit 2
  fi
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# nm -D prints "ADDRESS TYPE NAME[@VERSION]".
nm -D --defined-only "$so" | awk 'NF >= 3 { sub(/@.*/, "", $3); print $3 }' |
  grep -Ev '^(_init|_fini|_edata|_end|__bss_start|__(asan|ubsan|tsan|odr_asan)[._].*)$' |
  LC_ALL=C sort -u >"$tmp/linux"

# The export table lists "[ordinal] name" lines under its name-pointer
# heading, up to the next blank line.
"$objdump" -p "$dll" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ { t = 1; next }
       t && /^[[:space:]]*$/ { t = 0 }
       t && /\[ *[0-9]+\]/ { print $NF }' |
  LC_ALL=C sort -u >"$tmp/windows"

if [ ! -s "$tmp/linux" ] || [ ! -s "$tmp/windows" ]; then
  echo "$0: no exported names read ($(wc -l <"$tmp/linux") from $so, $(wc -l <"$tmp/windows") from $dll)" >&2
  exit 2
fi

only_linux=$(LC_ALL=C comm -23 "$tmp/linux" "$tmp/windows")
only_windows=$(LC_ALL=C comm -13 "$tmp/linux" "$tmp/windows")
if [ -z "$only_linux" ] && [ -z "$only_windows" ]; then
  echo "$(basename "$so") and $(basename "$dll"): the same $(wc -l <"$tmp/linux") exported names"
  exit 0
fi
echo "$(basename "$so") and $(basename "$dll") export different names:"
[ -n "$only_linux" ] && printf '  only in %s: %s\n' "$(basename "$so")" $only_linux
[ -n "$only_windows" ] && printf '  only in %s: %s\n' "$(basename "$dll")" $only_windows
exit 1
