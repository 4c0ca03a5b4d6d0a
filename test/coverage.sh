#!/bin/bash
# Line and branch coverage of source/ and of sim/ (apart), per file with the
# lines not reached, from the .gcda files of a coverage build in the tree
# given (make coverage). Branches that only an exception could take are not
# counted (gcc adds one behind every call that may throw).
set -euo pipefail
tree=${1:?tree}
cd "$tree"
report() {
  local title=$1; shift
  echo
  echo "==== $title: lines ===="
  gcovr -r . --object-directory build "$@" --exclude-throw-branches --exclude-unreachable-branches \
    --txt - --print-summary | sed -e '/^-*$/d'
  echo
  echo "==== $title: branches ===="
  gcovr -r . --object-directory build "$@" --exclude-throw-branches --exclude-unreachable-branches \
    --txt - --branches | sed -e '/^-*$/d' | tail -n +1
}
report "source/ (device code and binding)" --filter 'source/'
report "sim/ (the virtual box)" --filter 'sim/src/'
