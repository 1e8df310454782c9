#!/usr/bin/env bash
# The systemd unit as installed under ROOT (a DESTDIR or an unpacked
# package): `systemd-analyze verify` passes and `systemd-analyze security
# --offline=yes` rates it 2.0 or lower. The unit names the programs by their
# final paths, so a copy pointing into ROOT is what gets verified; its man
# pages are looked up under ROOT as well.
# Usage: unit_test.sh ROOT UNIT_PATH_INSIDE_ROOT MAN_DIR_INSIDE_ROOT
set -euo pipefail
root=$(cd "$1" && pwd)
unit="$root$2"
mandir="$root$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[[ -f $unit ]] || { echo "FAIL: no unit at $unit"; exit 1; }
sed -E "s#^(ExecStartPre|ExecStart)=/#\\1=$root/#" "$unit" >"$work/prom2kivo.service"
for key in DynamicUser=yes LoadCredential=config.yaml: ExecStartPre= Restart=on-failure \
           ProtectSystem=strict MemoryDenyWriteExecute=yes 'SystemCallFilter=@system-service' \
           'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'CapabilityBoundingSet=$' \
           '#Environment=PROM2KIVO_METRICS_ADDRESS=127.0.0.1:9464'; do
  grep -q "^$key" "$unit" || { echo "FAIL: the unit has no line $key"; exit 1; }
done

if ! out=$(MANPATH="$mandir" systemd-analyze verify "$work/prom2kivo.service" 2>&1) || [[ -n $out ]]; then
  echo "FAIL: systemd-analyze verify:"; echo "$out"; exit 1
fi
if ! systemd-analyze security --offline=yes --threshold=20 "$work/prom2kivo.service" >"$work/security" 2>&1; then
  echo "FAIL: systemd-analyze security rates the unit above 2.0:"; tail -5 "$work/security"; exit 1
fi
grep -a "Overall exposure level" "$work/security"
echo "systemd unit: 2 passed, 0 failed"
