#!/usr/bin/env bash
# Remote calls over loopback against plain messages: one-way calls per second with 32 bytes
# of arguments, and the round trip of a blocking call (median, 99th percentile).
#
# Usage: bench/rpc_bench.sh [--runs N] [--build-dir DIR]
# Builds rpc_bench in Release (default build/bench-release) and runs each benchmark N times
# (default 5), printing the medians of the runs and the machine's load before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build/bench-release
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
    *) echo "rpc_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target rpc_bench >/dev/null

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/rpc_bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
  --benchmark_display_aggregates_only=true 2>&1 | grep -v '_mean\|_stddev\|_cv'
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
