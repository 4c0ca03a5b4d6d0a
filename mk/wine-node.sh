#!/usr/bin/env bash
# node.exe (build/windows/node-N, mk/windows.sh node) under Wine's 64-bit
# loader, with the arguments given: standard input from /dev/null and the
# output through files (Wine hands a pipe to node.exe as a handle its
# console code rejects with EBADF), copied to this script's own output at
# the end; the exit status is node's. The Wine prefix is build/windows/wine,
# made on first use.
#   mk/wine-node.sh ARG...
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
LINE=${WINDOWS_NODE_LINE:-22}
WINE=${WINE64:-/usr/lib/wine/wine64}
export WINEPREFIX=${WINEPREFIX:-$ROOT/build/windows/wine} WINEDEBUG=${WINEDEBUG:--all} NODE_SKIP_PLATFORM_CHECK=1
mkdir -p "$WINEPREFIX"
out=$(mktemp) err=$(mktemp)
"$WINE" "$ROOT/build/windows/node-$LINE/bin/node.exe" "$@" </dev/null >"$out" 2>"$err"
status=$?
cat "$out"
# Wine's own notes on a new prefix are not node's.
grep -av '^wine: \|^[0-9a-f]*:err:\|^[0-9a-f]*:fixme:' "$err" >&2
rm -f "$out" "$err"
exit $status
