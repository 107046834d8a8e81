#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts a private directory
# server with the sample data, searches it through the command-line client
# (entries printed as LDIF), and stops the server again.
#   scripts/demo.sh [filter [attribute...]]   default: all people, cn mail uid
# Standard output carries only the LDIF (bash scripts/demo.sh > out.ldif
# gives a clean file); package installation and the build report on standard
# error, and the build's full output goes to build-demo.log next to the
# build directory. The tool stays in build-demo/tools/velorn-ldap.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${VELORN_BUILD_DIR:-$src/build-demo}
bash "$src/scripts/deps.sh" >&2
echo "# building in $out (output in $out.log)" >&2
bash "$src/scripts/build.sh" "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_TESTS=OFF >"$out.log" 2>&1 ||
  { tail -n 30 "$out.log" >&2; exit 1; }

facts=$(mktemp)
trap 'rm -f "$facts"' EXIT
bash "$src/tests/support/slapd/launch_slapd.sh" >"$facts"
# shellcheck disable=SC1090
source "$facts"
trap 'bash "$src/tests/support/slapd/stop_slapd.sh" "$VELORN_SLAPD_DIR" >/dev/null 2>&1; rm -f "$facts"' EXIT
echo "# private directory server on $VELORN_SLAPD_URI (stopped when this command ends)" >&2

if [ $# -eq 0 ]; then
  set -- "(objectClass=inetOrgPerson)" cn mail uid
fi
"$out/tools/velorn-ldap" search -h "$VELORN_SLAPD_HOST" -p "$VELORN_SLAPD_PORT" \
  -D "$VELORN_SLAPD_ADMIN_DN" -y "$VELORN_SLAPD_ADMIN_PW_FILE" \
  -b "ou=People,$VELORN_SLAPD_BASE_DN" -s sub "$@"
