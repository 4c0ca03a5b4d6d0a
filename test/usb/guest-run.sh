#!/bin/bash
# The guest side of the real-USB suite, run by the guest's /init inside the
# host's root (read-only): load the USB modules from the unpacked kernel
# package, start udevd with the project's rules, run the suite (or the demo,
# or the benchmarks) and leave the exit code and the logs in the results share.
# Lines starting "kestrin| " are what the host shows.
set -uo pipefail
for a in $1; do
  case $a in kestrin.*=*) a=${a#kestrin.}; declare "K_${a%%=*}=${a#*=}";; esac
done
# The paths come in hex (run-guest.sh), so that spaces in them survive.
unhex() { printf "$(printf %s "$1" | sed 's/../\\x&/g')"; }
CHECKOUT=$(unhex "$K_checkout") KROOT=$(unhex "$K_kroot") KVER=$K_kver MODE=$K_mode TESTS=${K_tests:-all}
OUT=/run/kestrin-usb/out
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/run/tmp TMPDIR=/run/tmp LANG=C.UTF-8 NO_COLOR=1
unset LD_LIBRARY_PATH LD_PRELOAD
exec > >(tee -a "$OUT/guest.log" | sed -u 's/^/kestrin| /') 2>&1
logger=$!

finish() {
  echo "$1" > "$OUT/exit-code"
  # Everything said reaches the console before the guest powers off.
  exec >/dev/null 2>&1
  wait "$logger" 2>/dev/null
  sync
  exit "$1"
}
die() { echo "guest: $*"; finish 1; }

mods() { modprobe -d "$KROOT" -S "$KVER" "$@" || die "cannot load the module $1 from $KROOT"; }
mods configfs
mods usbcore
mods hid
mods usbhid
mods hid_generic
# One controller per box a test may plug at once (the listing shows four).
mods dummy_hcd num=4
mods libcomposite
mods usb_f_hid
mount -t configfs configfs /sys/kernel/config || die "cannot mount configfs"
[ -d /sys/kernel/config/usb_gadget ] || die "no usb_gadget in configfs"
ls /sys/class/udc | grep -q dummy_udc.3 || die "dummy_hcd gave no four device controllers"

# The project's own rules in place of whatever the host has in /etc.
mkdir -p /run/kestrin-usb/rules
cp "$CHECKOUT/udev/70-kestrin.rules" /run/kestrin-usb/rules/ || die "cannot copy the udev rules"
mount --bind /run/kestrin-usb/rules /etc/udev/rules.d || die "cannot bind the udev rules over /etc/udev/rules.d"
/lib/systemd/systemd-udevd --daemon --resolve-names=early || die "udevd did not start"
udevadm trigger --action=add >/dev/null 2>&1
udevadm settle --timeout=30 || echo "guest: udevadm settle timed out"
mkdir -p "$OUT/logs"
echo "guest: kernel $(uname -r), $(nproc) CPUs, udevd up, rules: $(ls /etc/udev/rules.d | tr '\n' ' ')"

cd "$CHECKOUT" || die "no checkout at $CHECKOUT"
export KESTRIN_USB_GUEST=1 KESTRIN_USB_LOGS="$OUT/logs"
case $MODE in
  suite)
    files=(test/usb/*.test.js)
    [ "$TESTS" = all ] || { files=(); for n in ${TESTS//,/ }; do files+=("test/usb/$n.test.js"); done; }
    node --test --test-concurrency=1 --test-timeout=600000 \
      --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$OUT/results.tap" \
      "${files[@]}"
    rc=$?
    echo "usb: $(sed -n 's/^# pass //p' "$OUT/results.tap") passed, $(sed -n 's/^# fail //p' "$OUT/results.tap") failed"
    finish "$rc";;
  demo) node examples/demo-usb.js; finish $?;;
  bench)
    rc=0
    for b in bench/usb/*.js; do
      case $b in */compare.js) continue;; esac
      node "$b" | tee "$OUT/$(basename "$b" .js).json" || rc=1
    done
    finish "$rc";;
esac
die "unknown mode $MODE"
