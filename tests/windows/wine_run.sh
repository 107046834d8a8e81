#!/usr/bin/env bash
# wine_run.sh PREFIX PROGRAM [ARGS...] - runs a Windows test program under
# Wine in the private prefix PREFIX (a directory in the build tree), never
# in ~/.wine. CTest uses it as the cross build's emulator.
#
# VELORN_WINE_DLL_DIRS: Linux paths of the directories holding the DLLs
# the program loads (':' between them).
#
# The prefix is made on first use (wineboot -i, without the Mono and Gecko
# installers and their dialogs); concurrent first runs wait for the one
# making it. Wine's own messages are off (WINEDEBUG=-all). The Unix
# environment, and so VELORN_* settings, reaches the program unchanged.
# The exit status is the program's.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: wine_run.sh PREFIX PROGRAM [ARGS...]" >&2; exit 2; }
prefix=$1
shift

export WINEPREFIX=$prefix
export WINEDEBUG=${VELORN_WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# No display: Wine must not try to open windows or a desktop.
unset DISPLAY WAYLAND_DISPLAY
export WINEARCH=win32

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    rm -rf "$prefix"
    wineboot -i >"$prefix.boot.log" 2>&1 || { cat "$prefix.boot.log" >&2; exit 1; }
    # wineboot returns before the registry files are written out.
    wineserver -w
  fi
  exec 9>&-
fi

# DLLs the program needs from the build tree: VELORN_WINE_DLL_DIRS names
# their directories (':' between them); Wine searches WINEPATH.
if [ -n "${VELORN_WINE_DLL_DIRS:-}" ]; then
  winepath=""
  IFS=: read -r -a dll_dirs <<<"$VELORN_WINE_DLL_DIRS"
  for d in "${dll_dirs[@]}"; do
    [ -n "$d" ] && winepath+="${winepath:+;}Z:${d//\//\\}"
  done
  export WINEPATH="$winepath${WINEPATH:+;$WINEPATH}"
fi

exec wine "$@"
