#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from BUILD_DIR (configured with
# -DCMAKE_INSTALL_PREFIX=/usr) gives a package that lintian finds no error
# in, whose dependencies come from shlibdeps and whose configuration is a
# conffile. Unpacked into a throwaway root, its checker runs on the shipped
# configuration (which loads, holds no ignored key and no job) and on the
# shipped examples, and its unit passes the unit gates. dpkg then installs,
# upgrades (the same package with a higher version) and removes it in a
# throwaway root whose systemctl, deb-systemd-helper, adduser and
# dpkg-statoverride record their calls, to check what the maintainer scripts
# ask of systemd and of the system (the service's user, the configuration's
# group and mode); the real deb-systemd-helper tracks an enabled unit and
# removes it on purge; and the guide is shipped as README.md.gz. cpack
# refuses a tree configured for another prefix than /usr.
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
# Hardening flags, stripped binaries, and the 0640 configuration overridden.
for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro unstripped-binary-or-object \
           non-standard-file-perm; do
  if grep -q ": $tag" "$work/lintian"; then echo "FAIL: lintian reports $tag"; exit 1; fi
done

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libcurl4 libyaml-0-2 libssl3 libsimdjson libprometheus-cpp-core libsystemd0 zlib1g adduser procps; do
  grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends lacks $lib: $depends"; exit 1; }
done
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
[[ $(cat "$work/conffiles") == /etc/prom2kivo/config.yaml ]] ||
  { echo "FAIL: conffiles is not the configuration: $(cat "$work/conffiles")"; exit 1; }

root="$work/root"
mkdir "$root"
dpkg-deb -x "$deb" "$root"
[[ $(stat -c %a "$root/etc/prom2kivo/config.yaml") == 640 ]] ||
  { echo "FAIL: the shipped configuration is not mode 0640"; exit 1; }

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
[[ -s $root/usr/share/doc/prom2kivo/README.md.gz ]] ||
  { echo "FAIL: the package ships no operator's guide"; exit 1; }

"$here/unit_test.sh" "$root" /usr/lib/systemd/system/prom2kivo.service /usr/share/man

# dpkg in a throwaway root: the maintainer scripts run chrooted into it with
# a shell and a systemctl, deb-systemd-invoke, getent, adduser and
# dpkg-statoverride that record their calls. The last three keep what they
# were told in /users and /overrides (with shell builtins only: the root has
# nothing else), so that a later configure finds the user and the override.
sysroot="$work/sysroot"
mkdir -p "$sysroot"/{bin,dev,usr/bin,usr/sbin,run/systemd/system,var/lib/dpkg/{info,updates,triggers}}
# The scripts send output to /dev/null; a plain file serves where the
# container forbids device nodes.
mknod -m 666 "$sysroot/dev/null" c 1 3 2>/dev/null || : >"$sysroot/dev/null"
touch "$sysroot/var/lib/dpkg/status" "$sysroot/var/lib/dpkg/available"
cp /bin/dash "$sysroot/bin/sh"
for lib in $(ldd /bin/dash | grep -o '/[^ ]*'); do
  mkdir -p "$sysroot$(dirname "$lib")"; cp "$lib" "$sysroot$lib"
done
for tool in systemctl deb-systemd-invoke deb-systemd-helper getent adduser dpkg-statoverride; do
  printf '#!/bin/sh\necho "%s $*" >>/calls\n' "$tool" >"$sysroot/usr/bin/$tool"
  chmod 755 "$sysroot/usr/bin/$tool"
done
# This helper has never seen the unit enabled (the real one is tried below).
printf 'case "$1 $2" in debian-installed*|"--quiet was-enabled") exit 1 ;; esac\n' \
  >>"$sysroot/usr/bin/deb-systemd-helper"
# found NAME FILE: whether a line of FILE is NAME.
found='found() { [ -f "$2" ] && while read -r l; do [ "$l" = "$1" ] && return 0; done <"$2"; return 1; }'
printf '%s\nfound "$2" /users || exit 2\n' "$found" >>"$sysroot/usr/bin/getent"
printf 'for a; do last=$a; done\necho "$last" >>/users\n' >>"$sysroot/usr/bin/adduser"
printf '%s\ncase $1 in\n%s\n%s\n%s\nesac\n' "$found" \
  '  --list) found "$2" /overrides || exit 1 ;;' \
  '  --update) echo "$6" >>/overrides ;;' \
  '  --remove) : >/overrides ;;' >>"$sysroot/usr/bin/dpkg-statoverride"
dpkg_root() {
  dpkg --root="$sysroot" --force-depends --force-confold --force-not-root "$@" >>"$work/dpkg.log" 2>&1 ||
    { echo "FAIL: dpkg $*"; cat "$work/dpkg.log"; exit 1; }
}
# Runs dpkg and checks the calls the maintainer scripts made, one a line.
expect_calls() {
  local what=$1 want=$2; shift 2
  rm -f "$sysroot/calls"; touch "$sysroot/calls"
  dpkg_root "$@"
  [[ $(cat "$sysroot/calls") == "$want" ]] ||
    { echo "FAIL: $what: the maintainer scripts called:"; cat "$sysroot/calls"; echo "want:"; echo "$want"; exit 1; }
}
version=$(dpkg-deb -f "$deb" Version)
config=/etc/prom2kivo/config.yaml
expect_calls "fresh install (nothing started)" "getent passwd _prom2kivo
adduser --system --group --quiet --no-create-home --home /nonexistent _prom2kivo
dpkg-statoverride --list $config
dpkg-statoverride --update --add root _prom2kivo 0640 $config
deb-systemd-helper debian-installed prom2kivo.service
deb-systemd-helper update-state prom2kivo.service
systemctl --system daemon-reload" --install "$deb"
[[ -x $sysroot/usr/sbin/prom2kivo ]] || { echo "FAIL: install: no /usr/sbin/prom2kivo"; exit 1; }

# The same package with a higher version, over a configuration the operator
# changed, which the upgrade keeps.
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $version.1/" "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$work/next.deb" >/dev/null
echo "# the operator's" >>"$sysroot/etc/prom2kivo/config.yaml"
expect_calls "upgrade" "getent passwd _prom2kivo
dpkg-statoverride --list $config
deb-systemd-helper debian-installed prom2kivo.service
deb-systemd-helper update-state prom2kivo.service
systemctl --system daemon-reload
deb-systemd-invoke try-restart prom2kivo.service" --install "$work/next.deb"
grep -q "^# the operator's" "$sysroot/etc/prom2kivo/config.yaml" ||
  { echo "FAIL: upgrade replaced the operator's configuration"; exit 1; }
[[ $(dpkg-query --root="$sysroot" -W -f '${Version}' prom2kivo) == "$version.1" ]] ||
  { echo "FAIL: upgrade: the installed version is not $version.1"; exit 1; }

expect_calls "removal" "deb-systemd-invoke stop prom2kivo.service
systemctl --system daemon-reload" --remove prom2kivo
[[ ! -e $sysroot/usr/sbin/prom2kivo && -f $sysroot/etc/prom2kivo/config.yaml ]] ||
  { echo "FAIL: removal: the program is left, or the configuration went"; exit 1; }
expect_calls "purge" "dpkg-statoverride --list $config
dpkg-statoverride --remove $config
deb-systemd-helper purge prom2kivo.service
systemctl --system daemon-reload" --purge prom2kivo
[[ ! -e $sysroot/etc/prom2kivo/config.yaml ]] || { echo "FAIL: purge left the configuration"; exit 1; }

# Without systemd running (a container, a chroot) the scripts call nothing
# of systemd's but the helper, which works on files.
rmdir "$sysroot/run/systemd/system"
# The user stayed after the purge; the override did not.
expect_calls "install without systemd" "getent passwd _prom2kivo
dpkg-statoverride --list $config
dpkg-statoverride --update --add root _prom2kivo 0640 $config
deb-systemd-helper debian-installed prom2kivo.service
deb-systemd-helper update-state prom2kivo.service" --install "$work/next.deb"
expect_calls "removal without systemd" "dpkg-statoverride --list $config
dpkg-statoverride --remove $config
deb-systemd-helper purge prom2kivo.service" --purge prom2kivo

# The real deb-systemd-helper on the package's own scripts, run as dpkg runs
# them but on the files under DPKG_ROOT, the other tools answering as on a
# system that has the user and the override: a fresh install enables
# nothing; a unit the administrator enabled keeps its symlink across an
# upgrade and a removal, and a purge removes it with the helper's record.
dsh="$work/dsh"
mkdir -p "$dsh/stubs"
dpkg-deb -x "$deb" "$dsh"
dpkg-deb -e "$deb" "$dsh/DEBIAN"
for tool in systemctl deb-systemd-invoke getent adduser dpkg-statoverride; do
  printf '#!/bin/sh\nexit 0\n' >"$dsh/stubs/$tool"; chmod 755 "$dsh/stubs/$tool"
done
maint() {
  env -i PATH="$dsh/stubs:/usr/sbin:/usr/bin:/sbin:/bin" DPKG_ROOT="$dsh" \
    DPKG_MAINTSCRIPT_PACKAGE=prom2kivo DPKG_MAINTSCRIPT_NAME="$1" sh "$dsh/DEBIAN/$1" "${@:2}" \
    >>"$work/dsh.log" 2>&1 || { echo "FAIL: $* with the real deb-systemd-helper:"; cat "$work/dsh.log"; exit 1; }
}
wants="$dsh/etc/systemd/system/multi-user.target.wants/prom2kivo.service"
record="$dsh/var/lib/systemd/deb-systemd-helper-enabled/prom2kivo.service.dsh-also"
maint postinst configure
[[ ! -L $wants && -f $record ]] ||
  { echo "FAIL: a fresh install enabled the unit, or the helper does not track it"; exit 1; }
# `systemctl enable prom2kivo`, as the administrator runs it.
mkdir -p "$(dirname "$wants")"
ln -s /usr/lib/systemd/system/prom2kivo.service "$wants"
maint postinst configure "$version"
maint prerm remove
maint postrm remove
[[ -L $wants ]] || { echo "FAIL: an upgrade or a removal disabled the unit"; exit 1; }
maint postrm purge
[[ ! -L $wants && ! -e $record ]] ||
  { echo "FAIL: the purge left the unit's symlink or the helper's record"; exit 1; }

# cpack from a tree configured for /usr/local refuses, and says why.
src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
cmake -S "$src" -B "$work/local" -DBUILD_TESTING=OFF -DP2K_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr/local \
  >"$work/local.log" 2>&1 || { echo "FAIL: configure for /usr/local"; cat "$work/local.log"; exit 1; }
if (cd "$work/local" && cpack -G DEB -B "$work/local-out" >"$work/local-cpack.log" 2>&1); then
  echo "FAIL: cpack packaged a tree configured for /usr/local"; exit 1
fi
# CMake wraps the message; its words are compared on one line.
tr -s ' \n' '  ' <"$work/local-cpack.log" |
  grep -q "refusing to package a tree configured for CMAKE_INSTALL_PREFIX=/usr/local (packaging prefix /usr/local); a Debian package needs /usr" ||
  { echo "FAIL: cpack's refusal does not name the prefix:"; cat "$work/local-cpack.log"; exit 1; }
echo "package: 1 passed, 0 failed"
