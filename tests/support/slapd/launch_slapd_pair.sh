#!/usr/bin/env bash
# launch_slapd_pair.sh - starts two private directory servers that refer to
# each other, for the referral tests.
#
#   launch_slapd_pair.sh [--bulk-count N] [--owner-pid PID] [--log-level LEVEL]
#
# Both ports are picked first, since the referral objects name them.
# Instance 1 holds the sample data and these referral objects:
#   ou=remote                 -> instance 2, ou=remote (a subtree there)
#   ou=loop,ou=referrals      -> instance 2, ou=loop, which refers back here
#   ou=multi,ou=referrals     -> first a closed port (127.0.0.1:1), then
#                                instance 2, ou=remote
#   ou=Bulk,ou=bulkref        -> instance 2, ou=Bulk (--bulk-count entries)
# Instance 2 holds dc=example,dc=com with ou=remote (uid=remote01..05,
# password pw-remoteNN, ou=deeper, cn=deep entry), the loop referral, and a
# default referral back to instance 1 for DNs outside its suffix. Both log
# at "stats" by default, so each BIND and ABANDON shows in DIR/slapd.log.
#
# On success prints VELORN_PAIR_ONE_ENV=<facts file> and
# VELORN_PAIR_TWO_ENV=<facts file>; stop each with stop_slapd.sh DIR.
set -euo pipefail
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
host=127.0.0.1
base_dn="dc=example,dc=com"
bulk=0
owner=""
log_level=stats
die() { echo "launch_slapd_pair.sh: $*" >&2; exit 1; }
while [ $# -gt 0 ]; do
  case $1 in
    --bulk-count) [ $# -ge 2 ] || die "--bulk-count needs a value"; bulk=$2; shift 2 ;;
    --owner-pid) [ $# -ge 2 ] || die "--owner-pid needs a value"; owner=$2; shift 2 ;;
    --log-level) [ $# -ge 2 ] || die "--log-level needs a value"; log_level=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
case $bulk in ''|*[!0-9]*) die "--bulk-count must be a number" ;; esac
case $owner in *[!0-9]*) die "--owner-pid must be a process id" ;; esac

port_in_use() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]
  else
    { exec 4<>"/dev/tcp/$host/$1"; } 2>/dev/null && { exec 4<&- 4>&-; return 0; }
    return 1
  fi
}
free_port() { # avoid
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    if [ "$p" != "$1" ] && ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/velorn-slapd-pair.XXXXXX")
dir_one=""
dir_two=""
cleanup() {
  local rc=$?
  rm -rf -- "$work"
  if [ "$rc" -ne 0 ]; then
    [ -z "$dir_one" ] || "$here/stop_slapd.sh" "$dir_one" >/dev/null 2>&1 || true
    [ -z "$dir_two" ] || "$here/stop_slapd.sh" "$dir_two" >/dev/null 2>&1 || true
  fi
  exit "$rc"
}
trap cleanup EXIT

render_one() { # p2 -> the referral objects of instance 1
  cat <<EOF
dn: ou=remote,$base_dn
objectClass: referral
objectClass: extensibleObject
ou: remote
ref: ldap://$host:$1/ou=remote,$base_dn

dn: ou=referrals,$base_dn
objectClass: organizationalUnit
ou: referrals

dn: ou=loop,ou=referrals,$base_dn
objectClass: referral
objectClass: extensibleObject
ou: loop
ref: ldap://$host:$1/ou=loop,$base_dn

dn: ou=multi,ou=referrals,$base_dn
objectClass: referral
objectClass: extensibleObject
ou: multi
ref: ldap://$host:1/ou=remote,$base_dn
ref: ldap://$host:$1/ou=remote,$base_dn

dn: ou=bulkref,$base_dn
objectClass: organizationalUnit
ou: bulkref

dn: ou=Bulk,ou=bulkref,$base_dn
objectClass: referral
objectClass: extensibleObject
ou: Bulk
ref: ldap://$host:$1/ou=Bulk,$base_dn
EOF
}

render_two() { # p1 -> the data of instance 2
  cat <<EOF
dn: $base_dn
objectClass: dcObject
objectClass: organization
dc: example
o: Example (instance 2)

dn: ou=remote,$base_dn
objectClass: organizationalUnit
ou: remote
EOF
  for i in 01 02 03 04 05; do
    cat <<EOF

dn: uid=remote$i,ou=remote,$base_dn
objectClass: inetOrgPerson
uid: remote$i
cn: Remote $i
sn: Remote
userPassword: pw-remote$i
EOF
  done
  cat <<EOF

dn: ou=deeper,ou=remote,$base_dn
objectClass: organizationalUnit
ou: deeper

dn: cn=deep entry,ou=deeper,ou=remote,$base_dn
objectClass: organizationalRole
cn: deep entry

dn: ou=loop,$base_dn
objectClass: referral
objectClass: extensibleObject
ou: loop
ref: ldap://$host:$1/ou=loop,ou=referrals,$base_dn
EOF
}

dir_of() { sed -n "s/^VELORN_SLAPD_DIR='\(.*\)'$/\1/p"; }

common=(--log-level "$log_level")
[ -z "$owner" ] || common+=(--owner-pid "$owner")
for attempt in 1 2 3; do
  p1=$(free_port "") || die "no free port found"
  p2=$(free_port "$p1") || die "no free port found"
  render_one "$p2" >"$work/one.ldif"
  render_two "$p1" >"$work/two.ldif"
  two_args=(--port "$p2" --data "$work/two.ldif" --default-referral "ldap://$host:$p1/" "${common[@]}")
  [ "$bulk" -eq 0 ] || two_args+=(--bulk-count "$bulk")
  if ! out_two=$("$here/launch_slapd.sh" "${two_args[@]}" 2>"$work/two.err"); then
    echo "launch_slapd_pair.sh: attempt $attempt, instance 2 on $p2: $(tail -n 3 "$work/two.err")" >&2
    continue
  fi
  dir_two=$(printf '%s\n' "$out_two" | dir_of)
  if ! out_one=$("$here/launch_slapd.sh" --port "$p1" --extra-ldif "$work/one.ldif" "${common[@]}" 2>"$work/one.err"); then
    echo "launch_slapd_pair.sh: attempt $attempt, instance 1 on $p1: $(tail -n 3 "$work/one.err")" >&2
    "$here/stop_slapd.sh" "$dir_two" >/dev/null 2>&1 || true
    dir_two=""
    continue
  fi
  dir_one=$(printf '%s\n' "$out_one" | dir_of)
  echo "VELORN_PAIR_ONE_ENV=$dir_one/slapd.env"
  echo "VELORN_PAIR_TWO_ENV=$dir_two/slapd.env"
  exit 0
done
die "the pair did not start after 3 attempts"
