#!/usr/bin/env bash
# Whole-file checksum speed: contentsum (the content checksum of file lists) against md5sum
# and cksum on the same 1 GiB file, read from the page cache. Also runs the in-memory
# micro benchmark, to show what reading the file costs on top of hashing.
#
# Usage: bench/checksum_bench.sh [--runs N] [--size-mib N] [--build-dir DIR] [--file PATH]
# Builds contentsum and filetransfer_bench in Release (default build/bench-release), makes a
# file of random bytes (default /tmp/qv_checksum_bench.bin, kept for later runs), reads it
# once to put it in the cache, then times each command N times (default 7) and prints the
# median, the throughput and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=7
size_mib=1024
build=build/bench-release
file=/tmp/qv_checksum_bench.bin
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --file) file=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "checksum_bench: unknown argument $1" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target contentsum filetransfer_bench >/dev/null

bytes=$((size_mib * 1024 * 1024))
if [ ! -f "$file" ] || [ "$(stat -c %s "$file")" -ne "$bytes" ]; then
  echo "making $size_mib MiB of random bytes in $file"
  head -c "$bytes" /dev/urandom > "$file"
fi
cat "$file" > /dev/null  # into the page cache

# median_seconds <command...>: runs the command $runs times, prints the median wall time.
median_seconds() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" > /dev/null
    t1=$(date +%s%N)
    times+=("$(( t1 - t0 ))")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.4f\n", a[int((NR + 1) / 2)] / 1e9 }'
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file:    $file ($size_mib MiB, cached), $runs runs each, median wall time"
echo

ours=$(median_seconds "$build/tools/contentsum" "$file")
md5=$(median_seconds md5sum "$file")
crc=$(median_seconds cksum "$file")

memory=$("$build/bench/filetransfer_bench" --benchmark_filter=ContentChecksum --benchmark_repetitions="$runs" \
           --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
         awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "bytes_per_second") col = i }
                  /_median/ { print $col }')

awk -v ours="$ours" -v md5="$md5" -v crc="$crc" -v bytes="$bytes" -v memory="$memory" 'BEGIN {
  printf "%-28s %10s %10s %12s\n", "command", "seconds", "GB/s", "vs contentsum"
  printf "%-28s %10.3f %10.2f %12s\n", "contentsum (FileContentChecksum)", ours, bytes / ours / 1e9, "1.00x"
  printf "%-28s %10.3f %10.2f %11.2fx\n", "md5sum", md5, bytes / md5 / 1e9, md5 / ours
  printf "%-28s %10.3f %10.2f %11.2fx\n", "cksum", crc, bytes / crc / 1e9, crc / ours
  if (memory > 0) {
    printf "\nin-memory ContentChecksum (64 MiB, median): %.2f GB/s\n", memory / 1e9
    printf "reading the file costs %.1f%% over the in-memory time (target: under 20%%)\n", (ours / (bytes / memory) - 1) * 100
  }
  printf "contentsum is %.2fx faster than md5sum (target: at least 3x)\n", md5 / ours
}'
