#!/bin/bash
# The figures of a fuzz run, one line per harness: executions, executions
# per second, coverage (edges, features) and corpus size at the end, from the
# logs in the directory given (build-fuzz). A harness run as several jobs
# (NAME-1.log, NAME-2.log, ...) gets one line: executions and exec/s added
# up, coverage and corpus of the job that reached most features. A second
# argument limits the table to that harness.
dir=${1:-build-fuzz}
only=$2
printf '%-12s %5s %12s %10s %8s %8s %8s\n' harness jobs executions exec/s cov ft corpus
names=$(for log in "$dir"/*.log; do basename "$log" .log; done | sed 's/-[0-9]*$//' | grep -v '^smoke' | sort -u)
for name in $names; do
  [ -n "$only" ] && [ "$name" != "$only" ] && continue
  if [ "$name" = script_api ]; then
    node -e '
      const line = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").pop();
      try {
        const f = JSON.parse(line);
        const calls = f.calls + (f.wrongReceiver || 0);
        console.log(`${"script_api".padEnd(12)} ${"1".padStart(5)} ${String(calls).padStart(12)} ${String(Math.round(calls / f.seconds)).padStart(10)} ${"-".padStart(8)} ${"-".padStart(8)} ${"-".padStart(8)}`);
      } catch (e) { console.log("script_api   (no figures: " + line.slice(0, 60) + ")"); }' "$dir/script_api.log"
    continue
  fi
  jobs=0 runs=0 rate=0 cov=- ft=- corp=- best=-1
  for log in "$dir/$name.log" "$dir/$name"-[0-9]*.log; do
    [ -f "$log" ] || continue
    r=$(grep -a 'stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}')
    e=$(grep -a 'stat::average_exec_per_sec:' "$log" | tail -1 | awk '{print $2}')
    [ -n "$r" ] || continue
    jobs=$((jobs + 1)) runs=$((runs + r)) rate=$((rate + e))
    last=$(grep -aE '^#[0-9]+' "$log" | tail -1)
    f=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
    if [ -n "$f" ] && [ "$f" -gt "$best" ]; then
      best=$f ft=$f
      cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
      corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
    fi
  done
  if [ "$jobs" = 0 ]; then
    printf '%-12s %5s %12s %10s %8s %8s %8s\n' "$name" 0 - - - - -
  else
    printf '%-12s %5s %12s %10s %8s %8s %8s\n' "$name" "$jobs" "$runs" "$rate" "$cov" "$ft" "$corp"
  fi
done
