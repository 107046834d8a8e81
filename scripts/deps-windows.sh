#!/usr/bin/env bash
# deps-windows.sh - installs what the 32-bit Windows build and its Wine runs
# need: the mingw-w64 i686 compilers (posix thread model) and 32-bit Wine.
# Idempotent and non-interactive; does nothing when everything is present.
# scripts/deps.sh may call it; scripts/build-windows.sh does.
set -euo pipefail

PKGS=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine32 wine)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
lock_wait=(-o DPkg::Lock::Timeout=600)

missing=()
for p in "${PKGS[@]}"; do
  # wine32 is an i386 package: its status is kept under its architecture.
  q=$p
  [ "$p" = wine32 ] && q=wine32:i386
  dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$SUDO apt-get "${lock_wait[@]}" update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${lock_wait[@]}" install -y -q --no-install-recommends \
  "${missing[@]/wine32/wine32:i386}"
