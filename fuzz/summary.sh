#!/bin/bash
# The figures of a `make fuzz` run, one line per harness: executions,
# executions per second, coverage (edges, features) and corpus size at the
# end, from the logs in the directory given (build-fuzz).
dir=${1:-build-fuzz}
printf '%-12s %12s %10s %8s %8s %8s\n' harness executions exec/s cov ft corpus
for log in "$dir"/*.log; do
  name=$(basename "$log" .log)
  if [ "$name" = script_api ]; then
    node -e '
      const line = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").pop();
      try {
        const f = JSON.parse(line);
        const calls = f.calls + (f.wrongReceiver || 0);
        console.log(`${"script_api".padEnd(12)} ${String(calls).padStart(12)} ${String(Math.round(calls / f.seconds)).padStart(10)} ${"-".padStart(8)} ${"-".padStart(8)} ${"-".padStart(8)}`);
      } catch (e) { console.log("script_api   (no figures: " + line.slice(0, 60) + ")"); }' "$log"
    continue
  fi
  runs=$(grep -a 'stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}')
  rate=$(grep -a 'stat::average_exec_per_sec:' "$log" | tail -1 | awk '{print $2}')
  last=$(grep -aE '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$last")
  printf '%-12s %12s %10s %8s %8s %8s\n' "$name" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "${corp:--}"
done
