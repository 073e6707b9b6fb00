# Shell helpers of the stream benchmarks (sourced by bench/stream_vs_bare.sh
# and bench/stream_lag.sh): argument checks, a work directory, dev servers
# started and stopped by process id, CPU seconds and the load average.
#
# Expects: bench_name (for messages), build (the build directory), keep (1
# keeps the work directory).
# Sets: ferrolt, devserver, tool, driver (the binaries), work, user,
# FERROLT_DEVSERVER_PASSWORD (exported), servers.

# The defaults of the common options.
keys=50000
seed=1
delete_one_in=4
build=build/release
ferrolt_bin=""
keep=0
check=0
extra=()

# common_option ARGS...: the options both scripts take (-k, -s, -d, -b,
# --ferrolt, --keep, --check, -- and extra ferrolt flags, -h); sets consumed to the
# number of arguments used. Anything else is an error.
common_option() {
  local given=$# option="$1"
  consumed=2
  case "$1" in
    -k) keys="${2-}" ;;
    -s) seed="${2-}" ;;
    -d) delete_one_in="${2-}" ;;
    -b) build="${2-}" ;;
    --ferrolt) ferrolt_bin="${2-}" ;;
    --keep) keep=1; consumed=1 ;;
    --check) check=1; consumed=1 ;;
    --) shift; extra=("$@"); consumed=$(($# + 1)) ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "$bench_name: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
  if ((consumed > given)); then echo "$bench_name: $option wants a value" >&2; exit 2; fi
}

# require_positive VAR...: each named variable holds a positive whole number.
require_positive() {
  local v
  for v in "$@"; do
    [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || { echo "$bench_name: $v wants a positive whole number" >&2; exit 2; }
  done
}

# require_count VAR...: each named variable holds a whole number.
require_count() {
  local v
  for v in "$@"; do
    [[ "${!v}" =~ ^[0-9]+$ ]] || { echo "$bench_name: $v wants a whole number" >&2; exit 2; }
  done
}

# require_built: the binaries of the release build.
require_built() {
  ferrolt="${ferrolt_bin:-$build/src/ferrolt}"
  devserver="$build/tools/devserver/ferrolt-devserver"
  tool="$build/bench/stream/stream_tool"
  driver="$build/bench/stream/lag_driver"
  local exe
  for exe in "$ferrolt" "$devserver" "$tool" "$driver" /usr/bin/time; do
    [[ -x "$exe" ]] || { echo "$bench_name: $exe is missing; build the release preset first" >&2; exit 2; }
  done
}

# setup_work: the work directory and the clean-up on exit.
setup_work() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$bench_name.XXXXXX")"
  user=bench
  export FERROLT_DEVSERVER_PASSWORD="bench-$RANDOM$RANDOM"
  servers=()
  trap cleanup EXIT
}

# Stops every process the benchmark started that still runs (by its id).
cleanup() {
  local pid
  for pid in $(jobs -p); do
    kill -INT "$pid" 2>/dev/null || true
  done
  for pid in "${servers[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if ((keep)); then echo "work directory kept: $work"; else rm -rf "$work"; fi
}

ticks=$(getconf CLK_TCK)
# CPU seconds (user + system) a process has used so far.
cpu_of() { awk -v t="$ticks" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

# start_server NAME ARGS...: starts a dev server; sets server_pid and server_addr.
start_server() {
  local name="$1"; shift
  "$devserver" --port 0 "$@" >"$work/$name.out" 2>"$work/$name.log" &
  server_pid=$!
  servers+=("$server_pid")
  local i
  for ((i = 0; i < 200; i++)); do
    server_addr=$(sed -n 's/^ready on //p' "$work/$name.out" 2>/dev/null || true)
    if [[ -n "$server_addr" ]]; then
      return 0
    fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$bench_name: dev server $name did not start; see $work/$name.log" >&2
  keep=1
  exit 1
}

# stop_server PID: stops one dev server this script started.
stop_server() {
  kill -INT "$1"
  wait "$1" || true
  local kept=() pid
  for pid in "${servers[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
  servers=("${kept[@]}")
}
