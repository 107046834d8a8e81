#!/usr/bin/env bash
# run.sh - builds the benchmark programs twice from the same sources, against
# this repository's library and against Debian's libldap/liblber 2.5 (the
# peer), runs both in turn against one private slapd with generated entries,
# and prints for every figure the median of each build and the ratio
# ours/peer.
#
#   bash bench/run.sh [-r REPS] [-s LIST] [-C] [-l]
#
#   -r REPS   repetitions of every program in each build (default 3, or
#             BENCH_REPS); the builds alternate, ours first in odd
#             repetitions and the peer's in even ones, each run a fresh
#             process
#   -s LIST   comma-separated scenario name prefixes (or BENCH_SCENARIOS),
#             e.g. "search.base,threads.shared.16"; default: all
#   -C        no counted runs (allocator calls and system calls per item)
#   -l        list the scenarios and exit
#
# After the timed runs, every selected scenario but the limit.* ones runs
# once more per build, shorter and untimed, counting allocator calls and
# mutex locks per item and, under perf stat (when it can read the syscall
# tracepoints), system calls by name and context switches over that
# stretch alone. Those counted runs use programs of their own (bin/*-count),
# built with the counters; the timed programs have none.
#
# Limits in the same run: limit.loopback_rtt (.compare, .bind) exchange the
# octets slapd exchanged for a small search (compare, bind) with an echo
# process that answers as late as slapd: the transport's CPU under a small
# operation. search.base, compare and bind.simple measure their floor
# beside themselves, in alternating pieces in the same process: the same
# operation from raw sockets (no library) to the same server ("floor cpu",
# and the cpu/floor and sys/floor rows). limit.conn_pipeline.16 and
# limit.conns.16 drive slapd from raw sockets without a library, the
# ceiling of one connection and of 16; the 4- and 16-thread scenarios and
# pipeline.16 measure that ceiling for their own shape of connections just
# before and after themselves ("ceiling" and rate/ceil rows), and
# threads.shared.16 shows its rate against threads.own.16's (rate/own).
#
# The server's share: every scenario that talks to slapd also shows
# slapd's CPU per item and the cores it kept busy (utime + stime of the
# process from /proc over the timed stretch; an echo floor shows the echo
# process's).
#
# slapd runs with its defaults, threads 16 and listener-threads 1, for both
# builds. Measured on a 15-core machine, 4, 8 or 32 worker threads and 4
# listener threads left the one-connection ceiling at 15-17k searches/s and
# 16 connections at 23-26k, with slapd busy on about 2 to 3 cores: no
# setting lifts the server's limit, more threads only burn more of its CPU.
#
# Each program warms up (a few hundred operations of the same kind, on the
# same connections) before its timed stretch; both builds get one untimed
# pass first; and the build that goes first alternates per repetition.
#
# BENCH_DIR (default /tmp/velorn-bench) holds the library build, the two sets
# of programs and the raw figures of the last run (results/).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
reps=${BENCH_REPS:-3}
counting=1
scenarios=${BENCH_SCENARIOS:-}
work=${BENCH_DIR:-/tmp/velorn-bench}
areas=(codec limits ops bulk threads sasl)
all_scenarios="codec.ber_printf.search codec.ber_scanf.entry codec.fber_printf.search
codec.fber_alias.entry limit.loopback_rtt limit.loopback_rtt.compare limit.loopback_rtt.bind
limit.memcpy limit.conn_pipeline.1 limit.conn_pipeline.16 limit.conns.16 search.base compare bind.simple
search.10k.sync search.10k.stream threads.shared.1 threads.shared.4 threads.shared.16
threads.own.1 threads.own.4 threads.own.16 pipeline.16 sasl.scram256.one sasl.digest.one
sasl.scram256.own.16 sasl.digest.own.16 sasl.gssapi.one sasl.gssapi.own.16"
# Secure connections (the server's ldaps port and StartTLS) and paged results.
areas+=(tls paged)
all_scenarios="$all_scenarios tls.connect.starttls tls.connect.ldaps tls.search.10k.plain
tls.search.10k.ldaps tls.search.10k.overhead tls.shared.16.plain tls.shared.16.ldaps
tls.shared.16.ratio paged.500 paged.unpaged"

die() { echo "bench/run.sh: $*" >&2; exit 1; }
note() { echo "bench/run.sh: $*" >&2; }

while [ $# -gt 0 ]; do
  case $1 in
    -r) [ $# -ge 2 ] || die "-r needs a number"; reps=$2; shift 2 ;;
    -s) [ $# -ge 2 ] || die "-s needs a list"; scenarios=$2; shift 2 ;;
    -C) counting=0; shift ;;
    -l) printf '%s\n' $all_scenarios; exit 0 ;;
    -h|--help) sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
case $reps in ''|*[!0-9]*|0) die "the repetition count must be a positive number" ;; esac
case $scenarios in *[!a-z0-9.,_=]*) die "scenario names are letters, digits, '.', '_', '=' and ','" ;; esac
export BENCH_SCENARIOS=$scenarios
case $work in /|"") die "BENCH_DIR must name a directory" ;; esac
started=$SECONDS

# ---- what the run needs ------------------------------------------------------
bash "$repo/scripts/deps.sh"
if ! dpkg-query -W -f='${Status}' libldap-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  note "installing libldap-dev (the peer's headers and link libraries)"
  $SUDO apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libldap-dev
fi

# ---- builds --------------------------------------------------------------------
mkdir -p "$work"
note "building the library (Release) in $work/velorn"
bash "$repo/scripts/build.sh" "$work/velorn" -DCMAKE_BUILD_TYPE=Release -DVELORN_TESTS=OFF \
  >"$work/velorn.build.log" 2>&1 || { tail -n 40 "$work/velorn.build.log" >&2; die "the library build failed"; }
libdir=$work/velorn/libraries
[ -e "$libdir/libvelornldap.so" ] || die "no libvelornldap.so in $libdir"

cflags=(-std=c11 -O2 -Wall -Wextra -Werror -pthread)
rm -rf "$work/bin"
# bin/ours and bin/peer are the timed programs; bin/*-count the same
# sources with the allocator and mutex counters (BENCH_COUNTING), used only
# for the counted runs, so that no timed figure carries their cost.
for v in "" -count; do
  mkdir -p "$work/bin/ours$v" "$work/bin/peer$v"
  vflags=()
  [ -z "$v" ] || vflags=(-DBENCH_COUNTING)
  for a in "${areas[@]}"; do
    src=$here/bench_$a.c
    ours=$work/bin/ours$v/bench_$a peer=$work/bin/peer$v/bench_$a
    # Our headers must come before /usr/include, which holds the peer's.
    cc "${cflags[@]}" "${vflags[@]}" -DBENCH_EXPECT_VELORN -I"$repo/include" -o "$ours" "$src" \
       -L"$libdir" -lvelornldap -Wl,-rpath,"$libdir" || die "building bench_$a$v against this library failed"
    cc "${cflags[@]}" "${vflags[@]}" -o "$peer" "$src" -lldap -llber ||
      die "building bench_$a$v against the peer failed"
    # bench_limits makes no library call, so the linker drops the library.
    if [ "$a" != limits ]; then
      ldd "$ours" | grep libvelornldap >/dev/null || die "bench_$a$v (ours) does not load libvelornldap"
    fi
    if ldd "$ours" | grep -Eq 'libldap[-.]|liblber[-.]'; then die "bench_$a$v (ours) loads the peer"; fi
    if ldd "$peer" | grep -q velorn; then die "bench_$a$v (peer) loads this library"; fi
  done
done

# ---- the server ------------------------------------------------------------------
slapd_dir=""
kdc_pid=""
cleanup() {
  if [ -n "$kdc_pid" ]; then kill "$kdc_pid" 2>/dev/null || true; fi
  if [ -n "$slapd_dir" ] && [ -d "$slapd_dir" ]; then
    if [ -f "$slapd_dir/.velorn-slapd" ]; then
      bash "$repo/tests/support/slapd/stop_slapd.sh" "$slapd_dir" || true
    else
      rmdir "$slapd_dir" 2>/dev/null || true
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A private KDC for the GSSAPI binds: slapd takes its key table, both
# builds' clients the client key table (MIT Kerberos then keeps the ticket in
# the run's own cache).
rm -rf "$work/kdc"
bash "$repo/tests/support/kdc/launch_kdc.sh" "$work/kdc" >"$work/kdc.facts" || die "the private KDC did not start"
kdc_pid=$(sed -n "s/^VELORN_KDC_PID='\(.*\)'$/\1/p" "$work/kdc/kdc.env")
export KRB5_CONFIG=$work/kdc/krb5.conf KRB5_KTNAME=$work/kdc/server.keytab
export KRB5_CLIENT_KTNAME=$work/kdc/client.keytab KRB5RCACHEDIR=$work/kdc KRB5CCNAME=FILE:$work/kdc/client.ccache
slapd_dir=$(mktemp -d "${TMPDIR:-/tmp}/velorn-bench-slapd.XXXXXX")
note "starting a private slapd with 10,000 generated entries"
bash "$repo/tests/support/slapd/launch_slapd.sh" --dir "$slapd_dir" --bulk --sasl --tls --log-level 0 \
  --owner-pid $$ >"$work/slapd.facts" || die "the private slapd did not start"
set -a
# shellcheck disable=SC1091
. "$slapd_dir/slapd.env"
set +a
case $VELORN_SLAPD_HOST in 127.*) ;; *) die "the server is not on loopback" ;; esac

# This library's SASL binds go through its plug-in, named by a configuration
# file of the run's own.
[ -e "$work/velorn/plugins/libvelornsasl.so" ] || die "no libvelornsasl.so in $work/velorn/plugins"
mkdir -p "$work/conf"
for m in SCRAM-SHA-256 DIGEST-MD5 GSSAPI; do
  echo "plugin sasl $m $work/velorn/plugins/libvelornsasl.so ldap_plugin_init"
done >"$work/conf/derevaruri.rezi"
chmod 644 "$work/conf/derevaruri.rezi"
export VELORNLDAP_CONF=$work/conf

# This library's SSL sessions load the security kit from the build, named by
# a settings file of the run's own.
kit_dir=$work/velorn/platform/seckit
[ -e "$kit_dir/libhmx8ssl.so" ] || die "no libhmx8ssl.so in $kit_dir"
printf '[SOFTWARE\\Velorn\\HMX8\\CurrentVersion]\nLibPath = %s\n' "$kit_dir" >"$work/conf/registry"
export VELORNLDAP_REGISTRY=$work/conf/registry

# ---- runs ------------------------------------------------------------------------
results=$work/results
rm -rf "$results"
mkdir -p "$results"

run_one() { # build area tag
  local out=$results/$1.$2.$3 t0=$SECONDS
  if ! timeout 300 "$work/bin/$1/bench_$2" >"$out" 2>"$out.err"; then
    cat "$out.err" >&2
    die "bench_$2 ($1) failed"
  fi
  local lib
  lib=$(awk -F'\t' '$1 == "L" { print $2; exit }' "$out")
  case $1:$lib in ours:velorn|peer:peer) ;; *) die "bench_$2 ($1) ran against '$lib'" ;; esac
  note "  $2 $1: $((SECONDS - t0)) s"
}

# One untimed pass of each build over the generated entries and the small
# operations, so that neither build's first run meets a cold server (and
# both builds' programs and libraries are in the page cache).
for b in ours peer; do
  BENCH_SCENARIOS=search.10k.stream run_one "$b" bulk warmup
  BENCH_SCENARIOS=search.base,compare,bind.simple run_one "$b" ops warmup
done
rm -f "$results"/*.warmup*
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run_date=$(date -u '+%Y-%m-%d %H:%M UTC')
# The builds alternate within each area, and which one goes first
# alternates from one repetition to the next (ours first in the odd ones):
# a drift over the run (the machine's load, the server's caches) then falls
# on both builds alike instead of always on the same one.
for r in $(seq 1 "$reps"); do
  note "repetition $r of $reps"
  if [ $((r % 2)) = 1 ]; then order=(ours peer); else order=(peer ours); fi
  for a in "${areas[@]}"; do
    run_one "${order[0]}" "$a" "$r"
    run_one "${order[1]}" "$a" "$r"
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# ---- rates set against each other ----------------------------------------------
# Per build and repetition, threads.shared.16's rate against
# threads.own.16's (rate/own); the table takes the median over the
# repetitions. (The small operations set their CPU against their floor,
# and the thread scenarios their rate against the server's ceiling, in
# their own processes: bench_ops.c, bench_threads.c.)
for b in ours peer; do
  for r in $(seq 1 "$reps"); do
    [ -e "$results/$b.threads.$r" ] || continue
    awk -F'\t' '
      $1 == "F" { v[$2, $3] = $5 }
      END {
        if (("threads.shared.16", "rate") in v && v["threads.own.16", "rate"] > 0)
          printf "F\tthreads.shared.16\trate/own\tx own.16\t%.6g\n",
                 v["threads.shared.16", "rate"] / v["threads.own.16", "rate"]
      }' "$results/$b.threads.$r" >"$results/$b.derived.$r"
  done
done

# ---- counted runs ------------------------------------------------------------------
# The program of a scenario, and what one item of it is.
area_of() {
  case $1 in
    codec.*) echo codec ;;
    search.base|compare|bind.simple) echo ops ;;
    search.10k.*) echo bulk ;;
    threads.*|pipeline.*) echo threads ;;
    *) echo "" ;;
  esac
}

# Whether BENCH_SCENARIOS selects a scenario (the programs' own rule).
selected() {
  [ -z "$scenarios" ] && return 0
  local item
  local IFS=,
  for item in $scenarios; do
    case $item in
      =*) [ "${item#=}" = "$1" ] && return 0 ;;
      ?*) case $1 in "$item"*) return 0 ;; esac ;;
    esac
  done
  return 1
}

count_events="raw_syscalls:sys_enter,context-switches"
for sc in poll ppoll select pselect6 epoll_wait epoll_pwait read recvfrom recvmsg readv write sendto \
          sendmsg writev futex clock_gettime clock_nanosleep nanosleep sched_yield fcntl ioctl \
          getsockopt setsockopt mmap munmap brk rt_sigprocmask; do
  count_events+=",syscalls:sys_enter_$sc"
done

if [ "$counting" = 1 ]; then
  use_perf=0
  if command -v perf >/dev/null 2>&1 &&
     perf stat -x, -o /dev/null -e "$count_events" true >/dev/null 2>&1; then
    use_perf=1
  else
    note "perf cannot read the syscall tracepoints here: counting allocator calls only"
  fi
  mkdir -p "$results/counts"
  ctl=$results/counts/perf.ctl ack=$results/counts/perf.ack
  rm -f "$ctl" "$ack"
  [ "$use_perf" = 0 ] || mkfifo "$ctl" "$ack"
  note "counted runs"
  for s in $all_scenarios; do
    a=$(area_of "$s")
    [ -n "$a" ] || continue
    selected "$s" || continue
    for b in ours peer; do
      raw=$results/counts/$b.$s
      if [ "$use_perf" = 1 ]; then
        BENCH_COUNT_ONLY=1 BENCH_SCENARIOS="=$s" BENCH_PERF_CTL=$ctl BENCH_PERF_ACK=$ack \
          timeout 300 perf stat -x, -o "$raw.perf" --control "fifo:$ctl,$ack" -D -1 \
          -e "$count_events" "$work/bin/$b-count/bench_$a" >"$raw.out" 2>"$raw.err" ||
          { cat "$raw.err" >&2; die "the counted run of $s ($b) failed"; }
      else
        BENCH_COUNT_ONLY=1 BENCH_SCENARIOS="=$s" timeout 300 "$work/bin/$b-count/bench_$a" \
          >"$raw.out" 2>"$raw.err" || { cat "$raw.err" >&2; die "the counted run of $s ($b) failed"; }
      fi
      # The peer's build has no rows for our own codec calls.
      n=$(awk -F'\t' -v s="$s" '$1 == "N" && $2 == s { print $3 " " $4; exit }' "$raw.out")
      [ -n "$n" ] || continue
      out=$results/$b.counts.$s
      grep '^F' "$raw.out" >"$out" || true
      if [ "$use_perf" = 1 ]; then
        # perf -x, lines: value,unit,event,...; "sc.other" is what the
        # listed calls leave of the total.
        awk -F, -v s="$s" -v n="${n% *}" -v item="${n#* }" '
          /^#/ || NF < 3 || $1 ~ /^</ { next }
          {
            v = $1 + 0; ev = $3
            # The counting itself: one read of perf'"'"'s answer to "enable" and
            # one write of "disable" per stretch.
            if (ev == "raw_syscalls:sys_enter") { total = v - 2; seen = 1; next }
            if (ev == "syscalls:sys_enter_read" || ev == "syscalls:sys_enter_write") v = v > 0 ? v - 1 : 0
            if (ev == "context-switches" || ev == "cs") { cs = v; next }
            sub(/^syscalls:sys_enter_/, "", ev)
            listed += v
            if (v > 0) rows = rows sprintf("F\t%s\tsc.%s\tcalls/%s\t%.6g\n", s, ev, item, v / n)
          }
          END {
            if (!seen) exit
            if (total < 0) total = 0
            printf "F\t%s\tsc.all\tcalls/%s\t%.6g\n", s, item, total / n
            printf "%s", rows
            printf "F\t%s\tsc.other\tcalls/%s\t%.6g\n", s, item, (total - listed) / n
            printf "F\t%s\tcs\tper %s\t%.6g\n", s, item, cs / n
          }' "$raw.perf" >>"$out"
      fi
    done
  done
fi

# ---- table -----------------------------------------------------------------------
ours_lib=$(awk -F'\t' '$1 == "L" { print $3; exit }' "$results"/ours.*.1)
peer_lib=$(awk -F'\t' '$1 == "L" { print $3; exit }' "$results"/peer.*.1)
echo
echo "VelornLDAP $ours_lib against $peer_lib (libldap $(dpkg-query -W -f='${Version}\n' libldap-2.5-0 2>/dev/null | head -n 1 || echo '?')),"
echo "slapd $(dpkg-query -W -f='${Version}' slapd 2>/dev/null || echo '?') on 127.0.0.1 with $VELORN_SLAPD_BULK_COUNT generated entries;"
echo "started $run_date, $(nproc) cores, load $load_before before and $load_after after;"
echo "median of $reps run(s) per build, ours and the peer's alternating (the first of each pair"
echo "alternating too), each run a fresh process; slapd with its default threads (16) and listener-threads (1);"
cpu_model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
governor=$(cat /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor 2>/dev/null || echo "none visible")
echo "CPU ${cpu_model:-?}, frequency governor: $governor; clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null || echo '?')."
echo
# Files are named build.area.rep (and build.counts.scenario for the counted
# runs); lines F scenario metric unit value.
for f in "$results"/ours.* "$results"/peer.*; do
  case $f in *.err) continue ;; esac
  b=${f##*/}; b=${b%%.*}
  awk -F'\t' -v b="$b" '$1 == "F" { print b "\t" $2 "\t" $3 "\t" $4 "\t" $5 }' "$f"
done | awk -F'\t' -v order="$(echo $all_scenarios)" '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] + 0 : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  # (largest - smallest) / median, in per cent.
  function spread(list,   a, n, i, lo, hi, m) {
    n = split(list, a, " ")
    lo = hi = a[1] + 0
    for (i = 2; i <= n; i++) { if (a[i] + 0 < lo) lo = a[i] + 0; if (a[i] + 0 > hi) hi = a[i] + 0 }
    m = median(list)
    return m > 0 ? (hi - lo) / m * 100 : 0
  }
  function fmt(v) {
    if (v == "") return "-"
    if (v >= 1000 || v == int(v)) return sprintf("%.0f", v)
    if (v >= 100) return sprintf("%.1f", v)
    if (v >= 1) return sprintf("%.3f", v)
    return sprintf("%.4g", v)
  }
  {
    key = $2 SUBSEP $3
    if (!(key in unit)) { unit[key] = $4; nkeys[$2]++; metrics[$2, nkeys[$2]] = $3 }
    vals[$1, key] = vals[$1, key] " " $5
  }
  END {
    # The peer has no counterpart of our own encoder and alias decoder:
    # those rows are set against its classic one.
    peer_of["codec.fber_printf.search"] = "codec.ber_printf.search"
    peer_of["codec.fber_alias.entry"] = "codec.ber_scanf.entry"
    printf "%-26s %-11s %-12s %12s %12s %9s %7s\n", "scenario", "figure", "unit", "ours", "peer", "ours/peer", "spread"
    n = split(order, sc, " ")
    for (i = 1; i <= n; i++) {
      s = sc[i]
      # The timed figures first, then the counted ones in a fixed order.
      for (g = 0; g <= 6; g++)
        for (k = 1; k <= nkeys[s]; k++)
          if (group(metrics[s, k]) == g) row(s, metrics[s, k])
    }
  }
  function group(m) {
    if (m ~ /\//) return 1
    if (m == "allocs" || m == "locks") return 2
    if (m == "sc.all") return 3
    if (m == "sc.other") return 5
    if (m ~ /^sc\./) return 4
    if (m == "cs") return 6
    return 0
  }
  function row(s, m,   key, o, p, ps, pk, mark, sp, r, counted) {
    key = s SUBSEP m
    o = (("ours", key) in vals) ? median(vals["ours", key]) : ""
    sp = (("ours", key) in vals) ? spread(vals["ours", key]) : 0
    ps = s; mark = ""
    if (!(("peer", key) in vals) && (s in peer_of)) { ps = peer_of[s]; mark = "*" }
    pk = ps SUBSEP m
    p = (("peer", pk) in vals) ? median(vals["peer", pk]) : ""
    # A system call one build never made has no row of its own: zero.
    counted = m ~ /^sc\./
    if (counted && o == "" && (("ours", s SUBSEP "sc.all") in vals)) o = 0
    if (counted && p == "" && (("peer", ps SUBSEP "sc.all") in vals)) p = 0
    if (("peer", pk) in vals && spread(vals["peer", pk]) > sp) sp = spread(vals["peer", pk])
    r = (o != "" && p != "" && p + 0 != 0) ? sprintf("%.2f%s", o / p, mark) : "-"
    printf "%-26s %-11s %-12s %12s %12s %9s %6.0f%%\n", s, m, unit[key], fmt(o), fmt(p), r, sp
  }'
echo
echo "cpu = user + system CPU of the whole client process (getrusage) per item; rate per wall second;"
echo "p50/p99 = latency of one operation. * = set against the peer's classic codec (it has no such call)."
echo "ctxsw = context switches of the process per item over the timed stretch (getrusage)."
echo "Counted runs (one per build, untimed, shorter): allocs = malloc/calloc/realloc calls per item from"
echo "every library of the process; locks = pthread_mutex_lock calls per item (the C library's internal"
echo "locks unseen); sc.NAME = system calls per item (perf's syscall tracepoints, every"
echo "thread, two calls per stretch being the counting's own), sc.other = the unlisted rest of sc.all;"
echo "cs = context switches per item in that stretch."
echo "spread = (largest - smallest) / median of the runs, the larger of the two builds' spreads."
echo "limit.* run no LDAP code: the machine's floor, and their ratio shows the run-to-run noise."
echo "limit.loopback_rtt* = the small search's (compare's, bind's) very octets exchanged with an echo process"
echo "(TCP_NODELAY, one write per response message as slapd does, answering srv wait us after the request as"
echo "late as slapd); limit.conn_pipeline.N = one raw connection to slapd with N searches in flight;"
echo "limit.conns.16 = 16 raw connections, one search in flight each, from one thread."
echo "srv cpu = slapd's CPU (utime + stime) per item over the timed stretch; srv cores = that CPU / wall."
echo "floor cpu = the client CPU of the same operation sent from raw sockets (no library) to the same slapd, in"
echo "pieces alternating with the library's; floor srv = slapd's CPU per such operation; cpu/floor, sys/floor ="
echo "the client's CPU (its system CPU) per op / floor cpu: their ours/peer ratio is the one least moved by load;"
echo "floor rate = those raw operations per wall second; rate/floor = the library's rate / that."
echo "ceiling = the same searches from raw sockets (no library) on the same shape of connections (one with 16"
echo "(or 4) in flight; 16 (or 4) with one each for own.N), half just before and half just after; rate/ceil ="
echo "the scenario's rate / that; rate/own = threads.shared.16's rate / threads.own.16's (per run, then median)."
note "done in $((SECONDS - started)) s; raw figures in $results"
