#!/usr/bin/env bash
# slapd_fixture.sh - the private directory servers of the Windows tests,
# run on the Linux side (slapd cannot run under Wine). CTest calls it as
# the setup and cleanup of the fixture wine_slapd:
#
#   slapd_fixture.sh start STATE_DIR PAIR_BULK_COUNT NAME...
#   slapd_fixture.sh stop STATE_DIR
#
# start launches one instance per NAME (a test binary; facts in
# STATE_DIR/NAME/slapd.env), as each Linux test binary starts its own
# shared instance, and the referral pair with PAIR_BULK_COUNT entries on
# instance 2 (facts copied to STATE_DIR/pair-one.env and pair-two.env);
# the Windows tests read them through VELORN_SLAPD_ENV and
# VELORN_SLAPD_PAIR_{ONE,TWO}_ENV.
# Each instance directory is listed in STATE_DIR/instances. stop stops
# them all; start first stops what an interrupted run left behind.
set -euo pipefail

support=$(cd "$(dirname "${BASH_SOURCE[0]}")/../support/slapd" && pwd)
die() { echo "slapd_fixture.sh: $*" >&2; exit 1; }

stop_all() {
  local state=$1 d rc=0
  [ -f "$state/instances" ] || return 0
  while IFS= read -r d; do
    [ -n "$d" ] || continue
    bash "$support/stop_slapd.sh" "$d" || rc=1
  done <"$state/instances"
  rm -f "$state/instances" "$state/pair-one.env" "$state/pair-two.env" "$state/pair.out"
  return $rc
}

[ $# -ge 2 ] || die "usage: slapd_fixture.sh start STATE_DIR PAIR_BULK_COUNT NAME... | stop STATE_DIR"
cmd=$1
state=$2
case $cmd in
  start)
    [ $# -ge 4 ] || die "start needs STATE_DIR, PAIR_BULK_COUNT and at least one NAME"
    mkdir -p "$state"
    state=$(cd "$state" && pwd)
    pair_bulk=$3
    shift 3
    stop_all "$state"
    : >"$state/instances"
    for name in "$@"; do
      case $name in ''|*/*|.*) die "bad instance name '$name'" ;; esac
      # Recorded before the start, so that a half-made instance is stopped too.
      echo "$state/$name" >>"$state/instances"
      if ! bash "$support/launch_slapd.sh" --dir "$state/$name" >/dev/null; then
        stop_all "$state" || true
        die "the instance for $name did not start"
      fi
    done
    if ! bash "$support/launch_slapd_pair.sh" --bulk-count "$pair_bulk" >"$state/pair.out"; then
      stop_all "$state" || true
      die "the referral pair did not start"
    fi
    one=$(sed -n 's/^VELORN_PAIR_ONE_ENV=//p' "$state/pair.out")
    two=$(sed -n 's/^VELORN_PAIR_TWO_ENV=//p' "$state/pair.out")
    [ -n "$one" ] && [ -n "$two" ] || { stop_all "$state" || true; die "the pair printed no facts"; }
    dirname "$one" >>"$state/instances"
    dirname "$two" >>"$state/instances"
    cp "$one" "$state/pair-one.env"
    cp "$two" "$state/pair-two.env"
    uri() { sed -n "s/^VELORN_SLAPD_URI='\(.*\)'\$/\1/p" "$1"; }
    for name in "$@"; do echo "slapd for $name: $(uri "$state/$name/slapd.env")"; done
    echo "referral pair:" \
         "$(uri "$state/pair-one.env") $(uri "$state/pair-two.env")"
    ;;
  stop)
    [ -d "$state" ] || exit 0
    stop_all "$state"
    ;;
  *) die "unknown command '$cmd'" ;;
esac
