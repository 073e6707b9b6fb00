#!/usr/bin/env bash
# snapshot_scale.sh: `ferrolt snapshot` on the shapes that strain a copy
# beyond one ordinary collection, between dev servers. One scenario per run:
#
#   collections  COLLS collections of DOCS documents of about 1 KiB
#                (default 10,000 x 10), against one collection holding the
#                same COLLS x DOCS documents, copied RUNS times each,
#                alternating: the median wall times, their ratio, and the
#                checkpoint documents per small collection.
#                Targets: ratio <= 5; at most 2 checkpoint documents per
#                small collection. Also times `ferrolt status` of that run.
#   large        DOCS documents of SIZE bytes (default 5,000 of 1 MiB) in
#                one collection, ferrolt with --snapshot-range-samples 8 and
#                otherwise default options, against the bare copy loop
#                (bench/snapshot/bare_copy.cc): bytes per second of both,
#                and ferrolt's peak resident memory.
#                Targets: rate >= 0.8 x the bare loop's; peak RSS < 1 GiB.
#   big          DOCS documents of SIZE bytes (default 20,000,000 of 100) in
#                one collection, then the same copy of the first 1,000,000
#                (a separate source): both rates, peak RSS, and the
#                checkpoint flush times over the big copy, from the
#                "ferrolt_checkpoint_flush_seconds" histogram scraped every
#                10 s. Needs about 250 bytes per document on each dev server.
#                Targets: rate >= 0.85 x the rate at 1,000,000; peak RSS <
#                300 MB.
#   join         DOCS documents of SIZE bytes (default 2,000,000 of 100) in
#                one collection, copied by one process, then by three on
#                one run (the owner and two with --join, each with the
#                default workers) into a fresh destination: both rates (the
#                three processes' wall time is from the owner's start to
#                the last exit), the documents each process copied, and the
#                CPU seconds of every process. What bounds the combined rate
#                on this machine is the CPU the five processes share.
#
# Every copy goes into a fresh dev server that requires SASL PLAIN and is
# checked by counting the destination's documents. Rates count the whole
# process (connecting, planning and index builds included).
#
# Build first (release preset only):
#   cmake --build --preset release -j2 --target ferrolt ferrolt-devserver bare_copy bench_docs
# Then, from the repository root:
#   bench/snapshot_scale.sh collections
#   bench/snapshot_scale.sh large
#   bench/snapshot_scale.sh big -n 5000000
#   bench/snapshot_scale.sh join
# Options:
#   -c COLLS   collections (collections scenario)
#   -n DOCS    documents (per collection in the collections scenario)
#   -r RUNS    copies of each kind, alternating (collections scenario;
#              default 3): the ratio is of the median times
#   -s SIZE    document size in bytes (large and big)
#   -b DIR     build directory (default build/release)
#   -k         keep the work directory and print its path
#   --perf     profile the last ferrolt copy with perf (call graphs) into
#              the kept work directory
#   --         extra ferrolt flags follow, for experiments only
set -euo pipefail

scenario="${1:-}"
[[ "$scenario" =~ ^(collections|large|big|join)$ ]] || {
  echo "usage: $0 collections|large|big|join [options] (try --help)" >&2
  [[ "$scenario" == -h || "$scenario" == --help ]] && sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
}
shift
colls=10000
runs=3
docs=""
size=""
build=build/release
keep=0
perf=0
extra=()
while (($# > 0)); do
  case "$1" in
    -c) colls="$2"; shift 2 ;;
    -n) docs="$2"; shift 2 ;;
    -r) runs="$2"; shift 2 ;;
    -s) size="$2"; shift 2 ;;
    -b) build="$2"; shift 2 ;;
    -k) keep=1; shift ;;
    --perf) perf=1; keep=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "snapshot_scale: unknown argument $1" >&2; exit 2 ;;
  esac
done
case "$scenario" in
  collections) docs="${docs:-10}" ;;
  large) docs="${docs:-5000}"; size="${size:-1048576}" ;;
  big) docs="${docs:-20000000}"; size="${size:-100}" ;;
  join) docs="${docs:-2000000}"; size="${size:-100}" ;;
esac

ferrolt="$build/src/ferrolt"
devserver="$build/tools/devserver/ferrolt-devserver"
bare="$build/bench/snapshot/bare_copy"
bench_docs="$build/bench/snapshot/bench_docs"
for exe in "$ferrolt" "$devserver" "$bare" "$bench_docs"; do
  [[ -x "$exe" ]] || { echo "snapshot_scale: $exe is missing; build the release preset first" >&2; exit 2; }
done

bench=snapshot_scale
# shellcheck source=bench/devservers.sh
source "$(dirname "$0")/devservers.sh"
profile=()
if ((perf)); then profile=(perf record -q -g -o "$work/perf.data" --); fi

now() { date +%s%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b - a) / 1e9 }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ferrolt_start NAME SRC_URI DST_ADDR RUN [FLAGS...]: one snapshot process
# in the background, its pid in started_pid and its metrics port in
# metrics_port, its log and time in the work directory.
ferrolt_start() {
  local name="$1" src="$2" dst="$3" run="$4"; shift 4
  metrics_port=$((10000 + RANDOM % 22000))  # below the kernel's ephemeral range
  FERROLT_DESTINATION_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" \
    /usr/bin/time -f '%M %U %S' -o "$work/time-$name" \
    "${profile[@]}" "$ferrolt" snapshot --run-id "$run" \
    --source-uri "$src" --source-database bench \
    --destination-uri "mongodb://$dst/?directConnection=true" \
    --destination-username "$user" \
    --observability-metrics-address "127.0.0.1:$metrics_port" \
    --deadletter-path "$work/dlq-$name" \
    "$@" "${extra[@]}" 2>"$work/ferrolt-$name.log" &
  started_pid=$!
}

# ferrolt_copy NAME SRC_URI [FLAGS...]: one snapshot into a fresh
# destination, from the source server src_pid; sets dst_uri, dst_pid, wall
# (s), rss (KiB) and cpu (the CPU seconds of ferrolt and both servers) and
# leaves the destination running (the caller checks and stops it).
ferrolt_copy() {
  local name="$1" src="$2"; shift 2
  start_server "dest-$name" --user "$user"
  dst_pid=$server_pid
  dst_addr=$server_addr
  dst_uri="mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$dst_addr/?directConnection=true&authMechanism=PLAIN"
  local start end src_cpu0 dst_cpu0
  src_cpu0=$(cpu_of "$src_pid")
  dst_cpu0=$(cpu_of "$dst_pid")
  start=$(now)
  ferrolt_start "$name" "$src" "$dst_addr" "scale-$name" "$@"
  copy_pid=$started_pid
  if [[ -n "${scrape_flushes:-}" ]]; then scrape_loop "$name" & scraper=$!; fi
  wait "$copy_pid" || { echo "snapshot_scale: ferrolt failed; see $work/ferrolt-$name.log" >&2; keep=1; exit 1; }
  end=$(now)
  if [[ -n "${scrape_flushes:-}" ]]; then kill "$scraper" 2>/dev/null || true; wait "$scraper" 2>/dev/null || true; fi
  wall=$(secs "$start" "$end")
  local user_s sys_s
  read -r rss user_s sys_s <"$work/time-$name"
  cpu="ferrolt $(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { print u + s }') s, source $(awk -v a="$src_cpu0" -v b="$(cpu_of "$src_pid")" 'BEGIN { printf "%.1f", b - a }') s, destination $(awk -v a="$dst_cpu0" -v b="$(cpu_of "$dst_pid")" 'BEGIN { printf "%.1f", b - a }') s"
}

# scrape_loop NAME: the flush histogram every 10 s, as "elapsed count sum".
scrape_loop() {
  local t=0
  while sleep 10; do
    t=$((t + 10))
    curl -s "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null |
      awk -v t="$t" '/^ferrolt_checkpoint_flush_seconds_count/ { c = $2 } /^ferrolt_checkpoint_flush_seconds_sum/ { s = $2 } END { if (c != "") print t, c, s }' \
        >>"$work/flushes-$1" || true
  done
}

case "$scenario" in
  collections)
    total=$((colls * docs))
    echo "snapshot_scale collections: $colls x $docs documents against 1 x $total; load $(load)"
    start_server many --mode replset
    many_pid=$server_pid
    many_uri="mongodb://$server_addr/?replicaSet=rs0"
    t0=$(now)
    "$bench_docs" seed-many "$many_uri" bench c "$colls" "$docs"
    echo "seeded $colls collections in $(secs "$t0" "$(now)") s"
    start_server one --mode replset
    one_pid=$server_pid
    one_uri="mongodb://$server_addr/?replicaSet=rs0"
    "$bench_docs" seed "$one_uri" bench docs "$total"

    # The copies alternate, each into a fresh destination, and the ratio is
    # of the median times: on a shared machine one copy alone can be off by
    # half in either direction.
    one_walls=() many_walls=()
    for ((run = 1; run <= runs; run++)); do
      src_pid=$one_pid
      ferrolt_copy "one-$run" "$one_uri"
      "$bench_docs" count "$dst_uri" bench docs "$total"
      one_walls+=("$wall")
      echo "run $run: one collection $wall s (peak RSS $((rss / 1024)) MiB; CPU $cpu)"
      stop_server "$dst_pid"

      src_pid=$many_pid
      ferrolt_copy "many-$run" "$many_uri"
      "$bench_docs" count-many "$dst_uri" bench c "$colls" "$docs"
      many_walls+=("$wall")
      echo "run $run: $colls collections $wall s (peak RSS $((rss / 1024)) MiB; CPU $cpu)"
      if ((run < runs)); then stop_server "$dst_pid"; fi
    done
    ckpt=$("$bench_docs" total "$dst_uri" bench ferrolt_checkpoints)
    start=$(now)
    FERROLT_CHECKPOINT_PASSWORD="$FERROLT_DEVSERVER_PASSWORD" \
      "$ferrolt" status --run-id "scale-many-$runs" --output json \
      --checkpoint-uri "mongodb://$dst_addr/?directConnection=true" \
      --checkpoint-username "$user" --checkpoint-database bench >"$work/status.json" ||
      { echo "snapshot_scale: status failed" >&2; keep=1; exit 1; }
    status_wall=$(secs "$start" "$(now)")
    stop_server "$dst_pid"
    stop_server "$many_pid"
    stop_server "$one_pid"

    one_wall=$(median "${one_walls[@]}")
    many_wall=$(median "${many_walls[@]}")
    ratio=$(awk -v a="$many_wall" -v b="$one_wall" 'BEGIN { printf "%.2f", a / b }')
    per=$(awk -v c="$ckpt" -v n="$colls" 'BEGIN { printf "%.3f", c / n }')
    echo "one collection:     $one_wall s  (median of $runs: ${one_walls[*]})"
    echo "$colls collections: $many_wall s  (median of $runs: ${many_walls[*]})"
    echo "ratio:              $ratio (target <= 5)"
    echo "checkpoint docs:    $ckpt in all, $per per collection (target <= 2, the run's own documents included)"
    echo "ferrolt status:     $status_wall s for the run of $colls collections ($(wc -c <"$work/status.json") bytes of JSON)"
    echo "load at the end:    $(load)"
    ;;

  large)
    bytes=$((docs * size))
    echo "snapshot_scale large: $docs documents of $size bytes ($((bytes >> 20)) MiB); load $(load)"
    start_server source --mode replset
    src_pid=$server_pid
    src_uri="mongodb://$server_addr/?replicaSet=rs0"
    "$bench_docs" seed "$src_uri" bench docs "$docs" "$size"

    ferrolt_copy large "$src_uri" --snapshot-range-samples 8
    "$bench_docs" count "$dst_uri" bench docs "$docs"
    f_wall=$wall f_rss=$rss
    ranges=$(grep -o '"msg":"planned snapshot ranges"[^}]*' "$work/ferrolt-large.log" | grep -o '"ranges":[0-9]*' | cut -d: -f2)
    stop_server "$dst_pid"

    start_server dest-bare --user "$user"
    bare_dst="mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$server_addr/?directConnection=true&authMechanism=PLAIN"
    start=$(now)
    /usr/bin/time -f '%M' -o "$work/time-bare" "$bare" "$src_uri" bench docs "$bare_dst" >"$work/bare.out"
    b_wall=$(secs "$start" "$(now)")
    b_rss=$(cat "$work/time-bare")
    "$bench_docs" count "$bare_dst" bench docs "$docs"

    f_rate=$(awk -v b="$bytes" -v w="$f_wall" 'BEGIN { printf "%.1f", b / w / 1048576 }')
    b_rate=$(awk -v b="$bytes" -v w="$b_wall" 'BEGIN { printf "%.1f", b / w / 1048576 }')
    echo "ferrolt:   $f_rate MiB/s  wall $f_wall s  ranges $ranges  peak RSS $((f_rss / 1024)) MiB  CPU $cpu"
    echo "bare loop: $b_rate MiB/s  wall $b_wall s  peak RSS $((b_rss / 1024)) MiB"
    echo "ratio:     $(awk -v f="$f_rate" -v b="$b_rate" 'BEGIN { printf "%.3f", f / b }') (target >= 0.8); peak RSS target < 1024 MiB"
    echo "load at the end: $(load)"
    ;;

  big)
    small=1000000
    echo "snapshot_scale big: $docs documents of $size bytes against $small; load $(load)"
    start_server small --mode replset
    small_pid=$server_pid
    src_pid=$small_pid
    small_uri="mongodb://$server_addr/?replicaSet=rs0"
    "$bench_docs" seed "$small_uri" bench docs "$small" "$size"
    ferrolt_copy small "$small_uri"
    "$bench_docs" count "$dst_uri" bench docs "$small"
    s_wall=$wall s_rss=$rss s_cpu=$cpu
    stop_server "$dst_pid"
    stop_server "$small_pid"

    start_server big --mode replset
    src_pid=$server_pid
    big_uri="mongodb://$server_addr/?replicaSet=rs0"
    t0=$(now)
    "$bench_docs" seed "$big_uri" bench docs "$docs" "$size"
    echo "seeded in $(secs "$t0" "$(now)") s"
    scrape_flushes=1
    ferrolt_copy big "$big_uri"
    "$bench_docs" count "$dst_uri" bench docs "$docs"
    b_wall=$wall b_rss=$rss b_cpu=$cpu

    s_rate=$(awk -v n="$small" -v w="$s_wall" 'BEGIN { printf "%.0f", n / w }')
    b_rate=$(awk -v n="$docs" -v w="$b_wall" 'BEGIN { printf "%.0f", n / w }')
    echo "1,000,000:  $s_rate docs/s  wall $s_wall s  peak RSS $((s_rss / 1024)) MiB  CPU $s_cpu"
    echo "$docs: $b_rate docs/s  wall $b_wall s  peak RSS $((b_rss / 1024)) MiB  CPU $b_cpu"
    echo "ratio:      $(awk -v a="$b_rate" -v b="$s_rate" 'BEGIN { printf "%.3f", a / b }') (target >= 0.85); peak RSS target < 286 MiB"
    echo "checkpoint flushes per 10 s window (elapsed s, flushes, mean flush ms):"
    if [[ -s "$work/flushes-big" ]]; then
      awk 'NR > 1 && $2 > c { printf "  %5d s  %4d  %.2f ms\n", $1, $2 - c, 1000 * ($3 - s) / ($2 - c) } { c = $2; s = $3 }' "$work/flushes-big"
    else
      echo "  none: the copy took less than one 10 s window"
    fi
    echo "load at the end: $(load)"
    ;;

  join)
    echo "snapshot_scale join: $docs documents of $size bytes, one process against three; load $(load)"
    start_server source --mode replset
    src_pid=$server_pid
    src_uri="mongodb://$server_addr/?replicaSet=rs0"
    "$bench_docs" seed "$src_uri" bench docs "$docs" "$size"
    ferrolt_copy one "$src_uri"
    "$bench_docs" count "$dst_uri" bench docs "$docs"
    one_wall=$wall one_cpu=$cpu
    stop_server "$dst_pid"

    start_server dest-three --user "$user"
    dst_pid=$server_pid
    src_cpu0=$(cpu_of "$src_pid")
    dst_cpu0=$(cpu_of "$dst_pid")
    start=$(now)
    ferrolt_start owner "$src_uri" "$server_addr" scale-three
    owner_pid=$started_pid
    ferrolt_start joiner1 "$src_uri" "$server_addr" scale-three --join
    j1_pid=$started_pid
    ferrolt_start joiner2 "$src_uri" "$server_addr" scale-three --join
    j2_pid=$started_pid
    failed=0
    for p in "$owner_pid" "$j1_pid" "$j2_pid"; do wait "$p" || failed=1; done
    three_wall=$(secs "$start" "$(now)")
    ((failed == 0)) || { echo "snapshot_scale: a process failed; see $work/ferrolt-*.log" >&2; keep=1; exit 1; }
    "$bench_docs" count "mongodb://$user:$FERROLT_DEVSERVER_PASSWORD@$server_addr/?directConnection=true&authMechanism=PLAIN" bench docs "$docs"
    src_cpu=$(awk -v a="$src_cpu0" -v b="$(cpu_of "$src_pid")" 'BEGIN { printf "%.1f", b - a }')
    dst_cpu=$(awk -v a="$dst_cpu0" -v b="$(cpu_of "$dst_pid")" 'BEGIN { printf "%.1f", b - a }')
    stop_server "$dst_pid"
    stop_server "$src_pid"

    one_rate=$(awk -v n="$docs" -v w="$one_wall" 'BEGIN { printf "%.0f", n / w }')
    three_rate=$(awk -v n="$docs" -v w="$three_wall" 'BEGIN { printf "%.0f", n / w }')
    echo "one process:     $one_rate docs/s  wall $one_wall s  CPU $one_cpu"
    echo "three processes: $three_rate docs/s  wall $three_wall s  ($(awk -v a="$three_rate" -v b="$one_rate" 'BEGIN { printf "%.2f", a / b }') x one)"
    for name in owner joiner1 joiner2; do
      read -r rss user_s sys_s <"$work/time-$name"
      mine=$(grep -o '"msg":"ranges copied by this process"[^}]*' "$work/ferrolt-$name.log" | tail -1)
      echo "  $name: $(grep -o '"ranges":[0-9]*' <<<"$mine" | cut -d: -f2) ranges, $(grep -o '"documents":[0-9]*' <<<"$mine" | cut -d: -f2) documents, CPU $(awk -v u="$user_s" -v s="$sys_s" 'BEGIN { print u + s }') s, peak RSS $((rss / 1024)) MiB"
    done
    echo "  source CPU $src_cpu s, destination CPU $dst_cpu s"
    echo "load at the end: $(load)"
    ;;
esac
