#!/usr/bin/env bash
# The prebuilt kestrin.node of linux-x64 (make prebuilds): one Node-API file
# that every Node line from 20.3 and Electron load. prebuildify builds it in
# a Debian 11 userland (glibc 2.31, gcc 10; debootstrap, once, into
# build-prebuild/debian11), against Node 20.3.0's headers, with libstdc++ and
# libgcc linked in (binding.gyp's kestrin_portable), so that it needs no newer
# glibc or libstdc++ than Node's own binaries do (glibc 2.28, libstdc++ of
# gcc 5); test/package/prebuilt.test.js checks that, and loads it there.
#   mk/prebuilt/build.sh userland   the userland, with every line's node in /opt/nodes
#   mk/prebuilt/build.sh build      the package's files into it, prebuildify
#                                   there, the result into prebuilds/linux-x64
# debootstrap and chroot need root.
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
}

build() {
  userland
  local src=$USERLAND/src
  rm -rf "$src"
  mkdir -p "$src"
  tar --exclude=./build --exclude='./build-*' --exclude=./node_modules --exclude=./.git --exclude=./prebuilds \
    --exclude='./*.tgz' -cf - . | tar -C "$src" -xf -
  cp -al "$ROOT/node_modules" "$src/node_modules"
  # The environment of a new shell in the userland: nothing of the host's
  # npm configuration or compiler settings. npm_config_nodedir hands node-gyp
  # the line's headers (nothing is downloaded); GYP_DEFINES the portable link;
  # JOBS every core, counted here (without /proc the userland sees none).
  chroot "$USERLAND" /usr/bin/env -i HOME=/root PATH="/opt/nodes/$BUILD_LINE/bin:/usr/bin:/bin" \
    npm_config_nodedir="/opt/nodes/$BUILD_LINE" GYP_DEFINES=kestrin_portable=1 JOBS="${JOBS:-$(nproc)}" \
    /bin/sh -c 'cd /src && node node_modules/prebuildify/bin.js --napi --strip --name=node.napi --target='"$BUILD_LINE" \
    >"$ROOT/build-prebuild/build.log" 2>&1 || { grep -aE 'error|Error' "$ROOT/build-prebuild/build.log" | head -40; exit 1; }
  mkdir -p prebuilds/linux-x64
  cp "$src/prebuilds/linux-x64/node.napi.node" prebuilds/linux-x64/node.napi.node
}

case ${1:-} in
  userland) userland ;;
  build) build ;;
  *) echo "usage: mk/prebuilt/build.sh userland|build" >&2; exit 2 ;;
esac
