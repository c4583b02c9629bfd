#!/bin/sh
# Builds the .deb, installs it into a scratch root with dpkg and starts the
# installed binary with --version. The configuration it ships must be the
# one in the source tree and a configuration file to dpkg, so upgrades keep
# the operator's edits.
set -eu
build_dir=$1
packaged_config=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cd "$build_dir"
cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/*.deb)

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# The scratch root holds no libraries; the binary runs on the host's.
dpkg --root="$root" --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; exit 1; }

for file in opt/kiv_proxy/bin/kiv_proxy opt/kiv_proxy/plugin/libProcessingKiv.so \
    lib/systemd/system/kiv_proxy.service usr/share/doc/kiv-proxy/99-kiv-terminal.rules \
    usr/share/doc/kiv-proxy/README.md etc/kiv_proxy/ProxyConfig.ini; do
    [ -e "$root/$file" ] || { echo "missing from the package: $file"; exit 1; }
done
cmp "$root/etc/kiv_proxy/ProxyConfig.ini" "$packaged_config" || { echo "the shipped configuration differs"; exit 1; }
conffiles=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Conffiles}' kiv-proxy)
case "$conffiles" in
*" /etc/kiv_proxy/ProxyConfig.ini "*) ;;
*) echo "not a configuration file: /etc/kiv_proxy/ProxyConfig.ini (conffiles: $conffiles)"; exit 1 ;;
esac
version=$("$root/opt/kiv_proxy/bin/kiv_proxy" --version)
[ "$version" = "ver. 0.0.14" ] || { echo "unexpected: $version"; exit 1; }
echo "installed and started: $version"
