#!/usr/bin/env bash
# Installs what the Windows cross build and its Wine test run need: the
# 32-bit mingw-w64 compilers (posix thread model) and 32-bit Wine.
# Idempotent and non-interactive; does nothing when everything is present.
set -euo pipefail

PKGS=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine wine32:i386)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in "${PKGS[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
lock_wait=(-o DPkg::Lock::Timeout=600)
# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "adding the i386 architecture for wine32"
  $SUDO dpkg --add-architecture i386
fi
echo "installing: ${missing[*]}"
$SUDO apt-get "${lock_wait[@]}" update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
