#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from BUILD_DIR (configured with
# -DCMAKE_INSTALL_PREFIX=/usr) gives a package that lintian finds no error
# in, whose dependencies come from shlibdeps and whose configuration is a
# conffile. Unpacked into a throwaway root, its checker runs on the shipped
# configuration (which loads, holds no ignored key and no job) and on the
# shipped examples, and its unit passes the unit gates.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { echo "FAIL: cpack"; cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/prom2kivo_*.deb)
echo "package: $(basename "$deb")"

if ! lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1; then
  echo "FAIL: lintian reports errors:"; grep -v 'root privileges' "$work/lintian"; exit 1
fi
grep -v 'root privileges' "$work/lintian" || true

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libyaml-0-2 libssl3 libsimdjson; do
  grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends"; exit 1; }
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
[[ $(cat "$work/conffiles") == /etc/prom2kivo/config.yaml ]] ||
  { echo "FAIL: conffiles is not the configuration: $(cat "$work/conffiles")"; exit 1; }

root="$work/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
[[ $(stat -c %a "$root/etc/prom2kivo/config.yaml") == 600 ]] ||
  { echo "FAIL: the shipped configuration is not mode 0600"; exit 1; }

set +e
out=$("$root/usr/bin/prom2kivo-check" -config "$root/etc/prom2kivo/config.yaml" 2>&1)
status=$?
set -e
line=$(grep -n '^links:' "$root/etc/prom2kivo/config.yaml" | cut -d: -f1)
want="$root/etc/prom2kivo/config.yaml:$line: no jobs: \"links\" and \"callStats\" are both empty, so the service starts and runs nothing"
if [[ $status != 1 || $out != "$want" ]]; then
  echo "FAIL: the checker on the shipped configuration (status $status):"; echo "$out"; exit 1
fi
for ex in minimal full; do
  "$root/usr/bin/prom2kivo-check" -next 1 -config "$root/usr/share/doc/prom2kivo/examples/$ex.yaml" >/dev/null ||
    { echo "FAIL: the packaged checker rejects the $ex example"; exit 1; }
done
"$root/usr/bin/prom2kivo-check" -version

"$here/unit_test.sh" "$root" /usr/lib/systemd/system/prom2kivo.service /usr/share/man
echo "package: 1 passed, 0 failed"
