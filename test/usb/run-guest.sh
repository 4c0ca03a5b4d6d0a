#!/usr/bin/env bash
# The real-USB suite: boots a small QEMU guest (plain emulation) whose root is
# this machine's own root shared read-only, with the kernel's dummy USB
# controller and HID gadget function; kestrin-gadget serves virtual boxes on
# that bus, udevd applies the project's rules, and the JavaScript suite in
# test/usb drives the boxes through the ordinary kestrin.node and the system's
# hidapi. Results and logs come back through a second, writable share.
#
#   test/usb/run-guest.sh [suite|demo|bench]     (make test-usb / demo-usb / bench-usb)
#   KESTRIN_USB_TESTS=listing,access make test-usb    only those files of test/usb
#
# Needs: qemu-system-x86, busybox-static, cpio, kmod, udev (make installs them),
# the kernel package that linux-image-amd64 depends on (fetched with apt-get
# download into build/usb and kept there), and a built tree (make build plus
# the gadget). Fails, saying what is missing, when any of it is not there.
set -uo pipefail

cd "$(dirname "$0")/../.."
CHECKOUT=$PWD
MODE=${1:-suite}
WORK=$CHECKOUT/build/usb
OUT=$WORK/out-$MODE
TIMEOUT=${KESTRIN_USB_TIMEOUT:-1500}   # seconds for the whole guest, boot to power-off
SMP=${KESTRIN_USB_CPUS:-2}

fail() { echo "test-usb: $*" >&2; exit 1; }
# A path as one word of the kernel's command line, which splits at spaces:
# its bytes in hex (the guest's unhex in guest-run.sh turns it back).
hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }

case $MODE in suite|demo|bench) ;; *) fail "unknown mode '$MODE' (suite, demo or bench)";; esac

# ---- what must be there before anything boots ----
for tool in qemu-system-x86_64 cpio depmod modprobe apt-get dpkg-deb gzip; do
  command -v "$tool" >/dev/null || fail "missing $tool (Debian packages qemu-system-x86 busybox-static cpio kmod; make test-usb installs them)"
done
[ -x /lib/systemd/systemd-udevd ] || fail "missing /lib/systemd/systemd-udevd (Debian package udev)"
busybox_bin=/bin/busybox
[ -x "$busybox_bin" ] || fail "missing $busybox_bin (Debian package busybox-static)"
ldd "$busybox_bin" >/dev/null 2>&1 && fail "$busybox_bin is not statically linked (Debian package busybox-static)"
[ -f build/Release/kestrin.node ] || fail "missing build/Release/kestrin.node (make build)"
[ -x build/usb/kestrin-gadget ] || fail "missing build/usb/kestrin-gadget (make build/usb/kestrin-gadget)"
hidapi=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd build/Release/kestrin.node | awk '/libhidapi-libusb/ {print $3}')
case $hidapi in
  /usr/lib/*|/lib/*) ;;
  *) fail "build/Release/kestrin.node does not resolve the system's hidapi (got '${hidapi:-nothing}')";;
esac
getent group plugdev >/dev/null || fail "this machine has no plugdev group (the udev rules give boxes to it)"

# ---- the guest kernel: the package linux-image-amd64 depends on, unpacked ----
mkdir -p "$WORK"
kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$kpkg" ]; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1
  kpkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
fi
# Without apt's lists (an offline machine) a kernel unpacked before still serves.
[ -n "$kpkg" ] || kpkg=$(ls -1 "$WORK/kernel" 2>/dev/null | tail -n 1)
[ -n "$kpkg" ] || fail "cannot tell which kernel package linux-image-amd64 depends on (apt-get update?)"
KROOT=$WORK/kernel/$kpkg
if [ ! -f "$KROOT/.ready" ]; then
  echo "test-usb: fetching $kpkg (once; kept in build/usb)"
  rm -rf "$KROOT" "$WORK/deb"
  mkdir -p "$WORK/deb" "$KROOT"
  ( cd "$WORK/deb" && apt-get download "$kpkg" >/dev/null 2>&1 ) ||
    ( DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1 && cd "$WORK/deb" && apt-get download "$kpkg" >/dev/null 2>&1 ) ||
    fail "apt-get download $kpkg failed"
  dpkg-deb -x "$WORK"/deb/*.deb "$KROOT" || fail "cannot unpack $kpkg"
  rm -rf "$WORK/deb"
  touch "$KROOT/.ready"
fi
KVER=$(ls -1 "$KROOT/lib/modules" | head -n 1)
VMLINUZ=$KROOT/boot/vmlinuz-$KVER
[ -f "$VMLINUZ" ] || fail "no kernel image in $KROOT/boot"
[ -f "$KROOT/lib/modules/$KVER/modules.dep" ] || depmod -b "$KROOT" "$KVER" || fail "depmod failed"

# ---- the initramfs: busybox, the modules that reach the root share, /init ----
INITRD=$WORK/initramfs-$KVER.cpio.gz
if [ ! -f "$INITRD" ] || [ test/usb/guest-init.sh -nt "$INITRD" ] || [ test/usb/run-guest.sh -nt "$INITRD" ]; then
  stage=$WORK/initramfs
  rm -rf "$stage" && mkdir -p "$stage"/{bin,dev,proc,sys,newroot,modules}
  cp "$busybox_bin" "$stage/bin/busybox"
  : > "$stage/modules.order"
  modprobe -d "$KROOT" -S "$KVER" --show-depends -a 9p 9pnet_virtio virtio_pci |
    sed -n 's/^insmod \(.*\.ko[.a-z]*\).*/\1/p' | while read -r ko; do
      name=$(basename "$ko")
      [ -f "$stage/modules/$name" ] && continue
      cp "$ko" "$stage/modules/$name" && echo "$name" >> "$stage/modules.order"
    done
  [ -s "$stage/modules.order" ] || fail "cannot resolve the 9p and virtio modules of $KVER"
  cp test/usb/guest-init.sh "$stage/init" && chmod +x "$stage/init"
  ( cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1 ) > "$INITRD.tmp" && mv "$INITRD.tmp" "$INITRD" ||
    fail "cannot pack the initramfs"
fi

# ---- boot once, run, power off ----
rm -rf "$OUT" && mkdir -p "$OUT"
console=$OUT/console.log
echo "test-usb: booting the guest (QEMU, TCG, $SMP CPUs; kernel $KVER), mode $MODE"
start=$(date +%s)
timeout --kill-after=20 "$TIMEOUT" qemu-system-x86_64 \
  -accel tcg -smp "$SMP" -m 2048 -no-reboot -nodefaults -display none \
  -serial stdio -monitor none \
  -kernel "$VMLINUZ" -initrd "$INITRD" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 kestrin.checkout=$(hex "$CHECKOUT") kestrin.kroot=$(hex "$KROOT") kestrin.kver=$KVER kestrin.mode=$MODE kestrin.out=$(hex "$OUT") kestrin.tests=${KESTRIN_USB_TESTS:-all}" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$OUT",mount_tag=results,security_model=none,multidevs=remap \
  < /dev/null 2>"$OUT/qemu.stderr" | tee "$console" | sed -u -n 's/^kestrin| \{0,1\}//p'
qemu_rc=${PIPESTATUS[0]}
took=$(( $(date +%s) - start ))
[ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ] && { tail -n 40 "$console"; fail "the guest did not power off within ${TIMEOUT}s (logs in $OUT)"; }
[ "$qemu_rc" = 0 ] || { cat "$OUT/qemu.stderr"; tail -n 40 "$console"; fail "qemu failed with $qemu_rc (logs in $OUT)"; }
[ -f "$OUT/exit-code" ] || { tail -n 60 "$console"; fail "the guest ended without a result (logs in $OUT)"; }
rc=$(cat "$OUT/exit-code")
echo "test-usb: guest ran for ${took}s; logs in ${OUT#$CHECKOUT/}"
[ "$rc" = 0 ] || { [ -f "$OUT/guest.log" ] && grep -h '^guest:' "$OUT/guest.log" | tail -n 20; fail "$MODE failed in the guest (exit $rc)"; }
exit 0
