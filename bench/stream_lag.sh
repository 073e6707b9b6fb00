#!/usr/bin/env bash
# stream_lag.sh: how far `ferrolt run` trails a source under a steady write
# load, between dev servers.
#
# It starts a dev-server replica set (the source: database bench with an
# empty collection docs)
# and a dev server that requires SASL PLAIN (the destination), starts
# `ferrolt run` (default options, metrics on a free loopback port) and waits
# until its snapshot of the empty database is done and it streams. Then
# bench/stream/lag_driver.cc writes RATE changes per second (default 5,000:
# inserts, updates and deletes over KEYS = 50,000 keys, seeded) for SECONDS
# (default 60), paced against the clock, every 100th change being an insert
# of a probe that carries its write time; meanwhile it reads
# "ferrolt_stream_lag_seconds" from /metrics every second and polls the
# destination every 10 ms for the probes. It prints the achieved write
# rate, the lag gauge's series and maximum, the probes' end-to-end delay
# (p50, p99, max), and checks that the destination ends equal to the source
# (count and digest of every document's bytes), the CPU of each process and
# the write commands the destination received. Targets: lag < 2 s at every
# scrape, p50 delay < 50 ms, p99 delay < 250 ms.
#
# Build first (release preset only):
#   cmake --preset release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
#     -DCMAKE_C_COMPILER_LAUNCHER=ccache
#   cmake --build --preset release -j2 --target ferrolt ferrolt-devserver stream_tool lag_driver
# Then, from the repository root:
#   bench/stream_lag.sh                          # 5,000 changes/s for 60 s
#   bench/stream_lag.sh --seconds 10 --rate 2000 # a quick try
#   bench/stream_lag.sh -- --stream-writers 4    # extra ferrolt flags, experiments only
# Options:
#   --seconds S  how long the writer writes (default 60)
#   --rate R     changes per second (default 5000)
#   --perf       profile ferrolt while the driver runs (`perf record --call-graph
#                dwarf`, into the work directory; implies --keep)
#   -k KEYS      distinct keys (default 50000)
#   -s SEED      workload seed (default 1)
#   -d N         a change to a present key deletes it one time in N, else
#                updates it (default 4; 0: no deletes)
#   -b DIR       build directory (default build/release)
#   --ferrolt PATH  the ferrolt binary to run (default DIR/src/ferrolt): to
#               compare two builds on the same dev-server binaries
#   --keep       keep the work directory (server and ferrolt logs) and print its path
#   --check      exit 1 when a target is missed (default: only print the verdict)
# The machine is shared: note the load beside the figures.
set -euo pipefail

bench_name=stream_lag
source "$(dirname "$0")/stream/lib.sh"

seconds=60
perf=0
rate=5000
while (($# > 0)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --perf) perf=1; keep=1; shift ;;
    *) common_option "$@"; shift "$consumed" ;;
  esac
done
require_positive seconds rate keys seed
require_count delete_one_in
require_built
setup_work

db=bench
echo "stream_lag: $rate changes/s for $seconds s over $keys keys (seed $seed, -d $delete_one_in); load $(load)"
start_server source --mode replset --oplog-size $((rate * seconds + 100000))
src_pid=$server_pid
src_uri="mongodb://$server_addr/?replicaSet=rs0"
"$tool" create "$src_uri" "$db" docs
start_server destination --user "$user"
dst_pid=$server_pid
dst_addr=$server_addr
dst_uri="mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$dst_addr/?directConnection=true&authMechanism=PLAIN"

FERROLT_DESTINATION_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" \
  "$ferrolt" run --run-id bench-lag \
  --source-uri "$src_uri" --source-database "$db" \
  --destination-uri "mongodb://$dst_addr/?directConnection=true" \
  --destination-username "$user" \
  --observability-metrics-address 127.0.0.1:0 \
  --deadletter-path "$work/dlq" \
  "${extra[@]}" 2>"$work/ferrolt.log" &
ferrolt_pid=$!

for ((i = 0; ; i++)); do
  grep -q '"snapshot complete; transitioning to streaming"' "$work/ferrolt.log" && break
  if ((i > 600)) || ! kill -0 "$ferrolt_pid" 2>/dev/null; then
    echo "stream_lag: ferrolt did not reach the stream phase; see $work/ferrolt.log" >&2
    keep=1
    exit 1
  fi
  sleep 0.1
done
metrics_port=$(ss -H -ltnp | awk -v p="pid=$ferrolt_pid," 'index($0, p) { n = split($4, a, ":"); print a[n]; exit }')
[[ -n "$metrics_port" ]] || { echo "stream_lag: ferrolt's metrics port not found" >&2; keep=1; exit 1; }

cpu0=$(cpu_of "$ferrolt_pid")
src_cpu0=$(cpu_of "$src_pid")
dst_cpu0=$(cpu_of "$dst_pid")
read -r _ writes0 < <("$tool" commands "$dst_uri")
rc=0
if ((perf)); then
  perf record -q -F 1000 --call-graph dwarf,16384 -p "$ferrolt_pid" -o "$work/perf.data" 2>/dev/null &
  perf_pid=$!
fi
"$driver" "$src_uri" "$dst_uri" "$db" 127.0.0.1 "$metrics_port" "$rate" "$seconds" "$keys" "$seed" "$delete_one_in" |
  tee "$work/driver.out" || rc=$?
rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$ferrolt_pid/status")
if ((perf)); then
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
printf 'cpu:       ferrolt %.1f s, source %.1f s, destination %.1f s; ferrolt peak RSS %d MiB; load %s\n' \
  "$(awk -v a="$cpu0" -v b="$(cpu_of "$ferrolt_pid")" 'BEGIN { print b - a }')" \
  "$(awk -v a="$src_cpu0" -v b="$(cpu_of "$src_pid")" 'BEGIN { print b - a }')" \
  "$(awk -v a="$dst_cpu0" -v b="$(cpu_of "$dst_pid")" 'BEGIN { print b - a }')" \
  $((rss / 1024)) "$(load)"
read -r _ writes1 < <("$tool" commands "$dst_uri")
printf 'commands:  %d write commands on the destination while the driver ran (%.1f per 1000 changes asked)\n' \
  $((writes1 - writes0)) "$(awk -v w=$((writes1 - writes0)) -v n=$((rate * seconds)) 'BEGIN { print w * 1000 / n }')"
kill -INT "$ferrolt_pid"
wait "$ferrolt_pid" || true  # an interrupted run exits 1 by design
if ((rc != 0)); then
  echo "stream_lag: the driver failed; see $work" >&2
  keep=1
  exit 1
fi
if ((check)) && grep -q MISSED "$work/driver.out"; then exit 1; fi
exit 0
