#!/usr/bin/env bash
# The benchmark: repairs a 1,000,000-record table and a 200,000-record memo
# table with standard output not a terminal, and prints the figures next to
# their targets.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/run_bench.py" "$root/$build" "$root/bench-run"
