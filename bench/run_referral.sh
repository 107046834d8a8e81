#!/usr/bin/env bash
# run_referral.sh - the referral benchmark: builds bench_referral.c against
# this repository's library and against Debian's libldap 2.5 (the peer),
# starts a referral pair of private slapd instances (10,000 generated
# entries on instance 2, reached from instance 1 through a continuation
# reference and through referral results), runs both builds in turn and
# prints the medians, ours/peer, and ours through a referral against ours
# directly.
#
#   bash bench/run_referral.sh [-r REPS]
#
# BENCH_DIR (default /tmp/velorn-bench-referral) holds the library build,
# the programs and the raw figures (results/).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
reps=${BENCH_REPS:-3}
work=${BENCH_DIR:-/tmp/velorn-bench-referral}
jobs=${BENCH_JOBS:-4}
die() { echo "bench/run_referral.sh: $*" >&2; exit 1; }
note() { echo "bench/run_referral.sh: $*" >&2; }
while [ $# -gt 0 ]; do
  case $1 in
    -r) [ $# -ge 2 ] || die "-r needs a number"; reps=$2; shift 2 ;;
    -h|--help) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
case $reps in ''|*[!0-9]*|0) die "the repetition count must be a positive number" ;; esac
case $jobs in ''|*[!0-9]*|0) die "BENCH_JOBS must be a positive number" ;; esac
case $work in /|"") die "BENCH_DIR must name a directory" ;; esac

bash "$repo/scripts/deps.sh"
dpkg-query -W -f='${Status}' libldap-dev 2>/dev/null | grep -q "install ok installed" ||
  die "libldap-dev (the peer) is not installed; bench/run.sh installs it"

mkdir -p "$work"
note "building the library (Release) in $work/velorn"
{ cmake -S "$repo" -B "$work/velorn" -DCMAKE_BUILD_TYPE=Release -DVELORN_TESTS=OFF &&
  cmake --build "$work/velorn" -j"$jobs"; } >"$work/velorn.build.log" 2>&1 ||
  { tail -n 40 "$work/velorn.build.log" >&2; die "the library build failed"; }
libdir=$work/velorn/libraries
[ -e "$libdir/libvelornldap.so" ] || die "no libvelornldap.so in $libdir"
cflags=(-std=c11 -O2 -Wall -Wextra -Werror -pthread)
mkdir -p "$work/bin"
cc "${cflags[@]}" -DBENCH_EXPECT_VELORN -I"$repo/include" -o "$work/bin/ours" "$here/bench_referral.c" \
   -L"$libdir" -lvelornldap -Wl,-rpath,"$libdir" || die "building against this library failed"
cc "${cflags[@]}" -o "$work/bin/peer" "$here/bench_referral.c" -lldap -llber || die "building against the peer failed"
ldd "$work/bin/ours" | grep -q libvelornldap || die "ours does not load libvelornldap"
if ldd "$work/bin/ours" | grep -Eq 'libldap[-.]|liblber[-.]'; then die "ours loads the peer"; fi
if ldd "$work/bin/peer" | grep -q velorn; then die "the peer build loads this library"; fi

dirs=()
cleanup() {
  for d in "${dirs[@]}"; do bash "$repo/tests/support/slapd/stop_slapd.sh" "$d" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
note "starting the referral pair with 10,000 generated entries on instance 2"
facts=$(bash "$repo/tests/support/slapd/launch_slapd_pair.sh" --bulk-count 10000 --log-level 0 --owner-pid $$) ||
  die "the referral pair did not start"
env_one=$(printf '%s\n' "$facts" | sed -n 's/^VELORN_PAIR_ONE_ENV=//p')
env_two=$(printf '%s\n' "$facts" | sed -n 's/^VELORN_PAIR_TWO_ENV=//p')
dirs=("${env_one%/slapd.env}" "${env_two%/slapd.env}")
port_of() { sed -n "s/^VELORN_SLAPD_PORT='\([0-9]*\)'$/\1/p" "$1"; }
export BENCH_REF_HOST=127.0.0.1 BENCH_REF_PORT1=$(port_of "$env_one") BENCH_REF_PORT2=$(port_of "$env_two")
export BENCH_REF_BULK_COUNT=10000

results=$work/results
rm -rf "$results"
mkdir -p "$results"
run_one() { # build rep
  timeout 300 "$work/bin/$1" >"$results/$1.$2" 2>"$results/$1.$2.err" || { cat "$results/$1.$2.err" >&2; die "$1 failed"; }
}
# Warm both servers once.
run_one ours warmup
rm -f "$results"/*.warmup*
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for r in $(seq 1 "$reps"); do
  note "repetition $r of $reps"
  run_one ours "$r"
  run_one peer "$r"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
echo "VelornLDAP against libldap $(dpkg-query -W -f='${Version}\n' libldap-2.5-0 2>/dev/null | head -n 1),"
echo "slapd $(dpkg-query -W -f='${Version}\n' slapd 2>/dev/null | head -n 1), a referral pair on 127.0.0.1, 10,000 entries on instance 2;"
echo "$(nproc) cores, load $load_before before and $load_after after; median of $reps run(s) per build."
echo
for f in "$results"/ours.* "$results"/peer.*; do
  case $f in *.err) continue ;; esac
  b=${f##*/}; b=${b%%.*}
  awk -F'\t' -v b="$b" '$1 == "F" { print b "\t" $2 "\t" $3 "\t" $4 "\t" $5 }' "$f"
done | awk -F'\t' '
  function median(list,   a, n, i, j, t) {
    n = split(list, a, " ")
    for (i = 2; i <= n; i++) { t = a[i] + 0; for (j = i - 1; j >= 1 && a[j] + 0 > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] + 0 : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { key = $2 SUBSEP $3; unit[key] = $4; vals[$1, key] = vals[$1, key] " " $5; seen[key] = 1 }
  END {
    split("referral.10k.stream direct.10k.stream referral.base direct.base", sc, " ")
    split("cpu wall p50 p99", fig, " ")
    printf "%-22s %-6s %-12s %12s %12s %9s\n", "scenario", "figure", "unit", "ours", "peer", "ours/peer"
    for (i = 1; i <= 4; i++) for (k = 1; k <= 4; k++) {
      key = sc[i] SUBSEP fig[k]
      if (!(key in seen)) continue
      o = median(vals["ours", key]); p = (("peer", key) in vals) ? median(vals["peer", key]) : 0
      m[sc[i], fig[k], "ours"] = o; m[sc[i], fig[k], "peer"] = p
      r = "-"
      if (p > 0) r = sprintf("%.2f", o / p)
      printf "%-22s %-6s %-12s %12.4g %12.4g %9s\n", sc[i], fig[k], unit[key], o, p, r
    }
    printf "\n"
    printf "client CPU per entry through the reference, ours/peer:      %.2f (at most 0.5)\n", m["referral.10k.stream", "cpu", "ours"] / m["referral.10k.stream", "cpu", "peer"]
    printf "client CPU per entry through the reference, ours/direct:    %.2f (at most 1.15)\n", m["referral.10k.stream", "cpu", "ours"] / m["direct.10k.stream", "cpu", "ours"]
    printf "median latency of a base search by referral, ours/direct:   %.2f (at most 2.2)\n", m["referral.base", "p50", "ours"] / m["direct.base", "p50", "ours"]
  }'
