# Dev servers for the benchmark scripts, sourced after they set bench (their
# name, for messages and the work directory), devserver (the dev server
# binary) and keep (1: leave the work directory behind). Sets work, user and
# FERROLT_DEVSERVER_PASSWORD; stops every server still running on exit.

work="$(mktemp -d "${TMPDIR:-/tmp}/$bench.XXXXXX")"
user=bench
export FERROLT_DEVSERVER_PASSWORD="bench-$RANDOM$RANDOM"
declare -a servers=()

cleanup() {
  local pid
  for pid in "${servers[@]}"; do
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((keep)); then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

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
  echo "$bench: dev server $name did not start; see $work/$name.log" >&2
  exit 1
}

stop_server() {
  kill -INT "$1"
  wait "$1" || true
  local kept=() pid
  for pid in "${servers[@]}"; do [[ "$pid" == "$1" ]] || kept+=("$pid"); done
  servers=("${kept[@]}")
}
