#!/usr/bin/env bash
# One suite of make test or make check, timed:
#   mk/timed.sh DIR NAME COMMAND...
# runs COMMAND and adds "NAME SECONDS" (its wall time) to DIR/times, which
# mk/summary.js prints under the closing line. COMMAND's status is its own.
dir=$1 name=$2
shift 2
start=$(date +%s%N)
"$@"
status=$?
# (no such folder under make -n, which runs the sub-makes only to print them)
[ -d "$dir" ] && echo "$name $(( ($(date +%s%N) - start) / 1000000 ))" >>"$dir/times"
exit $status
