#!/bin/sh
# Installs the Debian packages the project builds and tests with.
# Cheap when everything is present: one dpkg query, no apt.
set -eu

PACKAGES="cmake make ccache g++ clang mold libclang-rt-14-dev libspdlog-dev libfmt-dev zlib1g-dev libmd-dev \
qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev util-linux mount iproute2 curl socat \
python3 python3-prometheus-client tar libsystemd-dev groff-base \
systemd lintian prometheus tshark"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

[ -z "$missing" ] && exit 0

echo "Installing:$missing"
if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install packages" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# prometheus is wanted for its promtool: its server is installed, never
# started, and not enabled for the next boot either.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt-get update -q
apt-get install -y -q --no-install-recommends $missing
case " $missing " in
    *" prometheus "*) systemctl disable prometheus.service >/dev/null 2>&1 || true ;;
esac
