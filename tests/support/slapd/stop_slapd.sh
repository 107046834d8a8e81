#!/usr/bin/env bash
# stop_slapd.sh - stops a private slapd started by launch_slapd.sh and removes
# its instance directory.
#
#   stop_slapd.sh DIR                   stop now
#   stop_slapd.sh --when-gone PID DIR   wait until process PID has ended, then
#                                       stop (the launcher's --owner-pid watcher)
#
# Only a directory carrying launch_slapd.sh's marker file is touched, and a
# pid is signalled only while /proc shows it running slapd with this
# directory's slapd.conf, so a stale pid file never hits another process.
# Stopping an instance that is already gone succeeds: the call is idempotent.
set -euo pipefail

die() { echo "stop_slapd.sh: $*" >&2; exit 1; }

proc_alive() { # pid: running and not a zombie (PID 1 may reap late)
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

if [ "${1:-}" = --when-gone ]; then
  [ $# -eq 3 ] || die "usage: stop_slapd.sh --when-gone PID DIR"
  owner=$2
  case $owner in ''|*[!0-9]*) die "--when-gone needs a process id" ;; esac
  while proc_alive "$owner" && [ -d "$3" ]; do sleep 1; done
  # The owner may have stopped the instance itself already.
  [ -d "$3" ] || exit 0
  exec "$0" "$3"
fi

[ $# -eq 1 ] || die "usage: stop_slapd.sh DIR"
dir=$1
if [ ! -e "$dir" ]; then exit 0; fi
[ -d "$dir" ] || die "$dir is not a directory"
dir=$(cd "$dir" && pwd)
[ -f "$dir/.velorn-slapd" ] || die "$dir is not a private slapd instance (no marker file); not touching it"

# True when PID runs slapd on this instance's configuration.
is_our_slapd() {
  local cmd
  proc_alive "$1" || return 1
  cmd=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  case $cmd in *slapd*" -f $dir/slapd.conf "*) return 0 ;; esac
  return 1
}

pids=()
for f in slapd.pid slapd.spawn.pid; do
  if [ -r "$dir/$f" ]; then
    p=$(cat "$dir/$f" 2>/dev/null || true)
    case $p in ''|*[!0-9]*) continue ;; esac
    if is_our_slapd "$p"; then pids+=("$p"); fi
  fi
done

for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
# slapd flushes and exits within a second even with 100k entries; allow ten.
for _ in $(seq 1 100); do
  alive=0
  for p in "${pids[@]}"; do if proc_alive "$p"; then alive=1; fi; done
  [ "$alive" -eq 1 ] || break
  sleep 0.1
done
for p in "${pids[@]}"; do
  if is_our_slapd "$p"; then
    echo "stop_slapd.sh: slapd $p ignored SIGTERM; killing it" >&2
    kill -KILL "$p" 2>/dev/null || true
  fi
done

# The owner watcher, unless this is the watcher itself.
if [ -r "$dir/watcher.pid" ]; then
  w=$(cat "$dir/watcher.pid" 2>/dev/null || true)
  case $w in
    ''|*[!0-9]*) ;;
    *) if [ "$w" != "$$" ] && proc_alive "$w" &&
          tr '\0' ' ' <"/proc/$w/cmdline" 2>/dev/null | grep -q -- "stop_slapd.sh --when-gone .* $dir "; then
         kill -TERM "$w" 2>/dev/null || true
       fi ;;
  esac
fi

rm -rf -- "$dir"
