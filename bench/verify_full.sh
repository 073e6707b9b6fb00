#!/usr/bin/env bash
# verify_full.sh: `ferrolt verify --full` against a bare libmongoc copy loop
# (bench/snapshot/bare_copy.cc: one reader thread with a find of batch 1000,
# one writer thread with unordered insert-many of 1000, nothing else) over
# the same data, between dev servers.
#
# It seeds DOCS documents of about 1 KiB with integer _ids into a dev-server
# replica set (bench.docs). Each round copies them with the bare loop into
# a fresh dev server that requires SASL PLAIN (timed: the bare rate), then
# runs `ferrolt verify --full -o json` (default options) between the source
# and that copy (timed: the verify rate), checks that it exited 0 having
# checked every document, and stops the copy. One untimed bare copy runs
# first, as in snapshot_vs_bare.sh, so that the first timed process does not
# pay for faulting in fresh memory. It prints each round's two rates (DOCS
# / wall time of the whole process, connecting included), the CPU seconds
# of each process and of both servers, the load, then the best rate of each
# side, their ratio and ferrolt's peak resident memory (/usr/bin/time %M).
#
# Targets: the full verify checks documents at >= 1.0 x the bare copy
# loop's rate; ferrolt's peak RSS < 300 MB.
#
# Build first (release preset only; the figures of other builds mean nothing):
#   cmake --preset release
#   cmake --build --preset release -j2 --target ferrolt ferrolt-devserver bare_copy bench_docs
# Then, from the repository root:
#   bench/verify_full.sh                  # 1,000,000 documents, 2 rounds (~4 GB RAM peak)
#   bench/verify_full.sh -n 100000 -r 1   # a quick run
#   bench/verify_full.sh -- --snapshot-workers-per-collection 8
#                                         # extra ferrolt flags, for experiments only
# Options:
#   -n DOCS     documents to seed, copy and verify (default 1000000)
#   -r ROUNDS   rounds (default 2)
#   -b DIR      build directory (default build/release)
#   -k          keep the work directory (server and ferrolt logs) and print its path
#   --check     exit 1 when a target is missed (default: only print the verdict)
# The machine is shared: note the load beside the figures, and prefer
# comparing the two sides within one run over comparing runs.
set -euo pipefail

docs=1000000
rounds=2
build=build/release
keep=0
check=0
extra=()
while (($# > 0)); do
  case "$1" in
    -n) docs="$2"; shift 2 ;;
    -r) rounds="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    -k) keep=1; shift ;;
    --check) check=1; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "verify_full: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
[[ "$docs" =~ ^[1-9][0-9]*$ ]] || { echo "verify_full: -n wants a positive count" >&2; exit 2; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "verify_full: -r wants a positive count" >&2; exit 2; }

ferrolt="$build/src/ferrolt"
devserver="$build/tools/devserver/ferrolt-devserver"
bare="$build/bench/snapshot/bare_copy"
bench_docs="$build/bench/snapshot/bench_docs"
for exe in "$ferrolt" "$devserver" "$bare" "$bench_docs"; do
  [[ -x "$exe" ]] || { echo "verify_full: $exe is missing; build the release preset first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "verify_full: /usr/bin/time is needed for the peak RSS" >&2; exit 2; }

bench=verify_full
# shellcheck source=bench/devservers.sh
source "$(dirname "$0")/devservers.sh"

echo "verify_full: $docs documents of about 1 KiB, $rounds round(s); load $(load)"
start_server source --mode replset
src_pid=$server_pid
src_uri="mongodb://$server_addr/?replicaSet=rs0"
"$bench_docs" seed "$src_uri" bench docs "$docs"

declare -A best=([verify]=0 [bare]=0)
peak_rss=0

# timed KIND ROUND DST_PID OUT CMD...: runs CMD under /usr/bin/time with
# its standard output in OUT and its standard error in OUT.log, and prints
# its rate and CPU figures; sets rate and rss.
timed() {
  local kind="$1" round="$2" dst_pid="$3" out="$4"; shift 4
  local timing="$work/time-$kind-$round" src_cpu0 dst_cpu0 start end
  src_cpu0=$(cpu_of "$src_pid")
  dst_cpu0=$(cpu_of "$dst_pid")
  start=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$timing" "$@" >"$out" 2>"$out.log" ||
    { echo "$bench: $kind failed; see $out.log" >&2; keep=1; exit 1; }
  end=$(date +%s%N)
  local src_cpu dst_cpu user_s sys_s
  src_cpu=$(awk -v a="$src_cpu0" -v b="$(cpu_of "$src_pid")" 'BEGIN { printf "%.1f", b - a }')
  dst_cpu=$(awk -v a="$dst_cpu0" -v b="$(cpu_of "$dst_pid")" 'BEGIN { printf "%.1f", b - a }')
  read -r rss user_s sys_s <"$timing"
  rate=$(awk -v n="$docs" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) }')
  printf '%-6s round %d: %9d docs/s  wall %6.2f s  cpu: process %5.1f s, source %5.1f s, destination %5.1f s  peak RSS %4d MiB  load %s\n' \
    "$kind" "$round" "$rate" "$(awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) / 1e9 }')" \
    "$(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { print u + s }')" "$src_cpu" "$dst_cpu" \
    $((rss / 1024)) "$(load)"
  ((rate > best[$kind])) && best[$kind]=$rate
  return 0
}

for ((round = 0; round <= rounds; round++)); do
  start_server "dest-$round" --user "$user"
  dst_pid=$server_pid
  dst_addr=$server_addr
  dst_uri="mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$dst_addr/?directConnection=true&authMechanism=PLAIN"
  if ((round == 0)); then
    "$bare" "$src_uri" bench docs "$dst_uri" >/dev/null
    stop_server "$dst_pid"
    echo "warm-up copy done (not counted)"
    continue
  fi
  timed bare "$round" "$dst_pid" "$work/bare-$round.out" "$bare" "$src_uri" bench docs "$dst_uri"
  "$bench_docs" count "$dst_uri" bench docs "$docs" ||
    { echo "verify_full: the bare copy is incomplete" >&2; keep=1; exit 1; }
  report="$work/verify-$round.json"
  FERROLT_DESTINATION_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" timed verify "$round" "$dst_pid" \
    "$report" "$ferrolt" verify --full -o json \
    --source-uri "$src_uri" --source-database bench \
    --destination-uri "mongodb://$dst_addr/?directConnection=true" \
    --destination-username "$user" \
    --observability-metrics-enabled=false \
    --deadletter-path "$work/dlq" \
    "${extra[@]}"
  checked=$(sed -n 's/^  "Checked": \([0-9]*\),$/\1/p' "$report")
  [[ "$checked" == "$docs" ]] ||
    { echo "verify_full: verify checked ${checked:-?} of $docs documents" >&2; keep=1; exit 1; }
  grep -q '^  "Matches": true,$' "$report" ||
    { echo "verify_full: verify found differences; see $report" >&2; keep=1; exit 1; }
  ((rss > peak_rss)) && peak_rss=$rss
  stop_server "$dst_pid"
done
stop_server "$src_pid"

ratio=$(awk -v f="${best[verify]}" -v b="${best[bare]}" 'BEGIN { printf "%.3f", f / b }')
rss_mib=$((peak_rss / 1024))
echo "best verify --full: ${best[verify]} docs/s${extra[*]:+ (with ${extra[*]})}"
echo "best bare copy:     ${best[bare]} docs/s"
echo "ratio:              $ratio (target >= 1.0)"
echo "ferrolt peak RSS:   $rss_mib MiB (target < 300 MB = 286 MiB)"
echo "load at the end:    $(load)"
met=$(awk -v r="$ratio" -v m="$peak_rss" 'BEGIN { print (r >= 1.0 && m * 1024 < 300e6) ? 1 : 0 }')
if ((met)); then echo "targets met"; else echo "targets missed"; fi
if ((check && !met)); then exit 1; fi
exit 0
