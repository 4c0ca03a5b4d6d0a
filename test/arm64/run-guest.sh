#!/usr/bin/env bash
# The suites on 64-bit Arm: boots a qemu-system-aarch64 guest (-M virt, TCG,
# no Arm host needed) with Debian's arm64 kernel and a busybox initramfs; the
# guest reaches this machine's root read-only over 9p and runs, in it, the
# arm64 node from npm against the cross-built tree of build/arm64 (the
# prebuilt linux-arm64 kestrin.node, the virtual box, the native tests) with
# the arm64 libraries of Debian's multiarch packages installed here. qemu-user
# cannot stand in: it spins at the first pthread_create of an arm64 node.
#
#   test/arm64/run-guest.sh [suite|native|javascript|package|bench]   (make test-arm64:
#                                  suite, the first three one after the other; make bench-arm64)
#   KESTRIN_ARM64_TESTS=module,cli test/arm64/run-guest.sh javascript   only those files of test/
#
# Needs: qemu-system-arm, the arm64 packages mk/arm64.mk installs, the kernel
# package linux-image-arm64 depends on and busybox-static:arm64 (apt-get
# download into build/arm64, once), the arm64 node (build/arm64/node-N) and
# the cross-built tree. Fails, saying what is missing, when any of it is not there.
set -uo pipefail

cd "$(dirname "$0")/../.."
CHECKOUT=$PWD
MODE=${1:-suite}
WORK=$CHECKOUT/build/arm64
OUT=$WORK/out-$MODE
TIMEOUT=${KESTRIN_ARM64_TIMEOUT:-1500}   # seconds for the whole guest, boot to power-off
SMP=${KESTRIN_ARM64_CPUS:-2}
LINE=${KESTRIN_ARM64_LINE:-22}
NODE_DIR=$WORK/node-$LINE
TREE=$WORK/tree

fail() { echo "test-arm64: $*" >&2; exit 1; }
# Paths reach the guest on the kernel's command line, which splits at spaces:
# their bytes in hex (the guest's unhex turns them back).
hex() { printf %s "$1" | od -An -v -tx1 | tr -d ' \n'; }

case $MODE in suite|native|javascript|package|bench) ;; *) fail "unknown mode '$MODE' (suite, native, javascript, package or bench)";; esac
NPM_CLI=$(readlink -f "$(command -v npm)") || fail "no npm on PATH (the guest runs this machine's npm, which is JavaScript)"
for tool in qemu-system-aarch64 cpio depmod modprobe apt-get dpkg-deb gzip; do
  command -v "$tool" >/dev/null || fail "missing $tool (Debian packages qemu-system-arm cpio kmod; make test-arm64 installs them)"
done
[ -x "$NODE_DIR/bin/node" ] || fail "missing $NODE_DIR/bin/node (make build/arm64/node-$LINE)"
[ -e /lib/ld-linux-aarch64.so.1 ] || fail "missing /lib/ld-linux-aarch64.so.1 (Debian package libc6:arm64)"
for f in build/Release/kestrin_native_tests build/Release/sim_control.node build/Release/sim/libkestrin-sim.so \
  prebuilds/linux-arm64/node.napi.node; do
  [ -f "$TREE/$f" ] || fail "missing build/arm64/tree/$f (make arm64-tree)"
done

# ---- a Debian arm64 package, unpacked once into build/arm64/debs/NAME ----
unpacked() {
  local pkg=$1 dir=$WORK/debs/$1
  if [ ! -f "$dir/.ready" ]; then
    echo "test-arm64: fetching $pkg (once; kept in build/arm64)" >&2
    rm -rf "$dir" "$WORK/deb" && mkdir -p "$WORK/deb" "$dir"
    ( cd "$WORK/deb" && apt-get download "$pkg:arm64" >/dev/null 2>&1 ) ||
      ( DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null 2>&1 && cd "$WORK/deb" && apt-get download "$pkg:arm64" >/dev/null 2>&1 ) ||
      fail "apt-get download $pkg:arm64 failed"
    dpkg-deb -x "$WORK"/deb/*.deb "$dir" || fail "cannot unpack $pkg"
    rm -rf "$WORK/deb"
    touch "$dir/.ready"
  fi
  echo "$dir"
}

# ---- the guest kernel: the package linux-image-arm64 depends on ----
kpkg=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {sub(/:arm64$/, "", $2); print $2; exit}')
[ -n "$kpkg" ] || kpkg=$(ls -1 "$WORK/debs" 2>/dev/null | grep '^linux-image-[0-9]' | tail -n 1)
[ -n "$kpkg" ] || fail "cannot tell which kernel package linux-image-arm64 depends on (apt-get update?)"
KROOT=$(unpacked "$kpkg") || exit 1
KVER=$(ls -1 "$KROOT/lib/modules" | head -n 1)
VMLINUZ=$KROOT/boot/vmlinuz-$KVER
[ -f "$VMLINUZ" ] || fail "no kernel image in $KROOT/boot"
[ -f "$KROOT/lib/modules/$KVER/modules.dep" ] || depmod -b "$KROOT" "$KVER" || fail "depmod failed"
BUSYBOX=$(unpacked busybox-static)/bin/busybox || exit 1

# ---- the initramfs: arm64 busybox, the modules that reach the shares, /init ----
INITRD=$WORK/initramfs-$KVER.cpio.gz
if [ ! -f "$INITRD" ] || [ test/arm64/guest-init.sh -nt "$INITRD" ] || [ test/arm64/run-guest.sh -nt "$INITRD" ]; then
  stage=$WORK/initramfs
  rm -rf "$stage" && mkdir -p "$stage"/{bin,dev,proc,sys,newroot,modules}
  cp "$BUSYBOX" "$stage/bin/busybox"
  : > "$stage/modules.order"
  modprobe -d "$KROOT" -S "$KVER" --show-depends -a 9p 9pnet_virtio virtio_pci |
    sed -n 's/^insmod \(.*\.ko[.a-z]*\).*/\1/p' | while read -r ko; do
      name=$(basename "$ko")
      [ -f "$stage/modules/$name" ] && continue
      cp "$ko" "$stage/modules/$name" && echo "$name" >> "$stage/modules.order"
    done
  [ -s "$stage/modules.order" ] || fail "cannot resolve the 9p and virtio modules of $KVER"
  cp test/arm64/guest-init.sh "$stage/init" && chmod +x "$stage/init"
  ( cd "$stage" && find . | cpio -o -H newc --quiet | gzip -1 ) > "$INITRD.tmp" && mv "$INITRD.tmp" "$INITRD" ||
    fail "cannot pack the initramfs"
fi

# ---- boot once, run, power off ----
rm -rf "$OUT" && mkdir -p "$OUT"
console=$OUT/console.log
echo "test-arm64: booting the guest (qemu-system-aarch64, TCG, $SMP CPUs; kernel $KVER, node $("$NODE_DIR/bin/node" --version 2>/dev/null || echo "$LINE")), mode $MODE"
start=$(date +%s)
timeout --kill-after=20 "$TIMEOUT" qemu-system-aarch64 \
  -M virt -cpu max -accel tcg,thread=multi -smp "$SMP" -m 2048 -no-reboot -nodefaults -display none \
  -serial stdio -monitor none \
  -kernel "$VMLINUZ" -initrd "$INITRD" \
  -append "console=ttyAMA0 quiet loglevel=3 panic=-1 kestrin.checkout=$(hex "$CHECKOUT") kestrin.mode=$MODE kestrin.node=$(hex "$NODE_DIR") kestrin.npm=$(hex "$NPM_CLI") kestrin.tests=${KESTRIN_ARM64_TESTS:-all}" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$OUT",mount_tag=results,security_model=none,multidevs=remap \
  < /dev/null 2>"$OUT/qemu.stderr" | tee "$console" | sed -u -n 's/^kestrin| \{0,1\}//p'
qemu_rc=${PIPESTATUS[0]}
took=$(( $(date +%s) - start ))
[ "$qemu_rc" = 124 ] || [ "$qemu_rc" = 137 ] && { tail -n 40 "$console"; fail "the guest did not power off within ${TIMEOUT}s (logs in $OUT)"; }
[ "$qemu_rc" = 0 ] || { cat "$OUT/qemu.stderr"; tail -n 40 "$console"; fail "qemu failed with $qemu_rc (logs in $OUT)"; }
[ -f "$OUT/exit-code" ] || { tail -n 60 "$console"; fail "the guest ended without a result (logs in $OUT)"; }
rc=$(cat "$OUT/exit-code")
echo "test-arm64: guest ran for ${took}s; logs in ${OUT#"$CHECKOUT"/}"
echo "$took" > "$OUT/seconds"
[ "$rc" = 0 ] || fail "$MODE failed in the guest (exit $rc)"
exit 0
