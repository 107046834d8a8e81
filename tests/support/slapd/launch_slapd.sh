#!/usr/bin/env bash
# launch_slapd.sh - starts a private directory server (slapd) for the tests.
#
#   launch_slapd.sh [--dir DIR] [--bulk] [--bulk-count N] [--owner-pid PID]
#                   [--log-level LEVEL] [--tls] [--sasl] [--extras] [--port P]
#                   [--data FILE] [--extra-ldif FILE] [--default-referral URL]
#
# Everything the instance owns lives in one directory (a fresh mktemp
# directory unless --dir names an empty or missing one): slapd.conf, the mdb
# database, the rendered sample data, the password files, the pid file, the
# log and the facts file slapd.env. The server listens on a free loopback port
# picked at random from 20000-31999; it never touches the system instance,
# /etc/ldap/slapd.d, or ports 389/636.
#
# Passwords are per run: VELORN_SLAPD_ADMIN_PW and VELORN_SLAPD_USER_PW may
# supply them, otherwise they are generated. They are written only to
# admin.pw and user.pw (mode 0600) in the instance directory; slapd.conf and
# the database hold {SSHA} hashes. No password is passed on a command line or
# printed.
#
# On success the facts file is printed to stdout and the script exits 0; the
# server keeps running until stop_slapd.sh DIR. With --owner-pid, a watcher
# stops the instance once that process is gone, so a crashed test binary does
# not leave a server behind. On any failure everything started so far is
# stopped and the directory is removed.
#
# --tls makes certificates in DIR/tls (a CA, a server certificate for
# localhost, 127.0.0.1 and ::1, a client certificate whose subject EXTERNAL
# maps to uid=tlsuser, an unrelated CA, PKCS#12 and PEM stores, a stash file)
# and adds an ldaps:// listener on a second free port; see the TLS facts.
#
# --bulk loads gen_bulk.sh's 10,000 entries under ou=Bulk (--bulk-count N for
# another number). --log-level is slapd's -d value (default "stats": one line
# per operation in DIR/slapd.log; 0 for silence in benchmarks).
#
# --sasl adds SASL binds: sasl-host localhost, SASL names mapped to
# ou=SASL entries, and the user uid=sasl1 whose password (per run, in
# sasl.pw) is stored in clear, as DIGEST-MD5, CRAM-MD5 and SCRAM need it;
# its description ("seen by sasl1 only") only it may read.
#
# --extras adds the server-side sort/VLV overlay, "authz-policy to" and
# data/extras.ldif (proxy accounts under ou=Extras and the referral object
# ou=Elsewhere); the shared test instance goes without them.
#
# For a referral pair (launch_slapd_pair.sh): --port P listens on P (no
# other port is tried), --data FILE loads FILE instead of the sample data,
# --extra-ldif FILE loads FILE after it, --default-referral URL makes the
# server refer DNs outside its suffix to URL.
set -euo pipefail
umask 077

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
base_dn="dc=example,dc=com"
admin_dn="cn=admin,$base_dn"
user_dn="uid=hashed,ou=People,$base_dn"
host=127.0.0.1

dir=""
bulk=0
sasl=0
owner=""
log_level=stats
extras=0
fixed_port=""
data_file="$here/data/sample.ldif"
extra_ldif=""
default_referral=""
start_timeout=${VELORN_SLAPD_START_TIMEOUT:-20}
tls=0

die() { echo "launch_slapd.sh: $*" >&2; exit 1; }

while [ $# -gt 0 ]; do
  case $1 in
    --tls) tls=1; shift ;;
    --dir) [ $# -ge 2 ] || die "--dir needs a value"; dir=$2; shift 2 ;;
    --bulk) bulk=10000; shift ;;
    --bulk-count) [ $# -ge 2 ] || die "--bulk-count needs a value"; bulk=$2; shift 2 ;;
    --owner-pid) [ $# -ge 2 ] || die "--owner-pid needs a value"; owner=$2; shift 2 ;;
    --log-level) [ $# -ge 2 ] || die "--log-level needs a value"; log_level=$2; shift 2 ;;
    --sasl) sasl=1; shift ;;
    --extras) extras=1; shift ;;
    --port) [ $# -ge 2 ] || die "--port needs a value"; fixed_port=$2; shift 2 ;;
    --data) [ $# -ge 2 ] || die "--data needs a value"; data_file=$2; shift 2 ;;
    --extra-ldif) [ $# -ge 2 ] || die "--extra-ldif needs a value"; extra_ldif=$2; shift 2 ;;
    --default-referral) [ $# -ge 2 ] || die "--default-referral needs a value"; default_referral=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
case $bulk in ''|*[!0-9]*) die "--bulk-count must be a number" ;; esac
case $owner in *[!0-9]*) die "--owner-pid must be a process id" ;; esac
case $log_level in ''|*[!0-9a-zA-Z,-]*) die "--log-level must be a slapd debug level" ;; esac
case $fixed_port in *[!0-9]*) die "--port must be a number" ;; esac
[ -r "$data_file" ] || die "--data $data_file is not readable"
[ -z "$extra_ldif" ] || [ -r "$extra_ldif" ] || die "--extra-ldif $extra_ldif is not readable"
case $default_referral in *[!A-Za-z0-9:/.=,_-]*) die "--default-referral must be a plain LDAP URL" ;; esac
case $start_timeout in ''|*[!0-9]*) die "VELORN_SLAPD_START_TIMEOUT must be a number of seconds" ;; esac

# Debian keeps the server tools in /usr/sbin, which an ordinary user's PATH
# often lacks.
find_tool() {
  local t
  t=$(PATH="$PATH:/usr/sbin:/usr/local/sbin:/sbin" command -v "$1" 2>/dev/null) || return 1
  printf '%s\n' "$t"
}
slapd_bin=$(find_tool slapd) || die "slapd is not installed (Debian: apt-get install --no-install-recommends slapd)"
slapadd_bin=$(find_tool slapadd) || die "slapadd not found next to slapd"
slappasswd_bin=$(find_tool slappasswd) || die "slappasswd not found next to slapd"
schema_dir=/etc/ldap/schema
module_dir=/usr/lib/ldap
for s in core cosine inetorgperson nis; do
  [ -r "$schema_dir/$s.schema" ] || die "schema file $schema_dir/$s.schema is missing"
done
[ -e "$module_dir/back_mdb.so" ] || [ -e "$module_dir/back_mdb.la" ] || die "back_mdb module not found in $module_dir"

# ---- instance directory ------------------------------------------------------
created_dir=0
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/velorn-slapd.XXXXXX")
  created_dir=1
else
  if [ -e "$dir" ]; then
    [ -d "$dir" ] || die "--dir $dir is not a directory"
    [ -z "$(ls -A "$dir")" ] || die "--dir $dir is not empty; refusing to use it"
  else
    mkdir -p "$dir"
  fi
  created_dir=1
  dir=$(cd "$dir" && pwd)
fi
# The facts file quotes values with single quotes, and slapd.conf takes
# paths unquoted: keep both simple by refusing awkward paths.
case $dir in *[\'\"\ \\$'\t'$'\n']*) rmdir "$dir" 2>/dev/null || true; die "instance path '$dir' must not contain quotes, spaces or backslashes" ;; esac
chmod 700 "$dir"
# stop_slapd.sh removes only directories that carry this marker.
echo "velorn private slapd instance" >"$dir/.velorn-slapd"

spawn_pid=""
watcher_pid=""
ready=0
cleanup() {
  local rc=$?
  if [ "$ready" -eq 1 ]; then return; fi
  if [ -n "$spawn_pid" ] && kill -0 "$spawn_pid" 2>/dev/null; then
    kill -TERM "$spawn_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$spawn_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$spawn_pid" 2>/dev/null || true
  fi
  if [ -n "$watcher_pid" ]; then kill -TERM "$watcher_pid" 2>/dev/null || true; fi
  if [ "$created_dir" -eq 1 ] && [ -f "$dir/.velorn-slapd" ]; then
    if [ -s "$dir/slapd.log" ]; then
      echo "launch_slapd.sh: last lines of slapd.log:" >&2
      tail -n 20 "$dir/slapd.log" >&2 || true
    fi
    rm -rf -- "$dir"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- passwords -----------------------------------------------------------------
gen_password() {
  # 24 characters from [A-Za-z0-9_-]; no shell or LDIF metacharacters.
  head -c 18 /dev/urandom | base64 | tr '+/' '-_'
}
write_secret() { # file value
  ( umask 077; printf '%s' "$2" >"$1" )
  chmod 600 "$1"
}
write_secret "$dir/admin.pw" "${VELORN_SLAPD_ADMIN_PW:-$(gen_password)}"
write_secret "$dir/user.pw" "${VELORN_SLAPD_USER_PW:-$(gen_password)}"
[ -s "$dir/admin.pw" ] || die "the admin password must not be empty"
[ -s "$dir/user.pw" ] || die "the user password must not be empty"
admin_hash=$("$slappasswd_bin" -h '{SSHA}' -T "$dir/admin.pw")
user_hash=$("$slappasswd_bin" -h '{SSHA}' -T "$dir/user.pw")

# ---- TLS material (--tls) ---------------------------------------------------------
tls_conf=""
if [ "$tls" -eq 1 ]; then
  command -v openssl >/dev/null 2>&1 || die "--tls needs the openssl command"
  t="$dir/tls"
  mkdir -p "$t"
  ec="-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
  ossl() { openssl "$@" >>"$t/openssl.log" 2>&1 || { cat "$t/openssl.log" >&2; die "openssl $1 failed"; }; }
  # shellcheck disable=SC2086
  ossl req -x509 $ec -keyout "$t/ca.key" -out "$t/ca.pem" -days 30 -subj "/CN=Velorn Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  # shellcheck disable=SC2086
  ossl req -x509 $ec -keyout "$t/other-ca.key" -out "$t/other-ca.pem" -days 30 -subj "/CN=Unrelated CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  leaf() { # name subject eku san
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n%s\n' \
      "$3" "${4:+subjectAltName=$4}" >"$t/$1.ext"
    # shellcheck disable=SC2086
    ossl req -new $ec -keyout "$t/$1.key" -out "$t/$1.csr" -subj "$2"
    ossl x509 -req -in "$t/$1.csr" -CA "$t/ca.pem" -CAkey "$t/ca.key" \
      -set_serial "0x$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')" -days 30 -extfile "$t/$1.ext" -out "$t/$1.pem"
  }
  leaf server "/CN=localhost" serverAuth "DNS:localhost,IP:127.0.0.1,IP:::1"
  leaf client "/O=Example Test/OU=Clients/CN=tlsuser" clientAuth ""
  write_secret "$t/client.p12.pw" "$(gen_password)"
  ossl pkcs12 -export -inkey "$t/client.key" -in "$t/client.pem" -certfile "$t/ca.pem" -name client \
    -passout "file:$t/client.p12.pw" -out "$t/client.p12"
  ossl pkcs12 -export -nokeys -in "$t/ca.pem" -passout "file:$t/client.p12.pw" -out "$t/trust.p12"
  # The stash file: the password on its first line, readable by the owner only.
  { cat "$t/client.p12.pw"; echo; } >"$t/client.sth"
  chmod 600 "$t/client.sth" "$t"/*.key
  chmod 644 "$t/ca.pem" "$t/other-ca.pem" "$t/server.pem" "$t/client.pem"
  tls_conf="TLSCACertificateFile $t/ca.pem
TLSCertificateFile $t/server.pem
TLSCertificateKeyFile $t/server.key
TLSVerifyClient try
TLSCipherSuite NORMAL:-VERS-TLS1.0:-VERS-TLS1.1
authz-regexp \"^cn=([^,]+),ou=clients,o=example test\$\" \"uid=\$1,ou=people,$base_dn\""
fi
ipv6=0
if grep -q '^00000000000000000000000000000001 ' /proc/net/if_inet6 2>/dev/null; then ipv6=1; fi

# ---- configuration ---------------------------------------------------------------
mkdir -p "$dir/db"
conf="$dir/slapd.conf"
cat >"$conf" <<EOF
# Private test instance written by launch_slapd.sh; removed by stop_slapd.sh.
include $schema_dir/core.schema
include $schema_dir/cosine.schema
include $schema_dir/inetorgperson.schema
include $schema_dir/nis.schema

pidfile $dir/slapd.pid
argsfile $dir/slapd.args
modulepath $module_dir
moduleload back_mdb

# The default of 500 would cut non-root searches of the bulk set.
sizelimit unlimited
# One tool thread loads faster than several on mdb.
tool-threads 1
${default_referral:+referral $default_referral}

# TLS (--tls only; StartTLS needs no extra port).
$tls_conf

access to dn.base="" by * read
access to dn.base="cn=Subschema" by * read

database mdb
suffix "$base_dn"
rootdn "$admin_dn"
rootpw $admin_hash
directory $dir/db
# The default 10 MiB map is too small for the bulk set; the file is sparse.
maxsize 1073741824
dbnosync
index objectClass eq
index uid,mail,cn,givenName eq
index sn eq,sub
index member eq
index employeeNumber,departmentNumber,uidNumber eq
access to attrs=userPassword by self write by anonymous auth by * none
access to * by self write by users read by anonymous read
# Overlays (sort/VLV, password policy, ...) go after this line.
EOF
if [ "$extras" -eq 1 ]; then
  [ -e "$module_dir/sssvlv.so" ] || [ -e "$module_dir/sssvlv.la" ] || die "sssvlv module not found in $module_dir"
  # authz-policy and moduleload are global directives: they go in front.
  # A u: identity (proxied authorization) reaches slapd as uid=NAME,cn=auth.
  { printf 'authz-policy to\nauthz-regexp "^uid=([^,]+),cn=auth$" "uid=$1,ou=Extras,%s"\n' "$base_dn"
    printf 'modulepath %s\nmoduleload sssvlv\n' "$module_dir"; cat "$conf"; printf 'overlay sssvlv\n'; } >"$conf.tmp"
  mv "$conf.tmp" "$conf"
fi
chmod 600 "$conf"

# ---- SASL ------------------------------------------------------------------------
if [ "$sasl" -eq 1 ]; then
  write_secret "$dir/sasl.pw" "${VELORN_SLAPD_SASL_PW:-$(gen_password)}"
  # Global directives: before the database section.
  sed -i '/^database mdb$/i \
sasl-host localhost\
authz-regexp "^uid=([^,]+)(,cn=[^,]+)*,cn=auth$" "uid=$1,ou=SASL,'"$base_dn"'"\
' "$conf"
  # A SASL user's description is for its own eyes: a search shows whom the
  # bind made the session.
  sed -i '/^access to attrs=userPassword /i \
access to dn.subtree="ou=SASL,'"$base_dn"'" attrs=description by self read by * none
' "$conf"
  { printf 'dn: ou=SASL,%s\nobjectClass: organizationalUnit\nou: SASL\n\n' "$base_dn"
    printf 'dn: uid=sasl1,ou=SASL,%s\nobjectClass: inetOrgPerson\nuid: sasl1\ncn: SASL One\nsn: One\n' "$base_dn"
    printf 'description: seen by sasl1 only\n'
    printf 'userPassword: %s\n' "$(cat "$dir/sasl.pw")"; } >"$dir/sasl.ldif"
  chmod 600 "$dir/sasl.ldif"
fi

# ---- data ------------------------------------------------------------------------
photo_b64=$(base64 -w0 <"$here/data/photo.jpg")
# A literal replacement: awk's gsub would give '&' and '\' a meaning.
USER_HASH="$user_hash" PHOTO_B64="$photo_b64" awk '
  function subst(line, key, val,   i) {
    while ((i = index(line, key)) > 0)
      line = substr(line, 1, i - 1) val substr(line, i + length(key))
    return line
  }
  { line = subst($0, "@USER_PASSWORD_HASH@", ENVIRON["USER_HASH"])
    print subst(line, "@PHOTO_BASE64@", ENVIRON["PHOTO_B64"]) }
' "$data_file" >"$dir/sample.ldif"
if grep -q '@[A-Z_]*@' "$dir/sample.ldif"; then die "sample.ldif has an unfilled placeholder"; fi
"$slapadd_bin" -q -f "$conf" -l "$dir/sample.ldif" >"$dir/slapadd.log" 2>&1 ||
  { cat "$dir/slapadd.log" >&2; die "slapadd of the sample data failed"; }
if [ "$sasl" -eq 1 ]; then
  "$slapadd_bin" -q -f "$conf" -l "$dir/sasl.ldif" >>"$dir/slapadd.log" 2>&1 ||
    { cat "$dir/slapadd.log" >&2; die "slapadd of the SASL users failed"; }
fi
if [ "$extras" -eq 1 ]; then
  USER_HASH="$user_hash" awk '{ i = index($0, "@USER_PASSWORD_HASH@")
    if (i > 0) $0 = substr($0, 1, i - 1) ENVIRON["USER_HASH"] substr($0, i + 20); print }' \
    "$here/data/extras.ldif" >"$dir/extras.ldif"
  "$slapadd_bin" -q -f "$conf" -l "$dir/extras.ldif" >>"$dir/slapadd.log" 2>&1 ||
    { cat "$dir/slapadd.log" >&2; die "slapadd of the extra data failed"; }
fi
if [ -n "$extra_ldif" ]; then
  "$slapadd_bin" -q -f "$conf" -l "$extra_ldif" >>"$dir/slapadd.log" 2>&1 ||
    { tail -n 20 "$dir/slapadd.log" >&2; die "slapadd of $extra_ldif failed"; }
fi
if [ "$bulk" -gt 0 ]; then
  "$here/gen_bulk.sh" "$bulk" "$base_dn" >"$dir/bulk.ldif"
  "$slapadd_bin" -q -f "$conf" -l "$dir/bulk.ldif" >>"$dir/slapadd.log" 2>&1 ||
    { tail -n 20 "$dir/slapadd.log" >&2; die "slapadd of the bulk data failed"; }
  rm -f "$dir/bulk.ldif"
fi

# ---- readiness probe -------------------------------------------------------------
hex_of() { od -An -tx1 -v | tr -d ' \n'; }
ber_len() { # octet count -> BER definite length, in hex
  local n=$1
  if [ "$n" -lt 128 ]; then printf '%02x' "$n"
  elif [ "$n" -lt 256 ]; then printf '81%02x' "$n"
  else printf '82%04x' "$n"
  fi
}
# A simple bind of DN with the password in FILE over a fresh connection;
# prints the result code. The password goes through shell builtins only.
probe_bind() { # port dn pwfile
  local port=$1 dn_hex pw_hex op msg reply rc
  dn_hex=$(printf '%s' "$2" | hex_of)
  pw_hex=$(hex_of <"$3")
  op="020103"04$(ber_len $((${#dn_hex} / 2)))$dn_hex"80"$(ber_len $((${#pw_hex} / 2)))$pw_hex
  op="60"$(ber_len $((${#op} / 2)))$op
  msg="020101"$op
  msg="30"$(ber_len $((${#msg} / 2)))$msg
  { exec 3<>"/dev/tcp/$host/$port"; } 2>/dev/null || return 1
  printf '%b' "$(printf '%s' "$msg" | sed 's/../\\x&/g')" >&3
  # BindResponse: 30 LL 02 01 01 61 LL 0a 01 <code> (short lengths).
  reply=$(timeout 5 head -c 10 <&3 | hex_of) || true
  # Unbind only after the answer: slapd may handle an unbind sent together
  # with the bind first and drop the bind's response.
  printf '\x30\x05\x02\x01\x02\x42\x00' >&3 2>/dev/null || true
  exec 3<&- 3>&-
  case $reply in
    30??02010161??0a01??) rc=$((16#${reply:18:2})); echo "$rc" ;;
    *) return 1 ;;
  esac
}

proc_alive() { # pid: running and not a zombie
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

port_in_use() {
  if command -v ss >/dev/null 2>&1; then
    [ -n "$(ss -Htan "( sport = :$1 )" 2>/dev/null)" ]
  else
    { exec 4<>"/dev/tcp/$host/$1"; } 2>/dev/null && { exec 4<&- 4>&-; return 0; }
    return 1
  fi
}

# ---- start -------------------------------------------------------------------------
started=0
for attempt in 1 2 3 4 5; do
  port=$fixed_port
  for _ in $(seq 1 50); do
    [ -z "$port" ] || break
    p=$((20000 + RANDOM % 12000))
    if ! port_in_use "$p"; then port=$p; break; fi
  done
  [ -n "$port" ] || die "no free port found in 20000-31999"
  urls="ldap://$host:$port/"
  tls_port=""
  if [ "$tls" -eq 1 ]; then
    for _ in $(seq 1 50); do
      p=$((20000 + RANDOM % 12000))
      if [ "$p" != "$port" ] && ! port_in_use "$p"; then tls_port=$p; break; fi
    done
    [ -n "$tls_port" ] || die "no free port for ldaps found in 20000-31999"
    urls="$urls ldaps://$host:$tls_port/"
    if [ "$ipv6" -eq 1 ]; then urls="$urls ldap://[::1]:$port/ ldaps://[::1]:$tls_port/"; fi
  fi
  rm -f "$dir/slapd.pid"
  echo "launch_slapd.sh: attempt $attempt on port $port" >>"$dir/slapd.log"
  # -d keeps slapd in the foreground, so $! is the server itself. setsid puts
  # it out of reach of signals sent to the caller's process group.
  setsid "$slapd_bin" -f "$conf" -h "$urls" -d "$log_level" </dev/null >>"$dir/slapd.log" 2>&1 &
  spawn_pid=$!
  echo "$spawn_pid" >"$dir/slapd.spawn.pid"
  deadline=$((SECONDS + start_timeout))
  while [ $SECONDS -lt $deadline ]; do
    if ! proc_alive "$spawn_pid"; then break; fi
    if [ -s "$dir/slapd.pid" ]; then
      if rc=$(probe_bind "$port" "$admin_dn" "$dir/admin.pw"); then
        [ "$rc" = 0 ] || die "the server answered the admin bind with result $rc"
        started=1
        break
      fi
    fi
    sleep 0.05
  done
  if [ "$started" -eq 1 ]; then break; fi
  if proc_alive "$spawn_pid"; then
    die "slapd did not answer on port $port within ${start_timeout}s"
  fi
  # Exited without answering: most likely the port was taken meanwhile.
  wait "$spawn_pid" 2>/dev/null || true
  spawn_pid=""
  [ -z "$fixed_port" ] || die "slapd could not start on port $fixed_port"
done
[ "$started" -eq 1 ] || die "slapd failed to start after 5 attempts (see the log above)"

pid=$(cat "$dir/slapd.pid")
case $pid in ''|*[!0-9]*) die "unreadable pid file $dir/slapd.pid" ;; esac

# ---- facts -------------------------------------------------------------------------
env_file="$dir/slapd.env"
cat >"$env_file.tmp" <<EOF
VELORN_SLAPD_DIR='$dir'
VELORN_SLAPD_HOST='$host'
VELORN_SLAPD_PORT='$port'
VELORN_SLAPD_URI='ldap://$host:$port/'
VELORN_SLAPD_BASE_DN='$base_dn'
VELORN_SLAPD_ADMIN_DN='$admin_dn'
VELORN_SLAPD_ADMIN_PW_FILE='$dir/admin.pw'
VELORN_SLAPD_USER_DN='$user_dn'
VELORN_SLAPD_USER_PW_FILE='$dir/user.pw'
VELORN_SLAPD_PID='$pid'
VELORN_SLAPD_PID_FILE='$dir/slapd.pid'
VELORN_SLAPD_CONF='$conf'
VELORN_SLAPD_LOG='$dir/slapd.log'
VELORN_SLAPD_BULK_COUNT='$bulk'
VELORN_SLAPD_BULK_BASE='ou=Bulk,$base_dn'
VELORN_SLAPD_STOP='$here/stop_slapd.sh $dir'
EOF
if [ "$sasl" -eq 1 ]; then
  cat >>"$env_file.tmp" <<EOF
VELORN_SLAPD_SASL_USER='sasl1'
VELORN_SLAPD_SASL_DN='uid=sasl1,ou=SASL,$base_dn'
VELORN_SLAPD_SASL_PW_FILE='$dir/sasl.pw'
EOF
fi
chmod 644 "$env_file.tmp"
if [ "$tls" -eq 1 ]; then
  cat >>"$env_file.tmp" <<EOF
VELORN_SLAPD_LDAPS_PORT='$tls_port'
VELORN_SLAPD_LDAPS_URI='ldaps://$host:$tls_port/'
VELORN_SLAPD_IPV6='$ipv6'
VELORN_SLAPD_TLS_DIR='$dir/tls'
VELORN_SLAPD_CA_PEM='$dir/tls/ca.pem'
VELORN_SLAPD_OTHER_CA_PEM='$dir/tls/other-ca.pem'
VELORN_SLAPD_CLIENT_P12='$dir/tls/client.p12'
VELORN_SLAPD_CLIENT_P12_PW_FILE='$dir/tls/client.p12.pw'
VELORN_SLAPD_CLIENT_LABEL='client'
VELORN_SLAPD_TRUST_P12='$dir/tls/trust.p12'
VELORN_SLAPD_EXTERNAL_DN='uid=tlsuser,ou=people,$base_dn'
EOF
fi
mv "$env_file.tmp" "$env_file"

if [ -n "$owner" ]; then
  setsid "$here/stop_slapd.sh" --when-gone "$owner" "$dir" </dev/null >/dev/null 2>&1 &
  watcher_pid=$!
  echo "$watcher_pid" >"$dir/watcher.pid"
fi

ready=1
cat "$env_file"
