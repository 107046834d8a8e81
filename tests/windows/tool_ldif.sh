#!/usr/bin/env bash
# tool_ldif.sh LINUX_TOOL WINDOWS_TOOL - velorn-ldap built for Windows, run
# under Wine, prints the same bytes as the Linux build for the same
# searches of a private slapd (started here on the Linux side, stopped at
# the end): LDIF with folded lines, base64 values (a JPEG photo, UTF-8
# names), attribute names only, sorting, paging, -LLL, JSON lines and a
# search that fails with a referral or an error (exit status and standard
# error compared too).
#
# WINDOWS_TOOL is velorn-ldap.exe with its DLLs beside it (an installed
# prefix's bin directory). Wine runs in WINEPREFIX when it is set, else in
# a private prefix made for this run; WINEDEBUG=-all. Exit 0 when every
# output matches, 1 on a difference (shown as a diff), 77 when wine is
# missing, 2 on a set-up failure.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 LINUX_TOOL WINDOWS_TOOL" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/../.." && pwd)
linux_tool=$1
win_tool=$2
if ! command -v wine >/dev/null 2>&1; then
  echo "skipped: wine not found"
  exit 77
fi
for f in "$linux_tool" "$win_tool"; do
  [ -f "$f" ] || { echo "$0: no such program: $f" >&2; exit 2; }
done

tmp=$(mktemp -d)
facts=$tmp/slapd.env
cleanup() {
  if [ -n "${VELORN_SLAPD_DIR:-}" ]; then
    bash "$src/tests/support/slapd/stop_slapd.sh" "$VELORN_SLAPD_DIR" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$tmp/wineprefix
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >"$tmp/wineboot.log" 2>&1 || { cat "$tmp/wineboot.log" >&2; exit 2; }
fi

bash "$src/tests/support/slapd/launch_slapd.sh" --owner-pid $$ >"$facts" || { echo "$0: slapd did not start" >&2; exit 2; }
# shellcheck disable=SC1090
source "$facts"

# Wine sees the password file through its Z: drive, under the same path.
pwfile=$VELORN_SLAPD_ADMIN_PW_FILE
base=$VELORN_SLAPD_BASE_DN
conn=(-h "$VELORN_SLAPD_HOST" -p "$VELORN_SLAPD_PORT" -D "$VELORN_SLAPD_ADMIN_DN" -y "$pwfile")

# One search per line: its name, then its arguments after "search".
cases=(
  "people|-b ou=People,$base (objectClass=inetOrgPerson) cn mail uid"
  "everything|-b $base"
  "names-only|-A -b $base (objectClass=*)"
  "sorted|-S sn -S cn -b $base (sn=*) sn cn"
  "paged|-E pr=2/noprompt -b $base (objectClass=*) dn"
  "lll|-LLL -b ou=People,$base (uid=*) uid"
  "json|--json -b $base (objectClass=*)"
  "no-such-base|-b ou=Nowhere,$base (objectClass=*)"
  "bad-filter|-b $base (cn=x"
)

fail=0
for c in "${cases[@]}"; do
  name=${c%%|*}
  read -r -a args <<<"${c#*|}"
  set +e
  "$linux_tool" search "${conn[@]}" "${args[@]}" >"$tmp/$name.linux.out" 2>"$tmp/$name.linux.err"
  lrc=$?
  wine "$win_tool" search "${conn[@]}" "${args[@]}" >"$tmp/$name.win.out" 2>"$tmp/$name.win.err"
  wrc=$?
  set -e
  if [ "$lrc" != "$wrc" ] || ! cmp -s "$tmp/$name.linux.out" "$tmp/$name.win.out" ||
     ! cmp -s "$tmp/$name.linux.err" "$tmp/$name.win.err"; then
    echo "== $name: differs (exit $lrc on Linux, $wrc under Wine)"
    diff -u "$tmp/$name.linux.out" "$tmp/$name.win.out" | head -40 || true
    diff -u "$tmp/$name.linux.err" "$tmp/$name.win.err" | head -20 || true
    fail=1
  else
    echo "== $name: same $(wc -c <"$tmp/$name.linux.out") octets, exit $lrc"
  fi
  if [ "$lrc" = 0 ] && [ ! -s "$tmp/$name.linux.out" ]; then
    echo "== $name: printed nothing"
    fail=1
  fi
done
exit "$fail"
