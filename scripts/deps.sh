#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and
# non-interactive; does nothing when everything is present already.
set -euo pipefail

PKGS=(build-essential cmake pkg-config googletest libgtest-dev libgmock-dev
      libbenchmark-dev clang-14 libclang-rt-14-dev libssl-dev
      slapd libsasl2-modules openssl dnsmasq-base
      libsasl2-dev libsasl2-modules-gssapi-mit libkrb5-dev krb5-kdc krb5-admin-server
      ldap-utils
      softhsm2 libengine-pkcs11-openssl libp11-kit-dev)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another installer may hold the package lock for a while: wait for it.
lock_wait=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock_wait[@]}" update -q
# slapd's own service must not start; the tests run private instances.
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get "${lock_wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
