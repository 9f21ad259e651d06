#!/usr/bin/env bash
# The benchmark: repairs plain tables of 10k to 10M records and a
# 200,000-record memo table with standard output not a terminal, side by side
# with cp and sync of the same files, and prints the figures next to their
# targets.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 "$root/bench/run_bench.py" "$root/$build" "$root/bench-run"
