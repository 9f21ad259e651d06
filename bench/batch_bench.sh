#!/usr/bin/env bash
# Many small tables: 1,000 tables of 20 records each (every third with a
# wrong count) checked and then repaired in one run, with -j 1 and -j 8;
# prints the wall time of each run and the tables a second it makes.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$root/$build/tblmend
make_table=$root/$build/tblmend-maketable
work=$root/bench-run/batch
tables=1000

rm -rf "$work" && mkdir -p "$work/seed"
# The made table claims half its records: repaired first, it is the clean seed.
(cd "$work/seed" && "$make_table" plain T 20 >/dev/null && "$bin" -q T >/dev/null)
for i in $(seq -w 1 $tables); do cp "$work/seed/T.DBF" "$work/seed/t$i.dbf"; done
rm "$work/seed/T.DBF"
# Every third table's header claims one record less than it holds.
for i in $(seq -w 1 3 $tables); do printf '\x13' | dd of="$work/seed/t$i.dbf" bs=1 seek=4 conv=notrunc 2>/dev/null; done

now() { date +%s.%N; }
printf '%-8s %-8s %10s %12s  %s\n' mode jobs seconds tables/s summary
for jobs in 1 8; do
  for mode in check repair; do
    rm -rf "$work/run" && cp -r "$work/seed" "$work/run"
    flag=""
    [ $mode = check ] && flag=-n
    start=$(now)
    summary=$(cd "$work" && "$bin" $flag -q -j $jobs run | tail -n 1) || true
    end=$(now)
    awk -v m=$mode -v j=$jobs -v s="$start" -v e="$end" -v n=$tables -v sum="$summary" \
      'BEGIN { printf "%-8s %-8s %10.2f %12.0f  %s\n", m, j, e - s, n / (e - s), sum }'
  done
done
rm -rf "$work"
