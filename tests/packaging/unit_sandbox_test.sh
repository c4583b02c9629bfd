#!/bin/sh
# Runs the service as its unit runs it and serves a sale through it: the user
# made by systemd-sysusers from the package's file, the unit's user, groups,
# capabilities, umask and directories, the unit's command line, a read-only
# system, a private /tmp. Every setting comes from the unit file, so a change
# there is what runs here. The terminal simulator plays the terminal on a pty
# that belongs to group dialout, 0660, as udev makes the real device.
#
# It all happens in mount, network and PID namespaces of its own: /etc, /var
# and the program's directory are overlays whose changes vanish with them,
# /run and /dev are private, the ports are those of the packaged
# configuration, so it collides with no other test and changes nothing on the
# host. The built kiv_proxy is bind-mounted over the unit's program path.
#
# Without a running systemd this cannot exercise: the system call filter
# (SystemCallFilter, SystemCallArchitectures), the device cgroup
# (DevicePolicy, DeviceAllow), the kernel's Protect* settings, ProtectProc,
# RestrictNamespaces/AddressFamilies/Realtime/SUIDSGID, MemoryDenyWriteExecute,
# LockPersonality, Type=notify readiness and the watchdog. The socket unit's
# port is held by systemd-socket-activate, as systemd would hold it.
set -eu

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

if [ "${1:-}" != --inside ]; then
    [ "$#" -eq 7 ] || fail "usage: $0 UNIT SYSUSERS PROXY_CONFIG KIV_PROXY TERMINAL_SIM KIV_POS PLUGIN"
    if [ "$(id -u)" -ne 0 ]; then
        echo "skipped: users, namespaces and mounts need root"
        exit 77
    fi
    for tool in unshare setpriv systemd-sysusers systemd-socket-activate perl; do
        command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
    done
    # Its working directory changes.
    for file in "$@"; do
        set -- "$@" "$(realpath "$file")"
        shift
    done
    # The script is the namespace's first process: whatever it leaves
    # running is killed when it ends, however it ends.
    exec unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
        sh "$0" --inside "$@"
fi
shift
unit=$1 sysusers=$2 packaged_config=$3 built_proxy=$4 terminal_sim=$5 pos=$6 plugin=$7

# The value of KEY in the unit; all of its values, space-separated, with --all.
setting() {
    if [ "$1" = --all ]; then
        shift
        value=$(sed -n "s/^$1=//p" "$unit" | tr '\n' ' ' | sed 's/ *$//')
    else
        value=$(sed -n "s/^$1=//p" "$unit" | tail -n 1)
    fi
    [ -n "$value" ] || fail "no $1= in $unit"
    echo "$value"
}
# The value of KEY in the packaged configuration.
config() {
    value=$(sed -n "s/^$1 *= *\([^ #]*\).*/\1/p" "$packaged_config")
    [ -n "$value" ] || fail "no $1 in $packaged_config"
    echo "$value"
}

user=$(setting User)
group=$(setting Group)
supplementary=$(setting --all SupplementaryGroups)
ambient=$(setting --all AmbientCapabilities)
bounding=$(setting --all CapabilityBoundingSet)
umask=$(printf '%04o' "$((0$(setting UMask)))")
runtime_dirs=$(setting --all RuntimeDirectory)
runtime_mode=$(setting RuntimeDirectoryMode)
state_dirs=$(setting --all StateDirectory)
state_mode=$(setting StateDirectoryMode)
logs_dirs=$(setting --all LogsDirectory)
logs_mode=$(setting LogsDirectoryMode)
exec_start=$(setting ExecStart)
socket_unit=$(dirname "$unit")/$(setting Requires)
held=$(sed -n 's/^ListenStream=//p' "$socket_unit")
[ -n "$held" ] || fail "no ListenStream= in $socket_unit"
set -- $exec_start
program=$1 config_dir=$3
[ "$#" -ge 4 ] && [ "$2" = run ] || fail "ExecStart is not 'PROGRAM run CONFIG_DIR LOGS_DIR ...': $exec_start"

# Capability names as setpriv takes them, and as a mask as /proc shows them.
caps_arg() {
    for cap in $1; do
        printf ',+%s' "$(echo "${cap#CAP_}" | tr 'A-Z' 'a-z')"
    done
}
caps_mask() {
    mask=0
    for cap in $1; do
        name=$(echo "${cap#CAP_}" | tr 'A-Z' 'a-z')
        bit=$(setpriv --list-caps | grep -nx "$name" | cut -d: -f1)
        [ -n "$bit" ] || fail "unknown capability $cap"
        mask=$((mask | 1 << (bit - 1)))
    done
    printf '%016x' "$mask"
}

# Waits up to SECONDS for COMMAND to succeed.
await() {
    limit=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$limit" ] || return 1
        sleep 0.1
    done
}
# Whether process PID runs (a zombie ended).
running() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }

ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run
scratch=/run/unit-sandbox-test
mkdir -m 0700 "$scratch"
mount -t tmpfs -o mode=0700 tmpfs "$scratch"

# DIR writable here; the host's stays as it is.
overlay() {
    mkdir -p "$scratch/overlay$1/upper" "$scratch/overlay$1/work"
    mount -t overlay overlay \
        -o "lowerdir=$1,upperdir=$scratch/overlay$1/upper,workdir=$scratch/overlay$1/work" "$1"
}
overlay /etc
overlay /var
overlay "$(dirname "$program")"

systemd-sysusers "$sysusers" >"$scratch/sysusers.log" 2>&1 || { cat "$scratch/sysusers.log"; fail "systemd-sysusers"; }
uid=$(id -u "$user") || fail "systemd-sysusers made no user $user"
[ "$uid" -ne 0 ] || fail "the unit runs the service as root"
gid=$(getent group "$group" | cut -d: -f3)
[ -n "$gid" ] || fail "no group $group"

# As the package installs it (root's, 0644), with a metrics file in the
# state directory: the service writes it as its own user.
mkdir -p "$config_dir"
metrics=/var/lib/$state_dirs/kiv_proxy.prom
sed "s|^MetricsFile = .*|MetricsFile = $metrics|" "$packaged_config" >"$config_dir/ProxyConfig.ini"
chmod 0644 "$config_dir/ProxyConfig.ini"
touch "$program"
mount --bind "$built_proxy" "$program"

# The unit's own directories, each a mount of its own so that it stays
# writable when the rest is made read-only.
own_dirs=""
make_dirs() {
    for name in $2; do
        install -d -o "$user" -g "$group" -m "$3" "$1/$name"
        mount --bind "$1/$name" "$1/$name"
        own_dirs="$own_dirs $1/$name"
    done
}
make_dirs /run "$runtime_dirs" "$runtime_mode"
make_dirs /var/lib "$state_dirs" "$state_mode"
make_dirs /var/log "$logs_dirs" "$logs_mode"

# A /dev of its own: the terminal's link does not collide with other tests,
# and its ptys belong to group dialout, 0660.
dialout=$(getent group dialout | cut -d: -f3)
[ -n "$dialout" ] || fail "no group dialout"
mkdir "$scratch/dev"
mount --bind /dev "$scratch/dev"
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$scratch/dev/$node" "/dev/$node"
done
umount "$scratch/dev"
mkdir /dev/pts /dev/shm
mount -t devpts -o "newinstance,gid=$dialout,mode=0660,ptmxmode=0666" devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /dev/shm

# Read-only but for /proc, /sys, /dev, the unit's directories and the test's own.
findmnt -rn -o TARGET | while read -r mountpoint; do
    case " $own_dirs $scratch " in *" $mountpoint "*) continue ;; esac
    case "$mountpoint" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
    # Hidden under a mount made above (the host's /run/netns under our /run).
    [ -e "$mountpoint" ] || continue
    mount -o remount,bind,ro "$mountpoint" || fail "cannot make $mountpoint read-only"
done
! touch "$config_dir/written" 2>/dev/null || fail "$config_dir is writable"

service=""
simulator=""
stop() {
    for pid in $service $simulator; do
        kill "$pid" 2>/dev/null || true
    done
}
trap stop EXIT

terminal=/dev/$(config SerialPortName)
"$terminal_sim" --link "$terminal" --serve-processing-host 0 >/dev/null 2>"$scratch/terminal.log" &
simulator=$!
await 10 test -L "$terminal" || { cat "$scratch/terminal.log"; fail "the terminal simulator made no $terminal"; }
[ "$(stat -L -c %g:%a "$terminal")" = "$dialout:660" ] || fail "$terminal: $(stat -L -c %G:%a "$terminal")"

# As systemd starts it: from /, in a mount namespace with a private /tmp,
# with the unit's umask, the socket unit's cashier port (held as root until
# the first connection starts the service), then its credentials.
cd /
unshare --mount --propagation private sh -c '
    mount -t tmpfs -o mode=1777 tmpfs /tmp && mount -t tmpfs -o mode=1777 tmpfs /var/tmp &&
    umask "$0" && exec "$@"' "$umask" \
    systemd-socket-activate --listen="$held" setpriv --reuid="$user" --regid="$group" --init-groups \
    --inh-caps="-all$(caps_arg "$ambient")" --ambient-caps="-all$(caps_arg "$ambient")" \
    --bounding-set="-all$(caps_arg "$bounding")" --no-new-privs \
    $exec_start >"$scratch/service.out" 2>&1 &
service=$!

# A connection to the held port starts it.
knock() { perl -MIO::Socket::INET -e 'IO::Socket::INET->new(PeerAddr => $ARGV[0]) or exit 1' "$held"; }
await 10 knock || { cat "$scratch/service.out"; fail "nothing listens on $held"; }
# Exit 0: it answers and reads from the terminal.
connected() { "$program" status >"$scratch/status.out" 2>&1; }
service_log() { cat /var/log/$logs_dirs/*.log 2>/dev/null || true; }
if ! await 20 eval '! running "$service" || connected' || ! running "$service"; then
    cat "$scratch/service.out" "$scratch/status.out"
    service_log
    fail "kiv_proxy ended, or its status did not report the terminal connected within 20 s"
fi

status_field() { echo $(sed -n "s/^$1:[[:space:]]*//p" "/proc/$service/status"); }
[ "$(status_field Uid)" = "$uid $uid $uid $uid" ] || fail "Uid: $(status_field Uid)"
[ "$(status_field Gid)" = "$gid $gid $gid $gid" ] || fail "Gid: $(status_field Gid)"
for name in $supplementary; do
    member=$(getent group "$name" | cut -d: -f3)
    case " $(status_field Groups) " in *" $member "*) ;; *) fail "not in group $name: $(status_field Groups)" ;; esac
done
for field in CapEff CapPrm CapAmb; do
    [ "$(status_field $field)" = "$(caps_mask "$ambient")" ] || fail "$field: $(status_field $field)"
done
[ "$(status_field CapBnd)" = "$(caps_mask "$bounding")" ] || fail "CapBnd: $(status_field CapBnd)"
[ "$(status_field NoNewPrivs)" = 1 ] || fail "NoNewPrivs: $(status_field NoNewPrivs)"
[ "$(status_field Umask)" = "$umask" ] || fail "Umask: $(status_field Umask)"
[ -f "/run/$runtime_dirs/KivProxy.lock" ] || fail "no lock in /run/$runtime_dirs"
[ -S "/run/$runtime_dirs/control" ] || fail "no control socket in /run/$runtime_dirs"
service_log | grep -qF "[Proxy service] Cashier port $held taken from systemd" \
    || { service_log; fail "the cashier port was not taken from the socket unit"; }

printf '[Kiv]\nurl=http://%s:%s\nblPort=%s\ntimeout=20\n' \
    "$(config ServerIp)" "$(config ServerPort)" "$(config blServerPort)" >"$scratch/kiv.ini"
(cd "$scratch" && timeout 60 "$pos" --plugin "$plugin" --config "$scratch/kiv.ini" sale 1500) \
    >"$scratch/sale.out" 2>&1 || { cat "$scratch/sale.out"; service_log; fail "the sale failed"; }
grep -qx 'error: 0' "$scratch/sale.out" && grep -q APPROVED "$scratch/sale.out" \
    || { cat "$scratch/sale.out"; fail "the sale was not approved"; }

# A stop ends cleanly, so systemd does not restart it.
kill -TERM "$service"
await 20 eval '! running "$service"' || fail "no end within 20 s of SIGTERM"
code=0
wait "$service" || code=$?
[ "$code" -eq 0 ] || { cat "$scratch/service.out"; service_log; fail "status $code after SIGTERM"; }
service=""

# What it made is its own and nobody else's. What the sandbox refused it (a
# write anywhere else fails on the read-only system) it prints, as it logs
# it, on its output, which under the unit goes to the journal.
[ -n "$(ls -A /var/log/$logs_dirs)" ] || fail "no log in /var/log/$logs_dirs"
grep -q '^kiv_proxy_info' "$metrics" || fail "no metrics in $metrics"
for dir in $own_dirs; do
    # The metrics file is for node_exporter's user: 0644 on purpose.
    foreign=$(find "$dir" -mindepth 1 \( ! -user "$user" -o \( -perm /o=rwx ! -path "$metrics" \) \) -printf '%u %m %p\n')
    [ -z "$foreign" ] || fail "not kept to $user: $foreign"
done
refused=$(grep -E 'Read-only file system|Permission denied' "$scratch/service.out" || true)
[ -z "$refused" ] || fail "refused by the unit's settings:
$refused"
echo "served a sale as $user ($uid) with the unit's settings"
