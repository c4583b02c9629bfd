#!/bin/sh
# Runs a test program with a network, /run and /dev of its own, so that tests
# which start the service run side by side: each has its own loopback ports,
# lock file, control socket and device links. Needs root, as those tests do.
exec unshare --mount --net -- sh -euc '
mount --make-rprivate /
mount -t tmpfs -o mode=755 tmpfs /run
host_dev=$(mktemp -d)
mount --rbind /dev "$host_dev"
mount -t tmpfs -o mode=755 tmpfs /dev
for node in null zero full random urandom tty; do
    touch "/dev/$node"
    mount --bind "$host_dev/$node" "/dev/$node"
done
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs tmpfs /dev/shm
umount -l "$host_dev"
rmdir "$host_dev"
ip link set lo up
exec "$@"
' own-namespaces "$@"
