#!/usr/bin/env bash
# stream_vs_bare.sh: `ferrolt stream` against a bare libmongoc replay loop
# (bench/stream/stream_tool.cc `bare`: one thread reads the database's change
# stream and sends what it read as unordered client bulkWrite commands of
# 200 changes, the last change per key standing for that key; nothing else),
# between dev servers.
#
# On a dev-server replica set it first takes, for each round, a `ferrolt
# snapshot` of the empty collection bench.docs into a fresh dev server that
# requires SASL PLAIN, so that each run stands at phase streaming with T0
# before the changes, and takes the bare loop's resume token. Then it
# applies CHANGES changes (default 200,000: inserts, updates and deletes
# over KEYS = 50,000 integer keys, seeded; with the defaults 36% inserts,
# 48% updates, 16% deletes) to bench.docs, in ordered bulkWrite commands
# of 1000, and replays them ROUNDS times each: `ferrolt stream` (default
# options) into that round's destination, and the bare loop into a fresh
# PLAIN dev server. The order alternates (ferrolt first, then bare first,
# ...). Each replay is timed from its process start until the destination
# holds the source's final state, which a poller checks every 100 ms by
# count and, when the count matches, by an FNV-1a digest of every
# document's bytes in _id order (so the rate is honest: all changes
# applied, byte for byte). It prints each replay's rate (changes / that
# time), the CPU seconds of the replayer and of both servers, the load,
# the replayer's CPU per change and the write commands the destination
# received per change,
# then the best rate of each side, their ratio (target >= 1.0) and
# ferrolt's peak resident memory (VmHWM).
#
# Build first (release preset only; the figures of other builds mean nothing):
#   cmake --preset release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
#     -DCMAKE_C_COMPILER_LAUNCHER=ccache
#   cmake --build --preset release -j2 --target ferrolt ferrolt-devserver stream_tool lag_driver
# Then, from the repository root:
#   bench/stream_vs_bare.sh                   # 200,000 changes, 2 rounds of each
#   bench/stream_vs_bare.sh -n 50000 -r 1     # a quick try
#   bench/stream_vs_bare.sh -- --stream-writers 4   # extra ferrolt flags, experiments only
# Options:
#   -n CHANGES  changes to generate and replay (default 200000)
#   -k KEYS     distinct keys (default 50000)
#   -s SEED     workload seed (default 1)
#   -d N        a change to a present key deletes it one time in N, else
#               updates it (default 4; 0: no deletes)
#   -r ROUNDS   replays of each kind (default 2)
#   -b DIR      build directory (default build/release)
#   --ferrolt PATH  the ferrolt binary to run (default DIR/src/ferrolt): to
#               compare two builds on the same dev-server binaries
#   --keep      keep the work directory (server and ferrolt logs) and print its path
#   --check     exit 1 when the ratio target is missed (default: only print the verdict)
#   --perf      run each ferrolt replay under `perf record --call-graph dwarf`, the
#               profile in the work directory (implies --keep; ferrolt's figures
#               are then perf's and the profiler's, not to be compared)
# The machine is shared: note the load beside the figures, and prefer
# comparing the two sides within one run over comparing runs.
set -euo pipefail

bench_name=stream_vs_bare
source "$(dirname "$0")/stream/lib.sh"

changes=200000
rounds=2
perf=0
while (($# > 0)); do
  case "$1" in
    -n) changes="$2"; shift 2 ;;
    -r) rounds="$2"; shift 2 ;;
    --perf) perf=1; keep=1; shift ;;
    *) common_option "$@"; shift "$consumed" ;;
  esac
done
require_positive changes keys seed rounds
require_count delete_one_in
require_built
setup_work

db=bench
coll=docs
echo "stream_vs_bare: $changes changes over $keys keys (seed $seed, -d $delete_one_in), $rounds round(s); load $(load)"
start_server source --mode replset --oplog-size $((changes + 100000))
src_pid=$server_pid
src_uri="mongodb://$server_addr/?replicaSet=rs0"
"$tool" create "$src_uri" "$db" "$coll"

# ferrolt_flags ROUND: the flags of that round's ferrolt commands (default
# options otherwise), in the array flags.
ferrolt_flags() {
  flags=(--run-id "bench-$1"
    --source-uri "$src_uri" --source-database "$db"
    --destination-uri "mongodb://${fdst_addr[$1]}/?directConnection=true"
    --destination-username "$user"
    --observability-metrics-address 127.0.0.1:0
    --deadletter-path "$work/dlq-$1")
}

# Each round's ferrolt run, at phase streaming before any change is made.
declare -A fdst_pid fdst_addr
for ((round = 1; round <= rounds; round++)); do
  start_server "dest-ferrolt-$round" --user "$user"
  fdst_pid[$round]=$server_pid
  fdst_addr[$round]=$server_addr
  ferrolt_flags "$round"
  FERROLT_DESTINATION_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" \
    "$ferrolt" snapshot "${flags[@]}" 2>"$work/snapshot-$round.log" ||
    { echo "stream_vs_bare: ferrolt snapshot failed; see $work/snapshot-$round.log" >&2; keep=1; exit 1; }
done
token=$("$tool" token "$src_uri" "$db")
"$tool" generate "$src_uri" "$db" "$coll" "$changes" "$keys" "$seed" "$delete_one_in"
read -r want_count want_digest < <("$tool" digest "$src_uri" "$db" "$coll")
echo "source final state: $want_count documents, digest $want_digest"

declare -A best=([ferrolt]=0 [bare]=0)
peak_rss=0

# replay KIND ROUND: one timed replay, checked and reported.
replay() {
  local kind="$1" round="$2" dst_pid dst_addr
  if [[ "$kind" == ferrolt ]]; then
    dst_pid=${fdst_pid[$round]}
    dst_addr=${fdst_addr[$round]}
  else
    start_server "dest-bare-$round" --user "$user"
    dst_pid=$server_pid
    dst_addr=$server_addr
  fi
  local dst_uri="mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$dst_addr/?directConnection=true&authMechanism=PLAIN"
  local src_cpu0 dst_cpu0 start end pid rss=0 replayer_cpu writes0 writes1
  src_cpu0=$(cpu_of "$src_pid")
  dst_cpu0=$(cpu_of "$dst_pid")
  read -r _ writes0 < <("$tool" commands "$dst_uri")
  start=$(date +%s%N)
  if [[ "$kind" == ferrolt ]]; then
    ferrolt_flags "$round"
    local run=("$ferrolt")
    ((perf)) && run=(perf record -q -F 1000 --call-graph dwarf,16384 -o "$work/perf-$round.data" -- "$ferrolt")
    FERROLT_DESTINATION_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" \
      "${run[@]}" stream "${flags[@]}" "${extra[@]}" 2>"$work/stream-$round.log" &
    pid=$!
  else
    /usr/bin/time -f '%M %U %S' -o "$work/time-bare-$round" \
      "$tool" bare "$src_uri" "$db" "$token" "$dst_uri" "$changes" >"$work/bare-$round.out" &
    pid=$!
  fi
  if ! "$tool" wait "$dst_uri" "$db" "$coll" "$want_count" "$want_digest" 600 >"$work/wait-$kind-$round.out"; then
    echo "stream_vs_bare: the $kind replay never reached the source's state; see $work" >&2
    keep=1
    exit 1
  fi
  end=$(date +%s%N)
  if [[ "$kind" == ferrolt ]]; then
    rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    replayer_cpu=$(cpu_of "$pid")
    kill -INT "$pid"
    wait "$pid" || true  # an interrupted stream exits 1 by design
    ((rss > peak_rss)) && peak_rss=$rss
  else
    wait "$pid" || { echo "stream_vs_bare: the bare loop failed" >&2; keep=1; exit 1; }
    local u s
    read -r rss u s <"$work/time-bare-$round"
    replayer_cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%.2f", u + s }')
  fi
  local src_cpu dst_cpu rate wall per_change
  src_cpu=$(awk -v a="$src_cpu0" -v b="$(cpu_of "$src_pid")" 'BEGIN { printf "%.1f", b - a }')
  dst_cpu=$(awk -v a="$dst_cpu0" -v b="$(cpu_of "$dst_pid")" 'BEGIN { printf "%.1f", b - a }')
  read -r _ writes1 < <("$tool" commands "$dst_uri")
  per_change=$(awk -v c="$replayer_cpu" -v w=$((writes1 - writes0)) -v n="$changes" \
    'BEGIN { printf "replayer %.1f us/change, %d write commands (%.4f/change)", c * 1e6 / n, w, w / n }')
  stop_server "$dst_pid"
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
  rate=$(awk -v n="$changes" -v w="$wall" 'BEGIN { printf "%.0f", n / w }')
  printf '%-7s round %d: %7d changes/s  wall %6.2f s  cpu: replayer %5.1f s, source %5.1f s, destination %5.1f s  peak RSS %4d MiB  load %s\n' \
    "$kind" "$round" "$rate" "$wall" "$replayer_cpu" "$src_cpu" "$dst_cpu" $((rss / 1024)) "$(load)"
  printf '                  %s\n' "$per_change"
  ((rate > best[$kind])) && best[$kind]=$rate
  return 0
}

for ((round = 1; round <= rounds; round++)); do
  if ((round % 2 == 1)); then
    replay ferrolt "$round"
    replay bare "$round"
  else
    replay bare "$round"
    replay ferrolt "$round"
  fi
done
stop_server "$src_pid"

ratio=$(awk -v f="${best[ferrolt]}" -v b="${best[bare]}" 'BEGIN { printf "%.3f", f / b }')
echo "best ferrolt:      ${best[ferrolt]} changes/s${extra[*]:+ (with ${extra[*]})}"
echo "best bare loop:    ${best[bare]} changes/s"
echo "ratio:             $ratio (target >= 1.0)"
echo "ferrolt peak RSS:  $((peak_rss / 1024)) MiB"
echo "load at the end:   $(load)"
met=$(awk -v r="$ratio" 'BEGIN { print (r >= 1.0) ? 1 : 0 }')
if ((met)); then echo "target met"; else echo "target missed"; fi
if ((check && !met)); then exit 1; fi
exit 0
