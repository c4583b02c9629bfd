#!/bin/sh
# Builds the .deb and its debug symbols, checks what they hold, then installs,
# upgrades, removes and purges the .deb with dpkg in scratch roots and starts
# the installed binary with --version. The configuration it ships must be the
# one in the source tree and a configuration file to dpkg, so upgrades keep
# the operator's edits. A systemctl that records its arguments stands in for
# systemd's, so the maintainer scripts' calls are checked without touching
# this machine's services.
set -eu
build_dir=$1
packaged_config=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "$*"
    exit 1
}

cd "$build_dir"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)
symbols=$(ls "$work"/out/kiv-proxy-dbgsym_*.ddeb)

section=$(dpkg-deb -f "$deb" Section)
[ "$section" = net ] || fail "section: $section"
# libsystemd is loaded, not linked: only the declared dependency brings it.
dpkg-deb -f "$deb" Depends | grep -q 'libsystemd0' || fail "no libsystemd0 in Depends: $(dpkg-deb -f "$deb" Depends)"
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tvf -)
for script in postinst prerm postrm; do
    echo "$control" | grep -Eq "^-rwxr-xr-x root/root .* \./$script\$" \
        || fail "no executable $script owned by root in the control archive: $control"
done

# Every program is stripped; its symbols are in the debug package, found by build id.
dpkg-deb -x "$deb" "$work/files"
dpkg-deb -x "$symbols" "$work/symbols"
find "$work/files" -type f >"$work/files.list"
programs=0
while read -r file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    programs=$((programs + 1))
    readelf -S "$file" | grep -Eq '\.debug_info|\.symtab' && fail "not stripped: $file"
    id=$(readelf -n "$file" 2>/dev/null | sed -n 's/.*Build ID: //p')
    [ -n "$id" ] || fail "no build id: $file"
    debug="$work/symbols/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug"
    [ -f "$debug" ] || fail "no symbols for $file in $symbols"
    readelf -S "$debug" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information in $debug"
done <"$work/files.list"
[ "$programs" -ge 2 ] || fail "only $programs programs in the package"

if [ "$(id -u)" -ne 0 ]; then
    echo "dpkg runs skipped: it runs the maintainer scripts in a chroot, which needs root"
    exit 77
fi

# A root dpkg can run the maintainer scripts in (it chroots into it). Their
# output sent to /dev/null lands in a plain file there.
make_root() {
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates" "$1/bin" "$1/usr/bin" "$1/dev"
    touch "$1/var/lib/dpkg/status" "$1/dev/null"
    cp -L /bin/sh "$1/bin/sh"
    for library in $(ldd /bin/sh | grep -o '/[^ ]*'); do
        cp -L --parents "$library" "$1"
    done
}

# A systemctl in DIR that appends its arguments to LOG.
fake_systemctl() {
    printf '#!/bin/sh\necho "$*" >>%s\n' "$2" >"$1/systemctl"
    chmod 755 "$1/systemctl"
}

# expect_calls LOG EXPECTED DPKG-ARGUMENTS...: runs dpkg and compares the
# systemctl calls it led to, one a line in LOG, with EXPECTED.
expect_calls() {
    log=$1 expected=$2
    shift 2
    : >"$log"
    dpkg --force-depends "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg $*"; }
    calls=$(cat "$log")
    [ "$calls" = "$expected" ] || fail "dpkg $*: systemctl was called with
$calls
instead of
$expected"
}

unit=kiv_proxy.service
nl='
'
# The scratch roots hold no libraries; the binary runs on the host's. With
# /run/systemd/system in a root, systemd counts as running there.
root="$work/systemd"
make_root "$root"
fake_systemctl "$root/usr/bin" /systemctl.log
mkdir -p "$root/run/systemd/system"
expect_calls "$root/systemctl.log" "enable $unit${nl}daemon-reload${nl}start $unit" --root="$root" -i "$deb"

for file in opt/kiv_proxy/bin/kiv_proxy opt/kiv_proxy/plugin/libProcessingKiv.so \
    lib/systemd/system/kiv_proxy.service usr/share/man/man8/kiv_proxy.8.gz usr/share/doc/kiv-proxy/99-kiv-terminal.rules \
    usr/share/doc/kiv-proxy/README.md etc/kiv_proxy/ProxyConfig.ini; do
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
version=$("$root/opt/kiv_proxy/bin/kiv_proxy" --version)
[ "$version" = "ver. 0.0.15" ] || fail "unexpected: $version"

# Installing it again is an upgrade to the maintainer scripts.
expect_calls "$root/systemctl.log" "daemon-reload${nl}try-restart $unit" --root="$root" -i "$deb"
expect_calls "$root/systemctl.log" "stop $unit${nl}daemon-reload" --root="$root" -r kiv-proxy
expect_calls "$root/systemctl.log" "disable $unit" --root="$root" -P kiv-proxy
[ ! -e "$root/etc/kiv_proxy/ProxyConfig.ini" ] || fail "the configuration outlived the purge"

# A chroot or an image being built: the unit is enabled for the next boot and
# nothing else is asked of systemd.
root="$work/offline"
make_root "$root"
fake_systemctl "$root/usr/bin" /systemctl.log
expect_calls "$root/systemctl.log" "enable $unit" --root="$root" -i "$deb"
expect_calls "$root/systemctl.log" "" --root="$root" -i "$deb"
expect_calls "$root/systemctl.log" "" --root="$root" -r kiv-proxy
expect_calls "$root/systemctl.log" "disable $unit" --root="$root" -P kiv-proxy

# Scripts run outside the root (DPKG_ROOT): this machine's systemd is left
# alone, the enablement goes into the root.
root="$work/chrootless"
make_root "$root"
mkdir "$work/bin"
fake_systemctl "$work/bin" "$work/chrootless.log"
chrootless() {
    expect_calls "$work/chrootless.log" "$1" --force-script-chrootless --root="$root" "$2" "$3"
}
PATH="$work/bin:$PATH"
chrootless "--root=$root enable $unit" -i "$deb"
chrootless "" -i "$deb"
chrootless "" -r kiv-proxy
chrootless "--root=$root disable $unit" -P kiv-proxy

echo "installed, upgraded, removed and purged: $version"
