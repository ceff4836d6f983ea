#!/usr/bin/env bash
# Secured links against unsecured ones, our peer on both sides over loopback: the time a
# connection takes to become usable, and the throughput of 1 MiB messages; a table of
# medians with ratios secured/unsecured.
#
# Usage: bench/secure_link.sh [--runs N] [--build-dir DIR] [--log FILE]
#   --runs N        runs of each scenario, unsecured and secured alternating (default 5)
#   --build-dir D   Release build folder (default build/bench-release)
#   --log FILE      where the raw result lines go (default /tmp/secure_link.log)
# Builds peer_vs_enet (its "ours-secure" library is the secured peer) first.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build/bench-release
log=/tmp/secure_link.log
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "secure_link: unknown argument $1" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j2 --target peer_vs_enet >/dev/null
program=$build/bench/peer_vs_enet
if [ ! -x "$program" ]; then
  echo "secure_link: $program was not built (is libenet-dev installed? scripts/setup installs it)" >&2
  exit 1
fi

# scenario NAME: the program's arguments for it (without --lib).
scenario() {
  case $1 in
    handshake) echo "handshake --count 200 --warmup 20" ;;
    tp1m) echo "throughput --total-mib 256 --message-bytes 1048576 --window-mib 4 --poll-us 1000" ;;
  esac
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), AES instructions: $(grep -qw aes /proc/cpuinfo && echo yes || echo no)"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC'), load at start $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs:    $runs of each, unsecured and secured alternating; raw lines in $log"
: > "$log"
for name in handshake tp1m; do
  for run in $(seq "$runs"); do
    for lib in ours ours-secure; do
      # shellcheck disable=SC2046
      line=$("$program" $(scenario "$name") --lib "$lib" | grep '^result' || true)
      if [ -z "$line" ]; then
        echo "note:    $name $lib run $run failed" >&2
        continue
      fi
      echo "name=$name run=$run load=$(cut -d' ' -f1 /proc/loadavg) $line" >> "$log"
    done
  done
done
echo "load at end $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# median NAME LIB KEY: the median of KEY over the runs of NAME with LIB ("-" when none).
median() {
  awk -v name="$1" -v lib="$2" -v key="$3" '
    { n = ""; l = ""; v = ""
      for (i = 1; i <= NF; ++i) { split($i, kv, "=")
        if (kv[1] == "name") n = kv[2]; else if (kv[1] == "lib") l = kv[2]; else if (kv[1] == key && v == "") v = kv[2] }
      if (n == name && l == lib && v != "") values[++count] = v + 0 }
    END { if (count == 0) { print "-"; exit }
          for (i = 1; i <= count; ++i) for (j = i + 1; j <= count; ++j) if (values[j] < values[i]) { t = values[i]; values[i] = values[j]; values[j] = t }
          m = count % 2 ? values[(count + 1) / 2] : (values[count / 2] + values[count / 2 + 1]) / 2
          if (m >= 1000) printf "%.0f\n", m; else printf "%.4g\n", m }' "$log"
}

row() {  # row NAME KEY LABEL
  local plain secured ratio
  plain=$(median "$1" ours "$2")
  secured=$(median "$1" ours-secure "$2")
  ratio=$(awk -v a="$secured" -v b="$plain" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }')
  printf '| %s | %s | %s | %s |\n' "$3" "$plain" "$secured" "$ratio"
}

echo "| figure (median of $runs runs) | unsecured | secured | secured/unsecured |"
echo "|---|---|---|---|"
row handshake median_us "connection usable after the request, loopback: median of 200, us"
row handshake p90_us "... 90th percentile, us"
row tp1m mb_per_s "loopback, 256 MiB in 1 MiB messages: MB/s (higher is better)"
row tp1m send_cpu_s "... sending process, CPU seconds"
row tp1m recv_cpu_s "... receiving process, CPU seconds"
