#!/usr/bin/env bash
# gen_bulk.sh - writes LDIF for a large generated set under ou=Bulk, for
# benchmarks and searches that need many entries.
#
#   gen_bulk.sh [COUNT] [BASE_DN] > bulk.ldif      (defaults: 10000, dc=example,dc=com)
#
# Entries are uid=b000001 ... uid=bNNNNNN,ou=Bulk,<base>, inetOrgPerson +
# posixAccount, with values that make result sizes predictable:
#   sn cycles through 20 names       -> (sn=Smith) matches COUNT/20
#   departmentNumber = i % 100       -> each value matches COUNT/100
#   uidNumber = 100000 + i           -> an ordered, unique sort key
#   cn = "<givenName> <sn> <NNNNNN>" -> unique
# No entry carries a password. One awk program writes everything: a shell
# loop would take minutes for this many entries.
set -euo pipefail

count=${1:-10000}
base=${2:-dc=example,dc=com}
case $count in
  ''|*[!0-9]*) echo "gen_bulk.sh: COUNT must be a number, got '$count'" >&2; exit 2 ;;
esac
if [ "$count" -lt 1 ] || [ "$count" -gt 999999 ]; then
  echo "gen_bulk.sh: COUNT must be between 1 and 999999" >&2
  exit 2
fi

exec awk -v count="$count" -v base="$base" 'BEGIN {
  ns = split("Smith Johnson Williams Brown Jones Garcia Miller Davis Rodriguez Martinez " \
             "Hernandez Lopez Gonzalez Wilson Anderson Thomas Taylor Moore Jackson Martin", sn, " ")
  ng = split("James Mary Robert Patricia John Jennifer Michael Linda David Elizabeth " \
             "William Barbara Richard Susan Joseph Jessica Thomas Sarah Charles Karen " \
             "Daniel Nancy Matthew Lisa Anthony", gn, " ")
  printf "dn: ou=Bulk,%s\nobjectClass: top\nobjectClass: organizationalUnit\nou: Bulk\n" \
         "description: %d generated entries\n\n", base, count
  for (i = 1; i <= count; i++) {
    id = sprintf("%06d", i)
    s = sn[(i - 1) % ns + 1]
    g = gn[(i - 1) % ng + 1]
    printf "dn: uid=b%s,ou=Bulk,%s\n", id, base
    printf "objectClass: top\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\n"
    printf "uid: b%s\ncn: %s %s %s\nsn: %s\ngivenName: %s\n", id, g, s, id, s, g
    printf "mail: b%s@bulk.example.com\ntelephoneNumber: +1 555 %s\n", id, id
    printf "departmentNumber: %d\nemployeeNumber: %d\n", i % 100, i
    printf "description: Bulk entry %d of %d\n", i, count
    printf "uidNumber: %d\ngidNumber: %d\nhomeDirectory: /home/bulk/b%s\n\n", 100000 + i, 20000 + i % 100, id
  }
}'
