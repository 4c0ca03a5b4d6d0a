#!/usr/bin/env bash
# One suite of make test or make check, timed:
#   mk/timed.sh DIR NAME COMMAND...
# runs COMMAND and adds "NAME MS" (its wall time, in ms) to DIR/times, which
# mk/summary.js prints under the closing line. COMMAND's status is its own.
dir=$1 name=$2
shift 2
start=$(date +%s%N)
"$@"
status=$?
# Not under make -n, which runs the sub-makes only to print their commands
# (MAKEFLAGS' first word holds the one-letter flags, n among them).
flags=${MAKEFLAGS%% *}
[[ $flags != -* && $flags == *n* ]] && exit $status
[ -d "$dir" ] && echo "$name $(( ($(date +%s%N) - start) / 1000000 ))" >>"$dir/times"
exit $status
