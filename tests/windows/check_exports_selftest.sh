#!/usr/bin/env bash
# check_exports_selftest.sh - check_exports.sh finds a planted difference:
# a shared object and a DLL built here from one source, the DLL with one
# name of its own and without one of the shared object's, must be reported
# with both names and exit 1; the same source on both sides must pass.
# Exits 77 (skip) without the mingw-w64 compiler.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mingw=${VELORN_MINGW_CC:-i686-w64-mingw32-gcc-posix}
if ! command -v "$mingw" >/dev/null 2>&1; then
  echo "skipped: $mingw not found"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/lib.c" <<'C'
#ifdef _WIN32
#define API __declspec(dllexport)
#else
#define API __attribute__((visibility("default")))
#endif
API int shared_name(void) { return 1; }
#ifdef PLANT
API int windows_only_name(void) { return 2; }
#else
API int linux_only_name(void) { return 3; }
#endif
static int hidden_name(void) { return 4; }
int (*keep)(void) = hidden_name;
C
cc -shared -fPIC -fvisibility=hidden -o "$tmp/lib.so" "$tmp/lib.c"
"$mingw" -shared -o "$tmp/plant.dll" -DPLANT "$tmp/lib.c"
"$mingw" -shared -o "$tmp/same.dll" "$tmp/lib.c"

fail=0
set +e
out=$(bash "$here/check_exports.sh" "$tmp/lib.so" "$tmp/plant.dll" 2>&1)
rc=$?
set -e
if [ "$rc" != 1 ] || ! grep -q "only in lib.so: linux_only_name" <<<"$out" ||
   ! grep -q "only in plant.dll: windows_only_name" <<<"$out" || grep -q shared_name <<<"$out"; then
  echo "planted difference not reported as expected (exit $rc):"
  echo "$out"
  fail=1
fi
set +e
out=$(bash "$here/check_exports.sh" "$tmp/lib.so" "$tmp/same.dll" 2>&1)
rc=$?
set -e
if [ "$rc" != 0 ]; then
  echo "equal export sets reported as different (exit $rc):"
  echo "$out"
  fail=1
fi
set +e
out=$(bash "$here/check_exports.sh" --skip-missing "$tmp/lib.so" "$tmp/none.dll" 2>&1)
rc=$?
set -e
if [ "$rc" != 77 ]; then
  echo "a missing DLL with --skip-missing gave exit $rc, not 77: $out"
  fail=1
fi
[ "$fail" = 0 ] && echo "check_exports.sh: planted difference found, equal sets passed, missing DLL skipped"
exit "$fail"
