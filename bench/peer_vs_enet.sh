#!/usr/bin/env bash
# Our network peer against ENet on the same work, every scenario, and a table of medians
# with ratios ours/ENet (for time and processor columns lower is better, for rates higher).
#
# Usage: bench/peer_vs_enet.sh [--runs N] [--build-dir DIR] [--only NAMES] [--log FILE]
#   --runs N        runs of each scenario and library, ours and ENet alternating (default 3)
#   --build-dir D   Release build folder (default build/bench-release)
#   --only NAMES    comma-separated subset of: tp1k,tp1m,rtt,impair0,impair1,impair0f,impair1f,many
#                   (impair0f/impair1f: the impaired runs with our connections on the fast pacing)
#   --log FILE      where the raw result lines go (default /tmp/peer_vs_enet.log)
# Builds peer_vs_enet (and udp-impair when the tree has it) first. The impaired scenarios
# are skipped with a note when udp-impair is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
build=build/bench-release
only=tp1k,tp1m,rtt,impair0,impair1,impair0f,impair1f,many
log=/tmp/peer_vs_enet.log
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "peer_vs_enet: unknown argument $1" >&2; exit 2 ;;
  esac
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
targets=(peer_vs_enet)
if grep -q udp-impair tools/CMakeLists.txt 2>/dev/null; then targets+=(udp-impair); fi
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
program=$build/bench/peer_vs_enet
impair=$build/tools/udp-impair
if [ ! -x "$program" ]; then
  echo "peer_vs_enet: $program was not built (is libenet-dev installed? scripts/setup installs it)" >&2
  exit 1
fi

# The link of the impaired scenarios: 100 Mbit/s each way, 50 ms each way (100 ms round
# trip), random loss as given, a fixed seed.
impair_flags="--rate-bps 100000000 --delay-ms 50 --seed 1"

# scenario NAME: the program's arguments for it (without --lib).
scenario() {
  case $1 in
    tp1k) echo "throughput --total-mib 256 --message-bytes 1024 --window-mib 1 --poll-us 1000" ;;
    tp1m) echo "throughput --total-mib 256 --message-bytes 1048576 --window-mib 4 --poll-us 1000" ;;
    rtt) echo "rtt --count 10000 --warmup 1000 --poll-us 20" ;;
    impair0) echo "impaired --seconds 30 --message-bytes 65536 --window-mib 32 --poll-us 1000 --impair $impair" ;;
    impair1) echo "impaired --seconds 30 --message-bytes 65536 --window-mib 32 --poll-us 1000 --impair $impair" ;;
    impair0f|impair1f) echo "impaired --seconds 30 --message-bytes 65536 --window-mib 32 --poll-us 1000 --impair $impair --pacing fast" ;;
    many) echo "many --connections 500 --rate 10 --seconds 20 --settle-seconds 5 --poll-us 1000" ;;
  esac
}
impair_args() {
  case $1 in
    impair0|impair0f) echo "$impair_flags --loss 0" ;;
    impair1|impair1f) echo "$impair_flags --loss 0.01" ;;
  esac
}

echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "date:    $(date -u '+%Y-%m-%d %H:%M UTC'), load at start $(cut -d' ' -f1-3 /proc/loadavg)"
echo "runs:    $runs of each, ours and ENet alternating; raw lines in $log"
: > "$log"

IFS=, read -r -a names <<< "$only"
for name in "${names[@]}"; do
  case $name in impair*) if [ ! -x "$impair" ]; then
    echo "note:    $name skipped: $impair is not built (udp-impair is not in this tree)"; continue
  fi ;; esac
  for run in $(seq "$runs"); do
    for lib in ours enet; do
      # shellcheck disable=SC2046
      if [ -n "$(impair_args "$name")" ]; then
        line=$("$program" $(scenario "$name") --lib "$lib" --impair-args "$(impair_args "$name")" | grep '^result' || true)
      else
        line=$("$program" $(scenario "$name") --lib "$lib" | grep '^result' || true)
      fi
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
  local ours enet ratio
  ours=$(median "$1" ours "$2")
  enet=$(median "$1" enet "$2")
  if [ "$ours" = - ] && [ "$enet" = - ]; then return; fi
  ratio=$(awk -v a="$ours" -v b="$enet" 'BEGIN { if (a == "-" || b == "-" || b + 0 == 0) print "-"; else printf "%.2f", a / b }')
  printf '| %s | %s | %s | %s |\n' "$3" "$ours" "$enet" "$ratio"
}

echo "| scenario, figure (median of $runs) | ours | ENet | ours/ENet |"
echo "|---|---|---|---|"
for name in "${names[@]}"; do
  case $name in
    tp1k|tp1m)
      size=$([ "$name" = tp1k ] && echo "1 KiB" || echo "1 MiB")
      row "$name" mb_per_s "loopback, 256 MiB in $size messages: MB/s (higher is better)"
      row "$name" send_cpu_s "... sending process, CPU seconds"
      row "$name" recv_cpu_s "... receiving process, CPU seconds"
      row "$name" longest_gap_ms "... longest pause in delivery, ms" ;;
    rtt)
      row rtt median_us "loopback round trip, 100 bytes: median, us"
      row rtt p99_us "... 99th percentile, us" ;;
    impair0|impair1|impair0f|impair1f)
      loss=$(case $name in impair0*) echo 0 ;; *) echo 1 ;; esac)
      pacing=$(case $name in *f) echo "fast" ;; *) echo "written" ;; esac)
      row "$name" share "100 Mbit/s, 100 ms RTT, ${loss}% loss, our $pacing pacing: goodput share over 30 s"
      row "$name" last_share "... over the last 10 s" ;;
    many)
      row many cpu_us_per_s_per_conn "500 peers x 10 msg/s: accepting CPU per connection, us per s"
      row many bytes_per_conn "... accepting memory per connection, bytes"
      row many open_bytes_per_conn "... of which allocated at start-up (slots), bytes" ;;
  esac
done
