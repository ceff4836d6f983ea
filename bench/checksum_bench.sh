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

# median_seconds <command...>: runs the command $runs times; prints the median wall time and
# the median processor time (user + system, all threads) in seconds. On a shared machine the
# processor time is the steadier figure; on a quiet one the wall time is what a user sees.
median_seconds() {
  local walls=() cpus=() times_file
  times_file=$(mktemp)
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$times_file" "$@" > /dev/null
    t1=$(date +%s%N)
    walls+=("$(( t1 - t0 ))")
    cpus+=("$(awk '{ printf "%.0f", ($1 + $2) * 1e9 }' "$times_file")")
  done
  rm -f "$times_file"
  local wall cpu
  wall=$(printf '%s\n' "${walls[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.4f", a[int((NR + 1) / 2)] / 1e9 }')
  cpu=$(printf '%s\n' "${cpus[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.4f", a[int((NR + 1) / 2)] / 1e9 }')
  echo "$wall $cpu"
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "file:    $file ($size_mib MiB, cached), $runs runs each, median wall time"
echo

read -r ours ours_cpu < <(median_seconds "$build/tools/contentsum" "$file")
read -r md5 md5_cpu < <(median_seconds md5sum "$file")
read -r crc crc_cpu < <(median_seconds cksum "$file")

# The in-memory rate (64 MiB) and the same hash through FileContentChecksum (256 MiB cached
# file), as medians of randomly interleaved repetitions, so that both see the same load.
micro=$("$build/bench/filetransfer_bench" --benchmark_filter=Checksum --benchmark_enable_random_interleaving=true \
    --benchmark_repetitions="$((runs * 2 + 1))" --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)
rate() {  # rate <benchmark name>: bytes per second (wall) of its median
  awk -F, -v name="$1" 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "bytes_per_second") b = i }
                        index($1, name) && /_median/ { printf "%.0f\n", $b }' <<< "$micro"
}
memory=$(rate BM_ContentChecksum64MiB)
file_rate=$(rate BM_FileContentChecksum256MiB)
memory_cpu=$(awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "cpu_time") c = i }
                      /BM_ContentChecksum64MiB.*_median/ { printf "%.0f\n", 64 * 1048576 / ($c / 1e3) }' <<< "$micro")

awk -v ours="$ours" -v md5="$md5" -v crc="$crc" -v oursc="$ours_cpu" -v md5c="$md5_cpu" -v crcc="$crc_cpu" \
    -v bytes="$bytes" -v memory="$memory" -v memoryc="$memory_cpu" -v filerate="$file_rate" 'BEGIN {
  printf "%-34s %8s %8s %9s %8s %8s\n", "command", "wall s", "GB/s", "md5/this", "cpu s", "GB/s"
  printf "%-34s %8.3f %8.2f %8.2fx %8.3f %8.2f\n", "contentsum (FileContentChecksum)", ours, bytes / ours / 1e9, md5 / ours, oursc, bytes / oursc / 1e9
  printf "%-34s %8.3f %8.2f %8.2fx %8.3f %8.2f\n", "md5sum", md5, bytes / md5 / 1e9, 1, md5c, bytes / md5c / 1e9
  printf "%-34s %8.3f %8.2f %8.2fx %8.3f %8.2f\n", "cksum", crc, bytes / crc / 1e9, md5 / crc, crcc, bytes / crcc / 1e9
  if (memory > 0) {
    printf "\nin-memory ContentChecksum, 64 MiB, median: %.2f GB/s wall, %.2f GB/s cpu\n", memory / 1e9, memoryc / 1e9
    printf "contentsum costs %.1f%% wall, %.1f%% cpu over the in-memory rate (separate runs)\n",
           (ours / (bytes / memory) - 1) * 100, (oursc / (bytes / memoryc) - 1) * 100
  }
  if (memory > 0 && filerate > 0) {
    printf "FileContentChecksum, 256 MiB cached, interleaved with the in-memory runs: %.2f GB/s wall\n", filerate / 1e9
    printf "reading the file costs %.1f%% over the in-memory rate, interleaved (target: under 20%%)\n", (memory / filerate - 1) * 100
  }
  printf "contentsum is %.2fx faster than md5sum, wall (target: at least 3x)\n", md5 / ours
}'
