#!/usr/bin/env bash
# Starts a private directory server with the sample data and leaves it
# running, for trying velorn-ldap by hand; stops it again.
#
#   scripts/server.sh start    install what is missing, build the tool, start
#                              the server, print how to reach it
#   scripts/server.sh status   say whether it runs, and where
#   scripts/server.sh stop     stop it and remove its instance directory
#
# The server listens on a free loopback port (127.0.0.1 only). Its facts
# (URI, DNs, password files) are kept in build-demo/server.env; the passwords
# are generated per start and live only in files of mode 0600.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${VELORN_BUILD_DIR:-$src/build-demo}
facts=$out/server.env
support=$src/tests/support/slapd

running() {
  [ -f "$facts" ] || return 1
  # shellcheck disable=SC1090
  source "$facts"
  [ -n "${VELORN_SLAPD_PID:-}" ] && kill -0 "$VELORN_SLAPD_PID" 2>/dev/null
}

describe() {
  # shellcheck disable=SC1090
  source "$facts"
  local tool=$out/tools/velorn-ldap
  local conn="-h $VELORN_SLAPD_HOST -p $VELORN_SLAPD_PORT -D '$VELORN_SLAPD_ADMIN_DN' -y $VELORN_SLAPD_ADMIN_PW_FILE"
  cat <<TXT
Private directory server on $VELORN_SLAPD_URI (base $VELORN_SLAPD_BASE_DN)
  admin:    $VELORN_SLAPD_ADMIN_DN, password in $VELORN_SLAPD_ADMIN_PW_FILE
  user:     $VELORN_SLAPD_USER_DN, password in $VELORN_SLAPD_USER_PW_FILE
  log:      $VELORN_SLAPD_LOG
Try:
  $tool search $conn -b ou=People,$VELORN_SLAPD_BASE_DN '(uid=alice)'
  $tool modify $conn -f changes.ldif
  $tool --help
Stop it with:
  bash $src/scripts/server.sh stop
TXT
}

case ${1:-} in
  start)
    if running; then
      echo "already running" >&2
      describe
      exit 0
    fi
    bash "$src/scripts/deps.sh"
    bash "$src/scripts/build.sh" "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORN_TESTS=OFF >/dev/null
    mkdir -p "$out"
    tmp=$(mktemp "$out/server.env.XXXXXX")
    if ! bash "$support/launch_slapd.sh" >"$tmp"; then
      rm -f "$tmp"
      exit 1
    fi
    mv "$tmp" "$facts"
    describe
    ;;
  status)
    if running; then describe; else echo "not running"; exit 3; fi
    ;;
  stop)
    if [ -f "$facts" ]; then
      # shellcheck disable=SC1090
      source "$facts"
      bash "$support/stop_slapd.sh" "$VELORN_SLAPD_DIR"
      rm -f "$facts"
      echo "stopped"
    else
      echo "not running"
    fi
    ;;
  *)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    [ "${1:-}" = --help ] || [ "${1:-}" = -h ]
    ;;
esac
