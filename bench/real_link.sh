#!/usr/bin/env bash
# The end-to-end update benchmark over a real, impaired IP path: two network namespaces
# joined by tun-link (seeded delay, rate and loss on every IP packet, both ways), the update
# server in one and the updater in the other. The trees are those of bench/update_vs_rsync.sh:
#   full   a 200 MiB release of 40 files installed into an empty game folder
#   small  1000 small files (10 MiB) installed into an empty game folder
#   delta  the 200 MiB release brought to the next one (10 files changed in small places)
# Each case runs with update-server --pacing fast, with --pacing written, and as rsync -a from
# an rsync daemon on the server's side over the same path; every result is checked against
# its release. Prints Markdown tables of medians.
#
# Usage: bench/real_link.sh [--runs N] [--cases LIST] [--senders LIST] [--rate-mbit R]
#                           [--rtt-ms T] [--loss-pct L] [--seed S] [--tcp LIST] [--scale F] [--keep]
#   --cases LIST    full,small,delta (default all)
#   --senders LIST  fast,written,rsync (default all)
#   --tcp LIST      TCP congestion controls for rsync (default cubic,reno,bbr; those the host
#                   does not let a namespace choose are skipped), set in both namespaces
#   --scale F       file sizes times F, for a quick try of the script
# Defaults: 3 runs, 100 Mbit/s, 50 ms round trip, 1% loss each way, seed 1.
# Needs root (network namespaces, TUN devices), iproute2, rsync and python3 (installed
# through scripts/setup when missing). Sets everything up and tears it down itself.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

runs=3
cases_list=full,small,delta
senders_list=fast,written,rsync
rate_mbit=100
rtt_ms=50
loss_pct=1
seed=1
tcp_list=cubic,reno,bbr
scale=1
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --cases) cases_list=$2; shift 2 ;;
    --senders) senders_list=$2; shift 2 ;;
    --rate-mbit) rate_mbit=$2; shift 2 ;;
    --rtt-ms) rtt_ms=$2; shift 2 ;;
    --loss-pct) loss_pct=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --tcp) tcp_list=$2; shift 2 ;;
    --scale) scale=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --help|-h) sed -n '2,22p' "$0"; exit 0 ;;
    *) echo "real_link: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
for c in ${cases_list//,/ }; do
  case $c in full|small|delta) ;; *) echo "real_link: unknown case $c" >&2; exit 2 ;; esac
done
for s in ${senders_list//,/ }; do
  case $s in fast|written|rsync) ;; *) echo "real_link: unknown sender $s" >&2; exit 2 ;; esac
done
[ "$(id -u)" -eq 0 ] || { echo "real_link: needs root (network namespaces and TUN devices)" >&2; exit 1; }
[ -c /dev/net/tun ] || { echo "real_link: /dev/net/tun is missing" >&2; exit 1; }

scripts/setup iproute2 rsync python3
build=build/real-link
echo "real_link: building (cmake, $build)" >&2
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j 2 --target updater update-server update-publish tun-link >/dev/null
bin="$root/$build"

ns_client=qvlink-client
ns_server=qvlink-server
dev_client=qvlc0
dev_server=qvls0
addr_client=10.231.0.1
addr_server=10.231.0.2
port=60123
rsync_port=8730
work=$(mktemp -d /tmp/quorvane-real-link.XXXXXX)
link_pid=
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$link_pid" ] && kill "$link_pid" 2>/dev/null && wait "$link_pid" 2>/dev/null || true
  ip netns del "$ns_client" 2>/dev/null || true
  ip netns del "$ns_server" 2>/dev/null || true
  if [ $keep -eq 0 ]; then rm -rf "$work"; else echo "real_link: left in $work" >&2; fi
}
trap cleanup EXIT

# ---- the trees of the rsync benchmark, each with a runnable game program, and their stores ----
trees="$work/trees"
echo "real_link: making the trees (scale $scale)" >&2
python3 -B "$root/bench/update_vs_rsync.py" --trees-only "$trees" --scale "$scale"
for tree in full1 full2 small; do
  mkdir -p "$trees/$tree/game/Release"
  printf '#!/bin/sh\nexit 0\n' >"$trees/$tree/game/Release/tovel.exe"
  chmod 755 "$trees/$tree/game/Release/tovel.exe"
  touch -d @1765800000 "$trees/$tree/game/Release/tovel.exe"  # the same in both releases for rsync's quick check
done
"$bin/server/update-publish" --quiet --name 1 "$work/store-full" tovel.exe "$trees/full1" >/dev/null
"$bin/server/update-publish" --quiet --name 2 "$work/store-full" tovel.exe "$trees/full2" >/dev/null
"$bin/server/update-publish" --quiet --name 1 "$work/store-small" tovel.exe "$trees/small" >/dev/null

# ---- the link: two namespaces joined by tun-link ----
ip netns del "$ns_client" 2>/dev/null || true
ip netns del "$ns_server" 2>/dev/null || true
ip netns add "$ns_client"
ip netns add "$ns_server"
one_way_ms=$(awk "BEGIN { print $rtt_ms / 2 }")
loss=$(awk "BEGIN { print $loss_pct / 100 }")
rate_bps=$((rate_mbit * 1000000))
queue_bytes=$((rate_bps / 8 * rtt_ms / 1000))  # one round trip of data
"$bin/tools/tun-link" --dev-a "$dev_client" --dev-b "$dev_server" --rate-bps "$rate_bps" --delay-ms "$one_way_ms" \
  --loss "$loss" --queue-bytes "$queue_bytes" --seed "$seed" >"$work/link.log" 2>&1 &
link_pid=$!
for _ in $(seq 1 100); do grep -q "ready" "$work/link.log" && break; sleep 0.05; done
grep -q "ready" "$work/link.log" || { echo "real_link: tun-link did not start:" >&2; cat "$work/link.log" >&2; exit 1; }
ip link set "$dev_client" netns "$ns_client"
ip link set "$dev_server" netns "$ns_server"
ip -n "$ns_client" link set lo up
ip -n "$ns_server" link set lo up
ip -n "$ns_client" addr add "$addr_client" peer "$addr_server" dev "$dev_client"
ip -n "$ns_server" addr add "$addr_server" peer "$addr_client" dev "$dev_server"
ip -n "$ns_client" link set "$dev_client" up
ip -n "$ns_server" link set "$dev_server" up
echo "real_link: $rate_mbit Mbit/s, ${rtt_ms} ms round trip, ${loss_pct}% loss each way, queue $queue_bytes bytes, seed $seed" >&2

now() { date +%s.%N; }

# What case $1 starts from and must end as: "<store> <starting tree or -> <release tree>".
case_setup() {
  case $1 in
    full) echo "$work/store-full - $trees/full2" ;;
    small) echo "$work/store-small - $trees/small" ;;
    delta) echo "$work/store-full $trees/full1 $trees/full2" ;;
  esac
}

# A fresh player's folder at $1: a copy of tree $2 (times kept), or an empty game folder for -.
fresh_folder() {
  rm -rf "$1"
  if [ "$2" = "-" ]; then mkdir -p "$1/game"; else cp -a "$2" "$1"; fi
  sync
}

# One update by the updater against a server with pacing $2, for case $1, run $3; prints
# the seconds it took.
run_update() {
  local case=$1 pacing=$2 folder=$work/player
  local store start_tree release
  read -r store start_tree release < <(case_setup "$case")
  fresh_folder "$folder" "$start_tree"
  ip netns exec "$ns_server" "$bin/server/update-server" --store "$store" --bind "$addr_server" --port $port \
    --pacing "$pacing" --idle-timeout 10 --exclusive-port 2>"$work/server-$case-$pacing-$3.log" &
  server_pid=$!
  for _ in $(seq 1 100); do grep -q "listening" "$work/server-$case-$pacing-$3.log" && break; sleep 0.05; done
  local start end
  start=$(now)
  (cd "$folder" && ip netns exec "$ns_client" env QUORVANE_UPDATE_SERVER="$addr_server:$port" \
    "$bin/src/app/updater" </dev/null >"$work/updater-$case-$pacing-$3.out" 2>&1)
  end=$(now)
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  server_pid=
  grep -q "Patch done |D" "$work/updater-$case-$pacing-$3.out" ||
    { echo "real_link: $case with $pacing pacing failed:" >&2; cat "$work/updater-$case-$pacing-$3.out" >&2; exit 1; }
  diff -r "$folder/game" "$release/game" >/dev/null ||
    { echo "real_link: $case: the folder differs from the release ($pacing)" >&2; exit 1; }
  awk "BEGIN { print $end - $start }"
}

# One copy by rsync from a daemon in the server's namespace, TCP with congestion control $2
# at both ends, for case $1; prints the seconds it took.
run_rsync() {
  local case=$1 folder=$work/rsync
  local store start_tree release
  read -r store start_tree release < <(case_setup "$case")
  fresh_folder "$folder" "$start_tree"
  ip netns exec "$ns_client" sysctl -qw net.ipv4.tcp_congestion_control="$2"
  ip netns exec "$ns_server" sysctl -qw net.ipv4.tcp_congestion_control="$2"
  cat >"$work/rsyncd.conf" <<CONF
use chroot = no
[release]
  path = $release
  read only = yes
CONF
  ip netns exec "$ns_server" rsync --daemon --no-detach --config="$work/rsyncd.conf" --address="$addr_server" \
    --port=$rsync_port --log-file="$work/rsyncd.log" &
  server_pid=$!
  for _ in $(seq 1 100); do
    ip netns exec "$ns_client" rsync "rsync://$addr_server:$rsync_port/" >/dev/null 2>&1 && break
    sleep 0.05
  done
  local start end
  start=$(now)
  ip netns exec "$ns_client" rsync -a "rsync://$addr_server:$rsync_port/release/" "$folder/"
  end=$(now)
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  server_pid=
  diff -r "$folder/game" "$release/game" >/dev/null || { echo "real_link: $case: rsync's copy differs" >&2; exit 1; }
  awk "BEGIN { print $end - $start }"
}

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

senders=()
for s in ${senders_list//,/ }; do
  [ "$s" = rsync ] && continue
  senders+=("$s")
done
if [[ ",$senders_list," == *",rsync,"* ]]; then
  available=$(ip netns exec "$ns_client" sysctl -n net.ipv4.tcp_available_congestion_control)
  for cc in ${tcp_list//,/ }; do
    # A namespace may only choose what the host allows (tcp_allowed_congestion_control).
    if [[ " $available " == *" $cc "* ]] && ip netns exec "$ns_client" sysctl -qw net.ipv4.tcp_congestion_control="$cc" 2>/dev/null; then
      senders+=("rsync-$cc")
    else
      echo "real_link: TCP $cc cannot be chosen here, skipped" >&2
    fi
  done
fi

declare -A times
for run in $(seq 1 "$runs"); do
  for case in ${cases_list//,/ }; do
    for what in "${senders[@]}"; do
      case $what in
        rsync-*) t=$(run_rsync "$case" "${what#rsync-}") ;;
        *) t=$(run_update "$case" "$what" "$run") ;;
      esac
      echo "real_link: run $run, $case, $what: $t s" >&2
      times[$case/$what]="${times[$case/$what]:-} $t"
    done
  done
done

for case in ${cases_list//,/ }; do
  read -r _ _ release < <(case_setup "$case")
  bytes=$(du -sb --apparent-size "$release/game" | cut -f1)
  reference=${senders[0]}
  ref_median=$(echo ${times[$case/$reference]} | tr ' ' '\n' | median)
  echo
  echo "| $case: $(awk "BEGIN { printf \"%.1f\", $bytes / 1048576 }") MiB release, $rate_mbit Mbit/s, $rtt_ms ms, $loss_pct% loss | median time | runs | release bytes over time, share of the link | against $reference |"
  echo "|---|---|---|---|---|"
  for what in "${senders[@]}"; do
    m=$(echo ${times[$case/$what]} | tr ' ' '\n' | median)
    share=$(awk "BEGIN { printf \"%.2f\", $bytes * 8 / ($m * $rate_bps) }")
    [ "$case" = delta ] && share="—"  # a delta moves a small part of the release
    ratio=$(awk "BEGIN { printf \"%.2f\", $m / $ref_median }")
    case $what in
      fast) name="updater, update-server --pacing fast" ;;
      written) name="updater, update-server --pacing written" ;;
      rsync-*) name="rsync -a from an rsync daemon, TCP ${what#rsync-}" ;;
    esac
    echo "| $name | $(printf '%.2f' "$m") s | ${times[$case/$what]# } | $share | $ratio |"
  done
done
echo
echo "real_link: tun-link's counters:" >&2
kill "$link_pid" 2>/dev/null; wait "$link_pid" 2>/dev/null || true
link_pid=
sed 's/^/  /' "$work/link.log" >&2
