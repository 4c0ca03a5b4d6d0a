#!/bin/busybox sh
# /init of the real-USB guest (busybox): reach the host's root over 9p, give
# it fresh proc, sys, dev and /run, run the guest side of the
# suite in it, and power off whatever happens.
/bin/busybox --install -s /bin
export PATH=/bin

say() { echo "kestrin| $*"; }
off() {
  sync
  echo o > /proc/sysrq-trigger
  sleep 10
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

for m in $(cat /modules.order); do
  insmod "/modules/$m" 2>/dev/null || say "guest: cannot load $m"
done

arg() { sed -n "s/.*kestrin\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
# The checkout's path in hex (run-guest.sh), turned back by the host's bash
# below.
CHECKOUT_HEX=$(arg checkout)

R=/newroot
if ! mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot $R; then
  say "guest: cannot mount the host's root over 9p"
  off
fi
mount -t proc proc $R/proc
mount -t sysfs sys $R/sys
mount -t devtmpfs dev $R/dev
mkdir -p $R/dev/pts $R/dev/shm 2>/dev/null
ln -sf /proc/self/fd $R/dev/fd
mount -t devpts devpts $R/dev/pts 2>/dev/null
mount -t tmpfs shm $R/dev/shm
mount -t tmpfs run $R/run
# No tmpfs over /tmp: the checkout may live there. Scratch space is /run/tmp.
mkdir -p $R/run/tmp
mkdir -p $R/run/kestrin-usb/out
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results $R/run/kestrin-usb/out; then
  say "guest: cannot mount the results share"
  off
fi

# The guest side proper, with the host's bash, node and udev.
chroot $R /bin/bash -c 'checkout=$(printf "$(printf %s "$1" | sed "s/../\\\\x&/g")"); exec /bin/bash "$checkout/test/usb/guest-run.sh" "$2"' \
  guest "$CHECKOUT_HEX" "$(cat /proc/cmdline)"
echo "$?" > $R/run/kestrin-usb/out/guest-rc
off
