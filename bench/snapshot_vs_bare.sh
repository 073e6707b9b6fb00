#!/usr/bin/env bash
# snapshot_vs_bare.sh: `ferrolt snapshot` against the least a program can do
# to copy a collection (bench/snapshot/bare_copy.cc: one reader thread with
# a find of batch 1000, one writer thread with unordered insert-many of
# 1000, nothing else), between dev servers.
#
# It seeds DOCS documents of about 1 KiB with integer _ids into a dev-server
# replica set (bench.docs), then copies them ROUNDS times each with ferrolt
# (default options) and with the bare loop, each copy into a fresh dev
# server that requires SASL PLAIN and is stopped after its copy. The order
# alternates (ferrolt first, then bare first, ...), so that neither side
# always runs on a warmer or cooler machine. Before them one bare copy runs
# untimed: on this kind of virtual machine the first GiB a process takes
# after the seed costs up to twice as much to fault in as memory that was
# used and freed before, which would penalise whichever copy came first. Every copy is checked by
# counting the destination's documents. It prints each copy's rate (DOCS /
# wall time of the whole process, connecting and planning included), the
# CPU seconds of the copier and of both servers during the copy, the load
# average, then the best rate of each side, their ratio and ferrolt's peak
# resident memory (/usr/bin/time %M).
#
# Targets: ferrolt >= 0.9 x the bare loop; ferrolt's peak RSS < 300 MB.
#
# Build first (release preset only; the figures of other builds mean nothing):
#   cmake --preset release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
#     -DCMAKE_C_COMPILER_LAUNCHER=ccache
#   cmake --build --preset release -j2 --target ferrolt ferrolt-devserver bare_copy bench_docs
# Then, from the repository root:
#   bench/snapshot_vs_bare.sh                  # 1,000,000 documents, 2 rounds (~4 GB RAM peak)
#   bench/snapshot_vs_bare.sh -n 100000        # a quick run of a minute or two
#   bench/snapshot_vs_bare.sh -n 200000 -- --snapshot-workers-per-collection 2
#                                              # extra ferrolt flags, for experiments only
# Options:
#   -n DOCS     documents to seed and copy (default 1000000)
#   -r ROUNDS   copies of each kind (default 2)
#   -b DIR      build directory (default build/release)
#   -k          keep the work directory (server and ferrolt logs) and print its path
#   --check     exit 1 when a target is missed (default: only print the verdict)
#   --no-warmup skip the untimed copy before the measured ones
# The machine is shared: note the load beside the figures, and prefer
# comparing the two sides within one run over comparing runs.
set -euo pipefail

docs=1000000
rounds=2
build=build/release
keep=0
check=0
warmup=1
extra=()
while (($# > 0)); do
  case "$1" in
    -n) docs="$2"; shift 2 ;;
    -r) rounds="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    -k) keep=1; shift ;;
    --check) check=1; shift ;;
    --no-warmup) warmup=0; shift ;;
    --) shift; extra=("$@"); break ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "snapshot_vs_bare: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done
[[ "$docs" =~ ^[1-9][0-9]*$ ]] || { echo "snapshot_vs_bare: -n wants a positive count" >&2; exit 2; }
[[ "$rounds" =~ ^[1-9][0-9]*$ ]] || { echo "snapshot_vs_bare: -r wants a positive count" >&2; exit 2; }

ferrolt="$build/src/ferrolt"
devserver="$build/tools/devserver/ferrolt-devserver"
bare="$build/bench/snapshot/bare_copy"
bench_docs="$build/bench/snapshot/bench_docs"
for exe in "$ferrolt" "$devserver" "$bare" "$bench_docs"; do
  [[ -x "$exe" ]] || { echo "snapshot_vs_bare: $exe is missing; build the release preset first" >&2; exit 2; }
done
[[ -x /usr/bin/time ]] || { echo "snapshot_vs_bare: /usr/bin/time is needed for the peak RSS" >&2; exit 2; }

bench=snapshot_vs_bare
# shellcheck source=bench/devservers.sh
source "$(dirname "$0")/devservers.sh"

echo "snapshot_vs_bare: $docs documents of about 1 KiB, $rounds round(s); load $(load)"
start_server source --mode replset
src_pid=$server_pid
src_uri="mongodb://$server_addr/?replicaSet=rs0"
t0=$(date +%s%N)
"$bench_docs" seed "$src_uri" bench docs "$docs"
t1=$(date +%s%N)
echo "seeded in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", (b - a) / 1e9 }') s"

declare -A best=([ferrolt]=0 [bare]=0)
peak_rss=0

# copy KIND ROUND [quiet]: one copy into a fresh destination, checked and
# reported (unless quiet).
copy() {
  local kind="$1" round="$2" quiet="${3:-}"
  start_server "dest-$kind-$round" --user "$user"
  local dst_pid=$server_pid dst_addr=$server_addr
  local dst_uri="mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$dst_addr/?directConnection=true&authMechanism=PLAIN"
  local src_cpu0 dst_cpu0 start end
  src_cpu0=$(cpu_of "$src_pid")
  dst_cpu0=$(cpu_of "$dst_pid")
  local timing="$work/time-$kind-$round"
  start=$(date +%s%N)
  if [[ "$kind" == ferrolt ]]; then
    FERROLT_DESTINATION_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" \
      /usr/bin/time -f '%M %U %S' -o "$timing" \
      "$ferrolt" snapshot --run-id "bench-$round" \
      --source-uri "$src_uri" --source-database bench \
      --destination-uri "mongodb://$dst_addr/?directConnection=true" \
      --destination-username "$user" \
      --observability-metrics-address 127.0.0.1: \
      --deadletter-path "$work/dlq-$round" \
      "${extra[@]}" 2>"$work/ferrolt-$round.log" ||
      { echo "snapshot_vs_bare: ferrolt failed; see $work/ferrolt-$round.log" >&2; keep=1; exit 1; }
  else
    /usr/bin/time -f '%M %U %S' -o "$timing" \
      "$bare" "$src_uri" bench docs "$dst_uri" >"$work/bare-$round.out" ||
      { echo "snapshot_vs_bare: bare_copy failed" >&2; exit 1; }
  fi
  end=$(date +%s%N)
  local src_cpu dst_cpu
  src_cpu=$(awk -v a="$src_cpu0" -v b="$(cpu_of "$src_pid")" 'BEGIN { printf "%.1f", b - a }')
  dst_cpu=$(awk -v a="$dst_cpu0" -v b="$(cpu_of "$dst_pid")" 'BEGIN { printf "%.1f", b - a }')
  "$bench_docs" count "$dst_uri" bench docs "$docs" ||
    { echo "snapshot_vs_bare: the $kind copy is incomplete" >&2; keep=1; exit 1; }
  stop_server "$dst_pid"

  [[ -z "$quiet" ]] || return 0
  local rss user_s sys_s
  read -r rss user_s sys_s <"$timing"
  local rate
  rate=$(awk -v n="$docs" -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", n / ((b - a) / 1e9) }')
  printf '%-7s round %d: %9d docs/s  wall %6.2f s  cpu: copier %5.1f s, source %5.1f s, destination %5.1f s  peak RSS %4d MiB  load %s\n' \
    "$kind" "$round" "$rate" "$(awk -v a="$start" -v b="$end" 'BEGIN { print (b - a) / 1e9 }')" \
    "$(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { print u + s }')" "$src_cpu" "$dst_cpu" \
    $((rss / 1024)) "$(load)"
  ((rate > best[$kind])) && best[$kind]=$rate
  if [[ "$kind" == ferrolt ]] && ((rss > peak_rss)); then peak_rss=$rss; fi
  return 0
}

if ((warmup)); then
  copy bare 0 quiet
  echo "warm-up copy done (not counted)"
fi
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2 == 1)); then
    copy ferrolt "$round"
    copy bare "$round"
  else
    copy bare "$round"
    copy ferrolt "$round"
  fi
done
stop_server "$src_pid"

ratio=$(awk -v f="${best[ferrolt]}" -v b="${best[bare]}" 'BEGIN { printf "%.3f", f / b }')
rss_mib=$((peak_rss / 1024))
echo "best ferrolt:      ${best[ferrolt]} docs/s${extra[*]:+ (with ${extra[*]})}"
echo "best bare loop:    ${best[bare]} docs/s"
echo "ratio:             $ratio (target >= 0.9)"
echo "ferrolt peak RSS:  $rss_mib MiB (target < 300 MB = 286 MiB)"
echo "load at the end:   $(load)"
met=$(awk -v r="$ratio" -v m="$peak_rss" 'BEGIN { print (r >= 0.9 && m * 1024 < 300e6) ? 1 : 0 }')
if ((met)); then echo "targets met"; else echo "targets missed"; fi
if ((check && !met)); then exit 1; fi
exit 0
