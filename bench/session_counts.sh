#!/bin/bash
# session_counts.sh BENCH_BUILD [SESSIONS] [GATEWAY_BINARY]
# What the gateway does per session, as counts (never times): exactly
# SESSIONS sessions driven by bench_sessions (4 driver threads), twice.
#   1. Counted by the kernel's system-call tracepoints (perf stat; it barely
#      slows the gateway): futex, epoll_wait, epoll_ctl, write (with writev,
#      sendmsg, sendto) and all system calls per session, and the context
#      switches per session as bench_sessions reads them from /proc.
#   2. Counted by strace -f -c attached for the session phase only: the same
#      calls per session, and strace's whole table. strace slows every call,
#      so threads meet more often on locks: its futex count runs higher.
# BENCH_BUILD is the tree `make bench` builds (build/bench); GATEWAY_BINARY
# another build of the gateway to count (default: that tree's).
# Environment: CPUS (taskset list for the bench and its gateway) [unset: all].
set -u
B=${1:?BENCH_BUILD}; N=${2:-1000}; BIN=${3:-}
BENCH="$B/bench/bench_sessions"
[ -x "$BENCH" ] || { echo "no $BENCH" >&2; exit 2; }
W=$(mktemp -d); BP=; TP=
cleanup() {
  [ -n "$TP" ] && kill -INT "$TP" 2>/dev/null && wait "$TP" 2>/dev/null
  [ -n "$BP" ] && kill "$BP" 2>/dev/null && wait "$BP" 2>/dev/null
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
PIN=(); [ -n "${CPUS:-}" ] && PIN=(taskset -c "$CPUS")
ARGS=(--threads 4 --sessions "$N" --baseline-seconds 0.2 --hold 2)
[ -n "$BIN" ] && ARGS+=(--binary "$BIN")

wait_line() {  # file pattern seconds
  local i
  for ((i = 0; i < $3 * 50; i++)); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    kill -0 "$BP" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

# One run with a tracer (a command line ending in the pid) attached for the
# session phase; the bench's output in $W/$1.
traced_run() {  # name tracer...
  local name=$1; shift
  stdbuf -oL "${PIN[@]}" "$BENCH" "${ARGS[@]}" > "$W/$name" 2>&1 & BP=$!
  wait_line "$W/$name" 'the session phase starts' 120 || { echo "no session phase:"; tail -5 "$W/$name"; exit 1; } >&2
  local gp; gp=$(sed -nE 's/^gateway pid ([0-9]+): the session phase starts.*/\1/p' "$W/$name")
  "$@" "$gp" & TP=$!
  wait_line "$W/$name" 'the session phase ended' 1200 || { echo "the phase did not end:"; tail -5 "$W/$name"; exit 1; } >&2
  kill -INT "$TP"; wait "$TP" 2>/dev/null; TP=
  kill "$BP" 2>/dev/null; wait "$BP" 2>/dev/null; BP=
}
sessions_of() { sed -nE 's/^sessions\/s: .*\(([0-9]+) sessions in.*/\1/p' "$W/$1"; }
failed_of() { sed -nE 's/^sessions\/s: .*, ([0-9]+) failed.*/\1/p' "$W/$1"; }

EVENTS=futex,epoll_wait,epoll_pwait,epoll_ctl,write,writev,sendmsg,sendto
PERF_EVENTS=$(sed -E 's/([a-z_]+)/syscalls:sys_enter_\1/g' <<<"$EVENTS"),raw_syscalls:sys_enter
traced_run perf perf stat -x, -o "$W/perf.csv" -e "$PERF_EVENTS" -p
n=$(sessions_of perf)
echo "perf: ${n:-0} sessions, $(failed_of perf) failed"
awk -F, -v n="${n:-1}" '
  $3 ~ /sys_enter/ { e = $3; sub(/.*sys_enter_?/, "", e); by[e == "" ? "all" : e] += $1 }
  END {
    w = by["write"] + by["writev"] + by["sendmsg"] + by["sendto"]
    printf "per session (perf):   futex %.1f  epoll_wait %.1f  epoll_ctl %.1f  write %.1f  all %.1f\n",
      by["futex"] / n, (by["epoll_wait"] + by["epoll_pwait"]) / n, by["epoll_ctl"] / n, w / n, by["all"] / n
  }' "$W/perf.csv"
grep -E '^(gateway switches|gateway CPU|client connect|sessions/s:)' "$W/perf" | sed 's/^/  /'

traced_run strace strace -f -c -qq -o "$W/strace.txt" -p
n=$(sessions_of strace)
echo "strace: ${n:-0} sessions, $(failed_of strace) failed"
awk -v n="${n:-1}" '
  # % time, seconds, usecs/call, calls, [errors,] syscall
  $1 ~ /^[0-9.]+$/ && NF >= 5 { by[$NF] += $4 }
  END {
    w = by["write"] + by["writev"] + by["sendmsg"] + by["sendto"]
    printf "per session (strace): futex %.1f  epoll_wait %.1f  epoll_ctl %.1f  write %.1f  all %.1f\n",
      by["futex"] / n, (by["epoll_wait"] + by["epoll_pwait"]) / n, by["epoll_ctl"] / n, w / n, by["total"] / n
  }' "$W/strace.txt"
sed 's/^/  /' "$W/strace.txt"
