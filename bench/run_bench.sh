#!/usr/bin/env bash
# The benchmark: repairs plain tables of 10k to 10M records and a
# 200,000-record memo table with standard output not a terminal, side by side
# with cp and sync of the same files, and prints the figures next to their
# targets; then
# rebuilds the two-tag .CDX of 1,000,000- and 10,000,000-record tables
# (bench/index_bench.py).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
python3 "$root/bench/run_bench.py" "$root/$build" "$root/bench-run"
exec python3 "$root/bench/index_bench.py" "$root/$build" "$root/bench-run/indexes"
