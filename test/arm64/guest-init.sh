#!/bin/busybox sh
# /init of the arm64 guest (busybox): reach the host's root over 9p, give it
# fresh proc, sys, dev and /run, put arm64 busybox first on PATH there and in
# place of /bin/sh (the host's own commands are x86-64), run the guest side
# in it and power off whatever happens.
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
mkdir -p $R/run/tmp $R/run/bin $R/run/kestrin-arm64/out
cp /bin/busybox $R/run/bin/busybox
chroot $R /run/bin/busybox --install -s /run/bin
# /bin/sh for node's shell and the tests' sh -c, and /usr/bin/env for the
# scripts' #! lines (bin/kestrin): the arm64 busybox, bound over whatever
# the links lead to (the host's own would not run, and a shell then reads
# the script as one of its own).
for command in /bin/sh /usr/bin/env; do
  target=$(chroot $R /run/bin/busybox readlink -f $command)
  mount --bind /bin/busybox "$R$target" || say "guest: cannot put busybox in place of $command"
done
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results $R/run/kestrin-arm64/out; then
  say "guest: cannot mount the results share"
  off
fi

arg() { sed -n "s/.*kestrin\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
# The checkout's path comes in hex (run-guest.sh).
unhex() { printf "$(printf %s "$1" | sed 's/../\\x&/g')"; }
chroot $R /run/bin/sh "$(unhex "$(arg checkout)")/test/arm64/guest-run.sh" "$(cat /proc/cmdline)"
echo "$?" > $R/run/kestrin-arm64/out/guest-rc
off
