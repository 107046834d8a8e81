#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds with ASan+UBSan and
# -Werror and runs every test; then builds with TSan and runs the
# concurrency tests; then smoke-runs each fuzz target under libFuzzer;
# then installs into a scratch prefix and builds a C program against it;
# finally cross-builds for 32-bit Windows (-Werror) and runs the Windows
# tests under Wine. Exits non-zero on any failure.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${VELORN_TEST_DIR:-$src/build-test}
mkdir -p "$out"
fuzz_seconds=${VELORN_FUZZ_SECONDS:-30}

bash "$src/scripts/deps.sh"
# The Windows cross build and Wine, for the last stage.
bash "$src/scripts/deps-windows.sh"

echo "== ASan+UBSan build and tests"
bash "$src/scripts/build.sh" "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DVELORN_SANITIZE=ON -DVELORN_WERROR=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$out/asan" --output-on-failure -j2 --timeout 600

echo "== TSan build and concurrency tests"
bash "$src/scripts/build.sh" "$out/tsan" -DCMAKE_BUILD_TYPE=Debug -DVELORN_TSAN=ON -DVELORN_WERROR=ON
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$out/tsan" --output-on-failure -L 'threads|stress' --timeout 600

echo "== fuzz smoke runs (${fuzz_seconds}s each)"
bash "$src/scripts/build.sh" "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_FUZZ=ON -DVELORN_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
# The targets run side by side, fuzz_jobs at a time; each gets its own
# working corpus and log, and any failure shows its log's tail.
fuzz_jobs=${VELORN_FUZZ_JOBS:-4}
run_fuzz() {
  local bin=$1 name work
  name=$(basename "$bin")
  work="$out/fuzz/work-$name"
  rm -rf "$work"; mkdir -p "$work"
  if "$bin" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$work" "$src/tests/fuzz/corpus/$name" \
       >"$out/fuzz/$name.log" 2>&1; then
    echo "-- $name: $(grep -E '^(Done|#[0-9]+ +DONE)' "$out/fuzz/$name.log" | tail -1)"
  else
    echo "-- $name FAILED"; tail -50 "$out/fuzz/$name.log"; return 1
  fi
}
export -f run_fuzz
export out src fuzz_seconds
fuzz_bins=()
for bin in "$out"/fuzz/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] && fuzz_bins+=("$bin")
done
printf '%s\n' "${fuzz_bins[@]}" | xargs -P "$fuzz_jobs" -I{} bash -c 'run_fuzz "$1"' _ {}

echo "== install and link a C program"
bash "$src/tests/install/check_install.sh" "$out" "$out/prefix"

echo "== Windows build and tests under Wine"
win_start=$(date +%s)
win="$out/windows"
bash "$src/scripts/build.sh" "$win" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-mingw32.cmake" -DVELORN_WERROR=ON
win_built=$(date +%s)
# Each test is a whole binary in one Wine process; more than a few Wine
# processes at once only wait on each other in the one wineserver.
wine_jobs=${VELORN_WINE_JOBS:-4}
ctest --test-dir "$win" --output-on-failure -j"$wine_jobs" --timeout 900
# The DLLs export exactly what the Linux libraries export (the install
# check's plain build, without sanitizers).
for pair in libvelornldap:libraries libvelornldapdbg:platform/debug libzepldapiconv:platform/iconv; do
  lib=${pair%%:*}
  bash "$src/tests/windows/check_exports.sh" "$out/prefix/lib/$lib.so" "$win/${pair#*:}/$lib.dll"
done
# The Windows tool, installed with its DLLs beside it, prints the same
# LDIF as the Linux tool.
cmake --install "$win" --prefix "$win/install" >"$win.install.log"
bash "$src/tests/windows/tool_ldif.sh" "$out/prefix/bin/velorn-ldap" "$win/install/bin/velorn-ldap.exe"
win_end=$(date +%s)
echo "-- Windows stage: build $((win_built - win_start)) s, tests $((win_end - win_built)) s"
echo "== all tests passed"
