#!/run/bin/sh
# The guest side of the arm64 suites (busybox sh), inside the host's root
# (read-only) with the arm64 node first on PATH: the native tests, the
# JavaScript suite of the cross-built tree and the packed tarball installed
# and used in a new application (mode suite), or one of them. Counts,
# logs and the exit code go to the results share; lines starting "kestrin| "
# are what the host shows.
set -u
for a in $1; do
  case $a in kestrin.*=*) a=${a#kestrin.}; eval "K_${a%%=*}='${a#*=}'";; esac
done
# The paths come in hex (run-guest.sh), so that spaces in them survive.
unhex() { printf "$(printf %s "$1" | sed 's/../\\x&/g')"; }
CHECKOUT=$(unhex "$K_checkout") MODE=$K_mode NODE_DIR=$(unhex "$K_node") TESTS=${K_tests:-all}
KESTRIN_NPM_CLI=$(unhex "$K_npm")
export KESTRIN_NPM_CLI
TREE=$CHECKOUT/build/arm64/tree
OUT=/run/kestrin-arm64/out
export PATH=/run/bin:$NODE_DIR/bin HOME=/run/tmp TMPDIR=/run/tmp LANG=C.UTF-8 NO_COLOR=1 KESTRIN_ARM64_GUEST=1
unset LD_LIBRARY_PATH LD_PRELOAD
say() { echo "kestrin| $*"; echo "$*" >> "$OUT/guest.log"; }
finish() { echo "$1" > "$OUT/exit-code"; sync; exit "$1"; }

say "guest: kernel $(uname -r) $(uname -m), $(nproc) CPUs, node $(node --version)"
cd "$TREE" || { say "guest: no tree at $TREE"; finish 1; }
native() {
  start=$(date +%s)
  build/Release/kestrin_native_tests --gtest_brief=1 --gtest_output="json:$OUT/native.json" >"$OUT/native.log" 2>&1
  rc=$?
  say "native: exit $rc in $(( $(date +%s) - start ))s"
  grep -E '^\[  FAILED  \]' "$OUT/native.log" | head -20 | while read -r l; do say "$l"; done
  return $rc
}
javascript() {
  # The files run, and those left out with why: test/arm64/js-tests.txt
  # (KESTRIN_ARM64_TESTS=a,b: only test/a.test.js and test/b.test.js, whole).
  files=
  [ "$TESTS" = all ] || files=$(echo "$TESTS" | tr ',' '\n' | sed 's|^|test/|; s|$|.test.js|')
  start=$(date +%s)
  # shellcheck disable=SC2086 # one word a file
  PREBUILDS_ONLY=1 node "$CHECKOUT/test/arm64/js-suite.js" $files >"$OUT/js.tap" 2>&1
  rc=$?
  say "JavaScript: exit $rc in $(( $(date +%s) - start ))s"
  grep -E -A12 '^not ok|^ +not ok' "$OUT/js.tap" | head -80 | while read -r l; do say "$l"; done
  return $rc
}
package() {
  start=$(date +%s)
  node --test --test-reporter=tap --test-reporter-destination="$OUT/package.tap" \
    --test-reporter=spec --test-reporter-destination=stdout "$CHECKOUT/test/arm64/package.test.js" 2>&1 | tee "$OUT/package.log" | while read -r l; do say "$l"; done
  grep -q '^# fail 0$' "$OUT/package.tap"
  rc=$?
  say "package: exit $rc in $(( $(date +%s) - start ))s"
  [ $rc = 0 ] || grep -E -A20 '^not ok|^ +not ok' "$OUT/package.tap" | head -60 | while read -r l; do say "$l"; done
  return $rc
}

# The exchange benchmark: figures of the emulator, not of an Arm machine.
bench() {
  node bench/exchange.js | tee "$OUT/exchange.json" | while read -r l; do say "$l"; done
  [ -s "$OUT/exchange.json" ]
}

status=0
case $MODE in
  suite) native || status=1; javascript || status=1; package || status=1;;
  native) native || status=1;;
  javascript) javascript || status=1;;
  package) package || status=1;;
  bench) bench || status=1;;
  *) say "guest: unknown mode $MODE"; status=1;;
esac
finish $status
