#!/bin/sh
# Builds the two packages and their debug symbols and checks them as a Debian
# administrator would: lintian, the unit's exposure and `systemd-analyze
# verify`, stripped programs with their symbols in the -dbgsym packages, and
# dependencies (no Qt for the service; nothing of the stand-in POS host for
# the plug-in). Then dpkg installs, upgrades (also from the /opt layout of
# 0.0.14), removes and purges them in scratch roots: with systemd running,
# with a policy-rc.d that forbids starts, without systemd, and with the
# scripts run outside the root (DPKG_ROOT).
#
# Each root is a mount namespace's overlay over this machine's /usr, so the
# maintainer scripts run the real deb-systemd-helper, deb-systemd-invoke and
# systemd-sysusers there while nothing of this machine changes. A systemctl
# that records its arguments stands in for the running systemd: it answers
# the offline verbs (preset, is-enabled) with the real systemctl on the root
# and only records the others (start, restart, stop, daemon-reload).
set -eu
build_dir=$1
packaged_config=$2
max_exposure=2.0

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: dpkg chroots into the scratch roots and the test mounts overlays, which needs root"
    exit 77
fi
if [ -z "${KIV_PACKAGE_TEST_NAMESPACE:-}" ]; then
    KIV_PACKAGE_TEST_NAMESPACE=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d)
trap 'umount -R "$work"/*/usr "$work"/*/proc "$work"/*/dev/null 2>/dev/null; rm -rf "$work"' EXIT

# The last dpkg run's output goes with a failure: the maintainer scripts' own words.
fail() {
    [ ! -f "$work/dpkg.log" ] || cat "$work/dpkg.log"
    echo "FAIL: $*"
    exit 1
}

cd "$build_dir"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^project(kiv_proxy VERSION \([0-9.]*\) .*/\1/p' "$(dirname "$packaged_config")/../CMakeLists.txt")
service_deb=$work/out/kiv-proxy_${version}_amd64.deb
plugin_deb=$work/out/kiv-proxy-pos-plugin_${version}_amd64.deb
for file in "$service_deb" "$plugin_deb"; do
    [ -f "$file" ] || fail "not built: $file ($(ls "$work/out"))"
done

# Control fields.
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$service_deb" Section)" = net ] || fail "kiv-proxy section: $(field "$service_deb" Section)"
[ "$(field "$plugin_deb" Section)" = libs ] || fail "plug-in section: $(field "$plugin_deb" Section)"
depends=$(field "$service_deb" Depends)
case "$depends" in *libsystemd0*) ;; *) fail "no libsystemd0 in kiv-proxy's Depends: $depends" ;; esac
case "$depends" in *libmd0*) ;; *) fail "no libmd0 (MD5) in kiv-proxy's Depends: $depends" ;; esac
case "$depends" in *qt6* | *Qt6*) fail "kiv-proxy depends on Qt: $depends" ;; esac
depends=$(field "$plugin_deb" Depends)
case "$depends" in *libqt6core6*) ;; *) fail "no Qt 6 in the plug-in's Depends: $depends" ;; esac
case "$depends" in *kiv* | *log4qt*) fail "the plug-in depends on the stand-in POS host: $depends" ;; esac
dpkg-deb --ctrl-tarfile "$service_deb" | tar -tvf - >"$work/control.list"
for script in postinst prerm postrm; do
    grep -Eq "^-rwxr-xr-x root/root .* \./$script\$" "$work/control.list" \
        || fail "no executable $script owned by root: $(cat "$work/control.list")"
done

# Every program is stripped; its symbols are in its -dbgsym package, by build id.
for package in kiv-proxy kiv-proxy-pos-plugin; do
    files=$work/files/$package symbols=$work/symbols/$package
    mkdir -p "$files" "$symbols"
    dpkg-deb -x "$work/out/${package}_${version}_amd64.deb" "$files"
    dpkg-deb -x "$work/out/${package}-dbgsym_${version}_amd64.ddeb" "$symbols"
    programs=0
    for file in $(find "$files" -type f); do
        readelf -h "$file" >/dev/null 2>&1 || continue
        programs=$((programs + 1))
        readelf -S "$file" | grep -Eq '\.debug_info|\.symtab' && fail "not stripped: $file"
        id=$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: //p')
        [ -n "$id" ] || fail "no build id: $file"
        debug="$symbols/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
        readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information for $file"
    done
    [ "$programs" -eq 1 ] || fail "$package holds $programs programs, not one"
done

# lintian as the archive runs it: no error, no warning (overrides carry their reasons).
lintian --fail-on error,warning "$service_deb" "$plugin_deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian"; }

unit_dir=$work/files/kiv-proxy/lib/systemd/system
security=$(systemd-analyze security --offline=yes "$unit_dir/kiv_proxy.service" 2>&1) || true
exposure=$(echo "$security" | sed -n 's/.*Overall exposure level for kiv_proxy.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "no exposure level: $security"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' \
    || fail "exposure $exposure above $max_exposure: $security"
# verify looks for ExecStart's program and the manual page where the package
# puts them: the package's /usr over this machine's, in a namespace of its own.
verify=$(unshare -m sh -c 'mount -t overlay overlay -o lowerdir="$1/usr:/usr" /usr &&
    systemd-analyze verify "$2/kiv_proxy.socket" "$2/kiv_proxy.service"' - "$work/files/kiv-proxy" "$unit_dir" 2>&1) \
    || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

# A root dpkg installs into and chroots into: this machine's /usr under an
# overlay of its own, and its own /etc with copies of the user database.
make_root() {
    root=$work/$1
    mkdir -p "$root/usr" "$root/.usr-upper" "$root/.usr-work" "$root/etc" "$root/var/lib/dpkg/info" \
        "$root/var/lib/dpkg/updates" "$root/dev" "$root/proc" "$root/tmp"
    mount -t overlay overlay -o "lowerdir=/usr,upperdir=$root/.usr-upper,workdir=$root/.usr-work" "$root/usr"
    for link in bin lib lib64 sbin; do
        [ -e "/$link" ] && ln -s "usr/$link" "$root/$link"
    done
    # This machine's own policy (a container's forbids starts) is not the root's.
    rm -f "$root/usr/sbin/policy-rc.d"
    touch "$root/var/lib/dpkg/status" "$root/dev/null"
    mount --bind /dev/null "$root/dev/null"
    mount -t proc proc "$root/proc"
    for file in passwd group shadow gshadow; do
        [ -e "/etc/$file" ] && cp -p "/etc/$file" "$root/etc/$file"
    done
    # The recording systemctl, in the root and ahead of the real one.
    cp /usr/bin/systemctl "$root/usr/bin/systemctl.real"
    cat >"$root/usr/bin/systemctl" <<'EOF'
#!/bin/sh
real=$(dirname "$0")/systemctl.real
[ -x "$real" ] || real=/usr/bin/systemctl
echo "$*" >>"${DPKG_ROOT:-}/systemctl.log"
case " $* " in
*" preset "* | *" is-enabled "* | *" enable "* | *" disable "*)
    case " $* " in *" --root="*) exec "$real" "$@" ;; *) exec "$real" --root=/ "$@" ;; esac ;;
*" is-active "*) exit 3 ;;
esac
exit 0
EOF
    chmod 755 "$root/usr/bin/systemctl"
}

# run_dpkg ROOT DPKG-ARGUMENTS...: dpkg into the root, the systemctl calls it led to in $calls.
run_dpkg() {
    root=$1
    shift
    : >"$root/systemctl.log"
    dpkg --force-depends --root="$root" "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
    calls=$(cat "$root/systemctl.log")
}
called() { echo "$calls" | grep -Eq "$1"; }
runtime='(^| )(start|restart|try-restart|stop|reload|daemon-reload)( |$)'

wants=etc/systemd/system/multi-user.target.wants/kiv_proxy.service
sockets=etc/systemd/system/sockets.target.wants/kiv_proxy.socket
expect_enabled() {
    for link in "$wants" "$sockets"; do
        [ -L "$1/$link" ] || fail "not enabled in $1: $link"
    done
}
expect_user() {
    grep -q '^kiv-proxy:' "$1/etc/passwd" || fail "no user kiv-proxy in $1"
    grep -Eq '^dialout:[^:]*:[^:]*:(.*,)?kiv-proxy(,|$)' "$1/etc/group" || fail "kiv-proxy not in group dialout"
}
# Remove leaves the configuration and masks the units; purge takes what the
# service made and the configuration, and the masks.
expect_purged() {
    for path in var/lib/kiv_proxy var/log/kiv_proxy etc/kiv_proxy "$wants" "$sockets" \
        etc/systemd/system/kiv_proxy.service etc/systemd/system/kiv_proxy.socket; do
        [ ! -e "$1/$path" ] && [ ! -L "$1/$path" ] || fail "left after the purge: $path"
    done
}

# systemd running: enabled and started, the socket first; an upgrade restarts
# the service only (the socket keeps the port); remove stops both.
make_root systemd
mkdir -p "$root/run/systemd/system"
run_dpkg "$root" -i "$service_deb"
echo "$calls" | grep -E ' start ' | tr '\n' ' ' | grep -q 'start kiv_proxy.socket .*start kiv_proxy.service' \
    || fail "install: socket and service not started in turn: $calls"
expect_enabled "$root"
expect_user "$root"
for file in usr/sbin/kiv_proxy lib/systemd/system/kiv_proxy.service lib/systemd/system/kiv_proxy.socket \
    usr/lib/sysusers.d/kiv-proxy.conf usr/share/man/man8/kiv_proxy.8.gz usr/share/doc/kiv-proxy/copyright \
    usr/share/doc/kiv-proxy/changelog.gz usr/share/doc/kiv-proxy/examples/99-kiv-terminal.rules \
    etc/kiv_proxy/ProxyConfig.ini usr/share/kiv-proxy/kiv_proxy.rules.yml \
    usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/wireshark/plugins/kiv_proxy.lua; do
    [ -e "$root/$file" ] || fail "missing from the package: $file"
done
manual_warnings=$(gzip -dc "$root/usr/share/man/man8/kiv_proxy.8.gz" | groff -man -ww -z 2>&1)
[ -z "$manual_warnings" ] || fail "kiv_proxy(8) does not format cleanly: $manual_warnings"
cmp "$root/etc/kiv_proxy/ProxyConfig.ini" "$packaged_config" || fail "the shipped configuration differs"
conffiles=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' kiv-proxy)
case "$conffiles" in
*" /etc/kiv_proxy/ProxyConfig.ini "*) ;;
*) fail "not a configuration file: /etc/kiv_proxy/ProxyConfig.ini (conffiles: $conffiles)" ;;
esac
shown=$("$root/usr/sbin/kiv_proxy" --version)
[ "$shown" = "ver. $version" ] || fail "unexpected: $shown"

run_dpkg "$root" -i "$service_deb"
called 'restart kiv_proxy.service' || fail "upgrade: no restart of the service: $calls"
called 'restart kiv_proxy.socket|stop' && fail "upgrade: the socket restarted or something stopped: $calls"
run_dpkg "$root" -r kiv-proxy
called 'stop kiv_proxy.socket kiv_proxy.service' || fail "remove: not stopped: $calls"
[ -f "$root/etc/kiv_proxy/ProxyConfig.ini" ] || fail "remove took the configuration"
mkdir -p "$root/var/lib/kiv_proxy" "$root/var/log/kiv_proxy"
touch "$root/var/lib/kiv_proxy/CashierOperations" "$root/var/log/kiv_proxy/KivProxy.log"
run_dpkg "$root" -P kiv-proxy
expect_purged "$root"

# The plug-in installs on its own, beside no service.
run_dpkg "$root" -i "$plugin_deb"
plugin=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/kiv-proxy-pos-plugin/libProcessingKiv.so
[ -f "$plugin" ] || fail "no plug-in at $plugin"
run_dpkg "$root" -P kiv-proxy-pos-plugin

# An image builder's policy-rc.d forbids starts: enabled, nothing started.
make_root policy
mkdir -p "$root/run/systemd/system"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
run_dpkg "$root" -i "$service_deb"
called '(^| )(start|restart) ' && fail "started despite policy-rc.d: $calls"
expect_enabled "$root"
run_dpkg "$root" -i "$service_deb"
called '(^| )(start|restart) ' && fail "restarted despite policy-rc.d: $calls"

# No systemd running (a chroot, an image being built): only the links.
make_root offline
run_dpkg "$root" -i "$service_deb"
called "$runtime" && fail "offline install asked systemd to act: $calls"
expect_enabled "$root"
expect_user "$root"
run_dpkg "$root" -r kiv-proxy
called "$runtime" && fail "offline remove asked systemd to act: $calls"
run_dpkg "$root" -P kiv-proxy
expect_purged "$root"

# Upgrade from 0.0.14: one package under /opt, run as root, its state beside
# the configuration and the program. The operator's configuration stays (and
# becomes readable to the service's user), the state moves to /var/lib.
old=$work/old-package
mkdir -p "$old/DEBIAN" "$old/opt/kiv_proxy/bin" "$old/opt/kiv_proxy/plugin" "$old/etc/kiv_proxy" \
    "$old/lib/systemd/system"
printf 'Package: kiv-proxy\nVersion: 0.0.14\nArchitecture: amd64\nMaintainer: KIV team <support@kiv.invalid>\nDescription: old layout\n' \
    >"$old/DEBIAN/control"
echo /etc/kiv_proxy/ProxyConfig.ini >"$old/DEBIAN/conffiles"
printf '#!/bin/sh\n[ "$1" = configure ] && [ -z "$2" ] && systemctl enable kiv_proxy.service\nexit 0\n' >"$old/DEBIAN/postinst"
chmod 755 "$old/DEBIAN/postinst"
printf '#!/bin/sh\necho 0.0.14\n' >"$old/opt/kiv_proxy/bin/kiv_proxy"
chmod 755 "$old/opt/kiv_proxy/bin/kiv_proxy"
: >"$old/opt/kiv_proxy/plugin/libProcessingKiv.so"
install -m 0640 "$packaged_config" "$old/etc/kiv_proxy/ProxyConfig.ini"
printf '[Unit]\nDescription=old\n[Service]\nExecStart=/opt/kiv_proxy/bin/kiv_proxy run /etc/kiv_proxy /var/log/kiv_proxy\n[Install]\nWantedBy=multi-user.target\n' \
    >"$old/lib/systemd/system/kiv_proxy.service"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null

make_root upgrade
mkdir -p "$root/run/systemd/system"
run_dpkg "$root" -i "$work/old.deb"
sed -i 's/^SerialPortName = .*/SerialPortName = kiv_terminal/' "$root/etc/kiv_proxy/ProxyConfig.ini"
echo issued >"$root/etc/kiv_proxy/CashierOperations"
echo upload >"$root/opt/kiv_proxy/bin/firmware.bin"
echo archive >"$root/opt/kiv_proxy/bin/ProxyLogs.tar.gz"
run_dpkg "$root" --force-confold -i "$service_deb"
called 'restart kiv_proxy.service' || fail "upgrade from 0.0.14: no restart: $calls"
grep -q '^SerialPortName = kiv_terminal' "$root/etc/kiv_proxy/ProxyConfig.ini" || fail "the operator's edit was lost"
[ "$(stat -c %a "$root/etc/kiv_proxy/ProxyConfig.ini")" = 644 ] || fail "the kept configuration is not readable to kiv-proxy"
for file in CashierOperations firmware.bin ProxyLogs.tar.gz; do
    [ -f "$root/var/lib/kiv_proxy/$file" ] || fail "not carried over: $file"
done
[ "$(cat "$root/var/lib/kiv_proxy/CashierOperations")" = issued ] || fail "identifiers changed on the move"
[ ! -e "$root/etc/kiv_proxy/CashierOperations" ] && [ ! -e "$root/opt/kiv_proxy" ] || fail "the old layout is left: $(find "$root/opt" "$root/etc/kiv_proxy")"
expect_enabled "$root"

# Scripts outside the root (DPKG_ROOT): this machine's systemd is left alone,
# the user and the enablement go into the root.
make_root chrootless
mkdir -p "$work/bin"
ln -s "$root/usr/bin/systemctl" "$work/bin/systemctl"
chrootless() { PATH="$work/bin:$PATH" run_dpkg "$root" --force-script-chrootless "$@"; }
chrootless -i "$service_deb"
called "$runtime" && fail "chrootless install asked systemd to act: $calls"
echo "$calls" | grep -v -- "--root=$root" | grep -q . && fail "a systemctl call outside the root: $calls"
expect_enabled "$root"
expect_user "$root"
chrootless -P kiv-proxy
expect_purged "$root"

echo "lintian clean, exposure $exposure; installed, upgraded (also from /opt), removed and purged: $shown"
