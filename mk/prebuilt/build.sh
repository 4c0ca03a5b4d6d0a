#!/usr/bin/env bash
# The prebuilt kestrin.node of linux-x64 (make prebuilds): one Node-API file
# that every Node line from 20.3 and Electron load. prebuildify builds it in
# a Debian 11 userland (glibc 2.31, gcc 10; debootstrap, once, into
# build-prebuild/debian11), against Node 20.3.0's headers, with libstdc++ and
# libgcc linked in (binding.gyp's kestrin_portable), so that it needs no newer
# glibc or libstdc++ than Node's own binaries do (glibc 2.28, libstdc++ of
# gcc 5); test/package/prebuilt.test.js checks that, and loads it there.
# The linux-arm64 file is cross-built in the same userland by Debian 11's own
# aarch64 cross compiler against its arm64 multiarch packages: the same glibc
# and gcc, so the same floor, with nothing of this machine's newer libraries.
#   mk/prebuilt/build.sh userland [ARCH]  the userland, with every line's node in
#                                   /opt/nodes (and, for arm64, the cross
#                                   compiler and the arm64 development files)
#   mk/prebuilt/build.sh build [ARCH]     the package's files into it, prebuildify
#                                   there, the result into prebuilds/linux-ARCH
# ARCH is x64 (the default) or arm64. debootstrap and chroot need root.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
USERLAND=$ROOT/build-prebuild/debian11
SUITE=bullseye
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What the build needs in the userland: the compiler, make, Python for gyp,
# pkg-config and the development files of the addon's libraries.
PACKAGES=g++,make,python3,pkg-config,libhidapi-dev,libtomcrypt-dev,libudev-dev
# The headers the file is built against: the oldest line engines admits.
BUILD_LINE=20.3.0
LINES=${NODE_LINES:-$BUILD_LINE}
ARCH=${2:-x64}
# The arm64 build's additions to the userland (multiarch: the arm64 packages
# of the same Debian 11 release beside the native ones).
ARM64_PACKAGES="g++-aarch64-linux-gnu libhidapi-dev:arm64 libtomcrypt-dev:arm64 libudev-dev:arm64"

need_root() {
  [ "$(id -u)" = 0 ] && return 0
  echo "make prebuilds: the prebuilt addon is built in a Debian 11 userland made with debootstrap and" \
    "entered with chroot, both of which need root: run it as root (sudo make prebuilds)" >&2
  exit 1
}

userland() {
  need_root
  if [ ! -e "$USERLAND/.complete" ]; then
    # A half-made userland (an interrupted debootstrap) is made again.
    rm -rf "$USERLAND"
    mkdir -p "$USERLAND"
    echo "prebuilds: a Debian 11 userland in build-prebuild/debian11 (debootstrap, once)"
    # debootstrap's own scripts split a target path at a space: in a tree
    # whose path holds one, the userland is made in a folder of its own
    # under the temporary folder and moved into place.
    local target=$USERLAND staging=
    case $USERLAND in *[[:space:]]*)
      staging=$(mktemp -d)
      target=$staging/debian11 ;;
    esac
    debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$target" "$MIRROR" \
      >"$ROOT/build-prebuild/debootstrap.log" 2>&1 ||
      { tail -20 "$ROOT/build-prebuild/debootstrap.log"; [ -z "$staging" ] || rm -rf "$staging"; exit 1; }
    if [ -n "$staging" ]; then
      rmdir "$USERLAND"
      mv "$target" "$USERLAND"
      rmdir "$staging"
    fi
    touch "$USERLAND/.complete"
  fi
  # Each line's node (hard links: same file system, no copy).
  mkdir -p "$USERLAND/opt/nodes"
  for line in $BUILD_LINE $LINES; do
    [ -x "$USERLAND/opt/nodes/$line/bin/node" ] && continue
    mk/node-line.sh fetch "$line"
    cp -al "$ROOT/build/nodes/$line" "$USERLAND/opt/nodes/$line"
  done
  [ "$ARCH" = arm64 ] && userland_arm64
  return 0
}

userland_arm64() {
  [ -e "$USERLAND/.complete-arm64" ] && return 0
  echo "prebuilds: the aarch64 cross compiler and arm64 libraries in build-prebuild/debian11 (apt-get, once)"
  chroot "$USERLAND" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive /bin/sh -c \
    "dpkg --add-architecture arm64 && apt-get update -qq && apt-get install -y -qq --no-install-recommends $ARM64_PACKAGES" \
    >"$ROOT/build-prebuild/apt-arm64.log" 2>&1 || { tail -20 "$ROOT/build-prebuild/apt-arm64.log"; exit 1; }
  touch "$USERLAND/.complete-arm64"
}

build() {
  userland
  local src=$USERLAND/src-$ARCH
  rm -rf "$src"
  mkdir -p "$src"
  tar --exclude=./build --exclude='./build-*' --exclude=./node_modules --exclude=./.git --exclude=./prebuilds \
    --exclude='./*.tgz' -cf - . | tar -C "$src" -xf -
  cp -al "$ROOT/node_modules" "$src/node_modules"
  # The environment of a new shell in the userland: nothing of the host's
  # npm configuration or compiler settings. npm_config_nodedir hands node-gyp
  # the line's headers (nothing is downloaded); GYP_DEFINES the portable link;
  # JOBS every core, counted here (without /proc the userland sees none).
  # For arm64 the cross tools, and pkg-config reading the arm64 .pc files
  # (the headers are the same line's: Node-API's do not depend on the CPU).
  local cross=() strip=strip
  if [ "$ARCH" = arm64 ]; then
    cross=(CC=aarch64-linux-gnu-gcc CXX=aarch64-linux-gnu-g++ AR=aarch64-linux-gnu-ar
      PKG_CONFIG_LIBDIR=/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
    strip=aarch64-linux-gnu-strip
  fi
  local log=$ROOT/build-prebuild/build-$ARCH.log
  chroot "$USERLAND" /usr/bin/env -i HOME=/root PATH="/opt/nodes/$BUILD_LINE/bin:/usr/bin:/bin" \
    npm_config_nodedir="/opt/nodes/$BUILD_LINE" GYP_DEFINES=kestrin_portable=1 JOBS="${JOBS:-$(nproc)}" "${cross[@]}" \
    /bin/sh -c 'cd /src-'"$ARCH"' && node node_modules/prebuildify/bin.js --napi --strip --strip-bin='"$strip"' --arch='"$ARCH"' --name=node.napi --target='"$BUILD_LINE" \
    >"$log" 2>&1 || { grep -aE 'error|Error' "$log" | head -40; exit 1; }
  mkdir -p "prebuilds/linux-$ARCH"
  cp "$src/prebuilds/linux-$ARCH/node.napi.node" "prebuilds/linux-$ARCH/node.napi.node"
}

case ${1:-} in
  userland|build) case $ARCH in x64|arm64) ;; *) echo "mk/prebuilt/build.sh: no build for $ARCH (x64 or arm64)" >&2; exit 2 ;; esac
    "$1" ;;
  *) echo "usage: mk/prebuilt/build.sh userland|build [x64|arm64]" >&2; exit 2 ;;
esac
