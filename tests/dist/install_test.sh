#!/usr/bin/env bash
# `cmake --install` into a throwaway DESTDIR puts both programs, the man
# pages, the operator's guide (README.md), the examples, the unit and the
# configuration where GNUInstallDirs says; the installed checker passes the
# installed examples; the installed unit passes its gates.
# Usage: install_test.sh BUILD_DIR PREFIX SOURCE_DIR
set -euo pipefail
build=$1 prefix=$2 src=$3
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" >/dev/null
root="$dest"
sysconf=$([[ $prefix == /usr ]] && echo /etc || echo "$prefix/etc")
for f in "$prefix/sbin/prom2kivo" "$prefix/bin/prom2kivo-check" \
         "$prefix/share/man/man8/prom2kivo.8.gz" "$prefix/share/man/man1/prom2kivo-check.1.gz" \
         "$prefix/share/doc/prom2kivo/README.md.gz" "$prefix/share/doc/prom2kivo/examples/minimal.yaml" "$prefix/share/doc/prom2kivo/examples/full.yaml" \
         "$prefix/lib/systemd/system/prom2kivo.service" "$sysconf/prom2kivo/config.yaml"; do
  [[ -e $root$f ]] || { echo "FAIL: not installed: $f"; exit 1; }
done
[[ $(stat -c %a "$root$sysconf/prom2kivo/config.yaml") == 640 ]] ||
  { echo "FAIL: the configuration is not mode 0640"; exit 1; }
zcmp "$root$prefix/share/doc/prom2kivo/README.md.gz" "$src/README.md" ||
  { echo "FAIL: the installed guide is not README.md"; exit 1; }
for ex in minimal full; do
  "$root$prefix/bin/prom2kivo-check" -next 1 -config "$root$prefix/share/doc/prom2kivo/examples/$ex.yaml" >/dev/null ||
    { echo "FAIL: the installed checker rejects the $ex example"; exit 1; }
done
"$(dirname "$0")/unit_test.sh" "$root" "$prefix/lib/systemd/system/prom2kivo.service" "$prefix/share/man"
echo "install: 1 passed, 0 failed"
