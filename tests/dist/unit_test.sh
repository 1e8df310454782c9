#!/usr/bin/env bash
# The systemd unit as installed under ROOT (a DESTDIR or an unpacked
# package): `systemd-analyze verify` passes and `systemd-analyze security
# --offline=yes` rates it 2.0 or lower; it is a notify unit with a watchdog
# whose start, check and reload all read the one configuration file in place
# (a credential copy would not change on reload); and its reload, run here
# command by command as systemd runs it, refuses a bad file without
# signalling the service and signals it (SIGHUP) after a good one; a start
# whose check keeps failing hits the start limit, and watchdog restarts do
# not. The unit
# names the programs by their final paths, so a copy pointing into ROOT is
# what gets verified and run; its man pages are looked up under ROOT as well.
# Usage: unit_test.sh ROOT UNIT_PATH_INSIDE_ROOT MAN_DIR_INSIDE_ROOT
set -euo pipefail
root=$(cd "$1" && pwd)
unit="$root$2"
mandir="$root$3"
work=$(mktemp -d)
target=
trap '[[ -n $target ]] && kill "$target" 2>/dev/null; rm -rf "$work"' EXIT

[[ -f $unit ]] || { echo "FAIL: no unit at $unit"; exit 1; }
# Only the unit's own programs move into ROOT; /bin/kill stays the system's.
sed -E "s#^(Exec[A-Za-z]*=)(/[^ ]*/prom2kivo(-check)?) #\\1$root\\2 #" "$unit" >"$work/prom2kivo.service"
for key in Type=notify NotifyAccess=main WatchdogSec= User=_prom2kivo Group=_prom2kivo \
           Environment=PROM2KIVO_RELOAD_ON_SIGHUP=1 ExecStartPre= ExecReload= Restart=on-failure \
           ProtectSystem=strict MemoryDenyWriteExecute=yes 'SystemCallFilter=@system-service' \
           'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'CapabilityBoundingSet=$' \
           '#Environment=PROM2KIVO_METRICS_ADDRESS=127.0.0.1:9464'; do
  grep -q "^$key" "$unit" || { echo "FAIL: the unit has no line $key"; exit 1; }
done
# A start that fails at once (its check refuses the file) is retried every
# RestartSec and must hit the start limit, which takes StartLimitBurst + 1
# starts within StartLimitIntervalSec; restarts by the watchdog, at least
# WatchdogSec + RestartSec apart, must never hit it.
seconds() {  # the unit's time span $1 (such as 5s, 1min, 30) in seconds
  case $1 in
    *min) echo $((${1%min} * 60)) ;;
    *s) echo "${1%s}" ;;
    *) echo "$1" ;;
  esac
}
value() { sed -n "s/^$1=//p" "$unit"; }
restart=$(seconds "$(value RestartSec)") watchdog=$(seconds "$(value WatchdogSec)")
interval=$(seconds "$(value StartLimitIntervalSec)") burst=$(value StartLimitBurst)
[[ $restart =~ ^[0-9]+$ && $watchdog =~ ^[0-9]+$ && $interval =~ ^[0-9]+$ && $burst =~ ^[0-9]+$ ]] ||
  { echo "FAIL: the unit lacks RestartSec, WatchdogSec, StartLimitIntervalSec or StartLimitBurst in seconds"; exit 1; }
((burst * restart < interval)) ||
  { echo "FAIL: a failing ExecStartPre restarts for ever: $burst starts $restart s apart outlast ${interval} s"; exit 1; }
((interval / (watchdog + restart) + 1 <= burst)) ||
  { echo "FAIL: watchdog restarts $((watchdog + restart)) s apart hit the start limit ($burst in $interval s)"; exit 1; }
for key in DynamicUser LoadCredential; do
  if grep -q "^$key=" "$unit"; then echo "FAIL: the unit still has $key="; exit 1; fi
done

# The start, its check and the reload's check name the same file.
config=$(sed -n 's/^ExecStart=[^ ]* -config \([^ ]*\)$/\1/p' "$unit")
[[ $config == /* ]] || { echo "FAIL: ExecStart names no configuration file"; exit 1; }
for key in ExecStartPre ExecReload; do
  grep -q "^$key=[^ ]*/prom2kivo-check -next 0 -config $config\$" "$unit" ||
    { echo "FAIL: $key does not check $config"; exit 1; }
done
mapfile -t reload < <(sed -n 's/^ExecReload=//p' "$work/prom2kivo.service")
[[ ${reload[-1]} == '/bin/kill -HUP $MAINPID' ]] ||
  { echo "FAIL: the reload does not end with the signal: ${reload[-1]}"; exit 1; }

if ! out=$(MANPATH="$mandir" systemd-analyze verify "$work/prom2kivo.service" 2>&1) || [[ -n $out ]]; then
  echo "FAIL: systemd-analyze verify:"; echo "$out"; exit 1
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$work/prom2kivo.service" >"$work/security" 2>&1; then
  echo "FAIL: systemd-analyze security rates the unit above 2.0:"; tail -5 "$work/security"; exit 1
fi
grep -a "Overall exposure level" "$work/security"

# The reload's commands in order, as systemd runs them: each word that is
# the configuration's path becomes FILE, $MAINPID becomes PID, and the first
# command that fails ends the reload with its status.
run_reload() {
  local file=$1 pid=$2 line word
  local -a argv
  for line in "${reload[@]}"; do
    argv=()
    for word in $line; do
      case $word in
        "$config") argv+=("$file") ;;
        '$MAINPID') argv+=("$pid") ;;
        *) argv+=("$word") ;;
      esac
    done
    "${argv[@]}" >>"$work/reload.log" 2>&1 || return
  done
}
# A stand-in for the service that records each SIGHUP it gets, for 60 s at
# most; it says when its handler is set.
: >"$work/hups"
# Python, not a shell: a shell cannot trap a signal that was ignored when
# it started, as SIGHUP is under nohup.
python3 -c '
import signal, sys, time
out = sys.argv[1]
signal.signal(signal.SIGHUP, lambda *_: open(out, "a").write("hup\n"))
open(out + ".ready", "w").close()
end = time.monotonic() + 60
while time.monotonic() < end:
    time.sleep(0.1)
' "$work/hups" &
target=$!
for _ in $(seq 100); do [[ -e $work/hups.ready ]] && break; sleep 0.1; done
[[ -e $work/hups.ready ]] || { echo "FAIL: the stand-in for the service did not start"; exit 1; }

printf 'links: {\n' >"$work/bad.yaml"
set +e
run_reload "$work/bad.yaml" "$target"
status=$?
set -e
sleep 0.3
if ((status == 0)) || [[ -s $work/hups ]]; then
  echo "FAIL: the reload of a bad file (status $status) went through or signalled the service:"
  cat "$work/reload.log"; exit 1
fi
grep -q "^$work/bad.yaml:" "$work/reload.log" ||
  { echo "FAIL: the refused reload does not say why:"; cat "$work/reload.log"; exit 1; }

cat >"$work/good.yaml" <<'YAML'
links:
  - cron: '0 */5 * * * *'
    prometheus: http://127.0.0.1:9090
    query: up
    siteuuid: site-1
    exportTargets:
      - type: http
        url: http://127.0.0.1:8080
        method: post
        name: kivo
YAML
run_reload "$work/good.yaml" "$target" || { echo "FAIL: the reload of a good file:"; cat "$work/reload.log"; exit 1; }
for _ in $(seq 50); do [[ -s $work/hups ]] && break; sleep 0.1; done
[[ $(cat "$work/hups") == hup ]] || { echo "FAIL: the reload of a good file sent no single SIGHUP"; exit 1; }
echo "systemd unit: 5 passed, 0 failed"
