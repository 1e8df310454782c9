#!/usr/bin/env bash
# Idle CPU of the service: starts it with 1,000 jobs that are not due
# (yearly), samples utime+stime from /proc/<pid>/stat over a window, prints
# the CPU share, and stops the service with SIGTERM.
#
#   bench/idle_cpu.sh [binary] [seconds]   (defaults: build/prom2kivo, 30)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/prom2kivo}
window=${2:-30}
jobs=1000

[[ -x $bin ]] || { echo "no binary at $bin" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
config=$dir/config.yaml
{
  echo "logLevel: error"
  echo "links:"
  for ((i = 0; i < jobs; i++)); do
    echo "  - cron: '@yearly'"
    echo "    prometheus: http://127.0.0.1:9"
    echo "    query: up"
    echo "    siteuuid: site-$i"
  done
} >"$config"

"$bin" -config "$config" 2>"$dir/stderr" &
pid=$!
sleep 1  # start-up (reading the file, registering the jobs) is not idle time
kill -0 "$pid" 2>/dev/null || { echo "service exited early:" >&2; cat "$dir/stderr" >&2; exit 1; }

# Fields 14 and 15 of /proc/<pid>/stat, counted after the ")" that ends the
# command name (which may itself hold spaces).
ticks() {
  local stat rest
  stat=$(<"/proc/$pid/stat")
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  echo $((f[11] + f[12]))
}

hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$window"
after=$(ticks)

kill -TERM "$pid"
wait "$pid" || true

used=$((after - before))
awk -v t="$used" -v hz="$hz" -v w="$window" -v n="$jobs" 'BEGIN {
  printf "jobs=%d window=%ds cpu_ticks=%d cpu=%.3f%%\n", n, w, t, 100 * t / hz / w
}'
