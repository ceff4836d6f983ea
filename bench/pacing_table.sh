#!/usr/bin/env bash
# The written pace against the fast pacing over the simulated bottleneck, in virtual time:
# builds the pacing-table program (Release, build/pacing-table) and runs it with the given
# options (see `pacing-table --help`; by default the whole table of docs/performance.md,
# 10/100/1000 Mbit/s, 20/100 ms, 0/1/5% loss, 30 s runs, and the fairness runs).
# Usage: bench/pacing_table.sh [pacing-table options]
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${1:-}" = "--help" ] && { sed -n '2,6p' "$0"; exit 0; }
scripts/setup
build=build/pacing-table
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target pacing-table >/dev/null
exec "$build/bench/pacing-table" "$@"
