#!/usr/bin/env bash
# launch_kdc.sh DIR [SERVICE_HOST] - starts a private MIT Kerberos KDC for
# the tests, with everything it owns in DIR (which must be empty or absent).
#
# Realm VELORN.TEST on a free loopback port. Principals:
#   sasl1       with a per-run password (DIR/sasl1.pw)
#   keyuser     with a random key, in the client key table DIR/client.keytab
#   ldap/HOST   the directory service (SERVICE_HOST, default localhost), in
#               the server key table DIR/server.keytab
# DIR/krb5.conf names only this KDC (no DNS lookups), so the system's
# Kerberos configuration is never read by a process that points
# KRB5_CONFIG at it. The facts go to DIR/kdc.env and stdout. Stop the KDC
# with: kill "$(cat DIR/krb5kdc.pid)". Runs as an ordinary user too.
set -euo pipefail
umask 077
die() { echo "launch_kdc.sh: $*" >&2; exit 1; }
[ $# -ge 1 ] || die "usage: launch_kdc.sh DIR [SERVICE_HOST]"
dir=$1
svc_host=${2:-localhost}
realm=VELORN.TEST
tool() { PATH="$PATH:/usr/sbin:/sbin" command -v "$1" 2>/dev/null || die "$1 is not installed (Debian: krb5-kdc krb5-admin-server)"; }
kdb5_util=$(tool kdb5_util)
kadmin_local=$(tool kadmin.local)
krb5kdc=$(tool krb5kdc)
if [ -e "$dir" ]; then
  [ -d "$dir" ] && [ -z "$(ls -A "$dir")" ] || die "$dir is not an empty directory"
else
  mkdir -p "$dir"
fi
dir=$(cd "$dir" && pwd)
case $dir in *[\'\"\ \\$'\t'$'\n']*) die "instance path must not contain quotes, spaces or backslashes" ;; esac
gen_password() { head -c 18 /dev/urandom | base64 | tr '+/' '-_'; }

# The configuration names the KDC's port: written again for every attempt.
write_conf() {
cat >"$dir/krb5.conf" <<CONF
[libdefaults]
    default_realm = $realm
    dns_lookup_kdc = false
    dns_lookup_realm = false
    rdns = false
    udp_preference_limit = 1
    default_ccache_name = FILE:$dir/default.ccache
[realms]
    $realm = {
        kdc = 127.0.0.1:$port
    }
[domain_realm]
    localhost = $realm
    127.0.0.1 = $realm
CONF
cat >"$dir/kdc.conf" <<CONF
[kdcdefaults]
    kdc_listen = 127.0.0.1:$port
    kdc_tcp_listen = 127.0.0.1:$port
[realms]
    $realm = {
        database_name = $dir/principal
        key_stash_file = $dir/stash
        acl_file = $dir/kadm5.acl
        kdc_listen = 127.0.0.1:$port
        kdc_tcp_listen = 127.0.0.1:$port
    }
[logging]
    kdc = FILE:$dir/kdc.log
CONF
}
: >"$dir/kadm5.acl"
port=0
write_conf
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
# Secrets go to the tools on standard input, never on a command line.
master=$(gen_password)
printf '%s\n%s\n' "$master" "$master" | "$kdb5_util" -r "$realm" create -s >"$dir/setup.log" 2>&1 ||
  { cat "$dir/setup.log" >&2; die "kdb5_util failed"; }
printf '%s' "$(gen_password)" >"$dir/sasl1.pw"
kadm() { "$kadmin_local" -r "$realm" -q "$1" >>"$dir/setup.log" 2>&1 </dev/null || { cat "$dir/setup.log" >&2; die "kadmin.local: $1"; }; }
pw=$(cat "$dir/sasl1.pw")
printf '%s\n%s\n' "$pw" "$pw" | "$kadmin_local" -r "$realm" -q "addprinc sasl1" >>"$dir/setup.log" 2>&1 ||
  { cat "$dir/setup.log" >&2; die "kadmin.local: addprinc sasl1"; }
unset pw master
kadm "addprinc -randkey keyuser"
kadm "ktadd -k $dir/client.keytab keyuser"
kadm "addprinc -randkey ldap/$svc_host"
kadm "ktadd -k $dir/server.keytab ldap/$svc_host"
# A free port below the ephemeral range (an ephemeral port in use by a
# client does not answer a probe, yet cannot be bound); a port taken
# between the probe and the bind makes krb5kdc exit, and another is tried.
started=0
for attempt in 1 2 3 4 5; do
  port=""
  for _ in $(seq 1 50); do
    p=$((12000 + RANDOM % 8000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
  done
  [ -n "$port" ] || die "no free port"
  write_conf
  "$krb5kdc" -n -r "$realm" -P "$dir/krb5kdc.pid" >>"$dir/kdc.log" 2>&1 </dev/null &
  spawn=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then started=1; break; fi
    kill -0 "$spawn" 2>/dev/null || break
    sleep 0.05
  done
  [ "$started" -eq 1 ] && break
  kill "$spawn" 2>/dev/null || true
  wait "$spawn" 2>/dev/null || true
done
[ "$started" -eq 1 ] || { tail -n 20 "$dir/kdc.log" >&2; die "krb5kdc did not start after 5 attempts"; }
echo "$spawn" >"$dir/krb5kdc.pid"
cat >"$dir/kdc.env" <<FACTS
VELORN_KDC_DIR='$dir'
VELORN_KDC_REALM='$realm'
VELORN_KDC_PORT='$port'
VELORN_KDC_PID='$spawn'
VELORN_KDC_KRB5_CONFIG='$dir/krb5.conf'
VELORN_KDC_PROFILE='$dir/kdc.conf'
VELORN_KDC_USER='sasl1'
VELORN_KDC_USER_PW_FILE='$dir/sasl1.pw'
VELORN_KDC_KEY_USER='keyuser'
VELORN_KDC_CLIENT_KEYTAB='$dir/client.keytab'
VELORN_KDC_SERVER_KEYTAB='$dir/server.keytab'
VELORN_KDC_SERVICE='ldap/$svc_host'
FACTS
chmod 644 "$dir/kdc.env"
cat "$dir/kdc.env"
